// Fuzzes the reading of what an interrupted recording leaves: a recording note in any state (cut
// short, altered, from another take) and a capture file in any state (no header yet, a header
// behind its samples, another format). The input is the note's text, a NUL, then the capture's
// bytes. Every input either finishes a take or leaves the leftovers in place; nothing else may
// happen, and a note that reads writes back to the same note.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "commands/session_store/project_store.hpp"
#include "commands/session_store/take_recovery.hpp"
#include "engine/recording_note.hpp"
#include "state.hpp"

namespace fs = std::filesystem;

namespace {

// One data folder for the whole run, emptied for each input so that an input sees nothing of the
// ones before it (a crash found reproduces alone). It lies in memory when it can: recovery syncs
// every file it finishes, and a sync to a disk costs more than the rest of an input.
const fs::path& data_root() {
  static const fs::path root = [] {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    const fs::path base = fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0
                              ? shm
                              : fs::temp_directory_path();
    fs::path p = base / ("sorvane-fuzz-recovery-" + std::to_string(::getpid()));
    fs::create_directories(p);
    ::setenv("XDG_DATA_HOME", p.c_str(), 1);
    // The run's files go with the fuzzing process (a copy of the path outlives every static).
    static const std::string* const kept = new std::string(p.string());
    std::atexit([] {
      std::error_code e;
      fs::remove_all(*kept, e);
    });
    return p;
  }();
  return root;
}

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view note_text = in.substr(0, nul);
  const std::string_view capture =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  const std::optional<RecordingNote> note = parse_recording_note(note_text);
  if (!note) return 0;
  const std::optional<RecordingNote> again = parse_recording_note(format_recording_note(*note));
  if (!again || format_recording_note(*again) != format_recording_note(*note)) __builtin_trap();
  std::uint64_t frames = 0;
  try {
    frames = leftover_capture_frames(capture, *note);
  } catch (const std::exception&) {
  }
  if (frames > capture.size()) __builtin_trap();
  // Long takes (a huge rate or latency) are finished the same way; keep the run's files small.
  if (note->latency_total + note->capture_lead > (1u << 20) || note->sample_rate > 96000 ||
      note->bpm < 30 || note->frames > (1u << 20))
    return 0;

  // A clean folder: no manifest, no backup or temporary manifest, no settings, no recordings of
  // an earlier input, and no manifest kept in memory.
  const fs::path app = data_root() / "Sorvane";
  std::error_code ec;
  fs::remove_all(app, ec);
  forget_kept_manifest();
  const fs::path dir = app / "recordings" / "fuzz";
  fs::create_directories(dir);
  write(recording_note_path(dir, note->take_id), note_text);
  write(dir / (note->take_id + ".capture.wav"), capture);
  {
    AudioState state;
    try {
      recover_interrupted_takes(state, "fuzz");
    } catch (const std::exception&) {
    }
  }
  // Nothing of this input outlives it: libFuzzer runs an input again to look for a leak when
  // more was allocated than freed, which the kept manifest alone would cause every time.
  forget_kept_manifest();
  fs::remove_all(app, ec);
  return 0;
}
