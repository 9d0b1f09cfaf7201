#pragma once
// The note kept beside a take from the moment its recording starts until the take is filed in the
// project's manifest: "<take id>.recording" in the recordings folder, a few "key=value" lines.
// It holds what finishing the take needs (track, placement inputs, loop region) and how far
// finishing got, so that a take interrupted at any point (a crash, a full disk) can be finished
// later by the store. Every write replaces the note whole through a synced temporary file, so a
// crash leaves either the old note or the new one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

struct RecordingNote {
  // How far the take got: "capture" (the audio is in the capture file), "take" (the 24-bit take
  // file "<take id>.wav" is complete), "split" (a loop recording being cut into the passes
  // listed), "discarded" (the recording was refused: nothing of it is ever filed, and whatever
  // of it is left goes).
  enum class Stage { Capture, Take, Split, Discarded };

  Stage stage = Stage::Capture;
  std::string take_id;
  std::string project_id;
  std::string track_id;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  // Placement inputs of a capture: the timeline frame the capture stands for, the latency to
  // make up (buffer plus manual, and the frames let through ahead of rec_start) and the tempo.
  std::uint64_t rec_start = 0;
  std::uint64_t latency_total = 0;
  std::uint64_t capture_lead = 0;
  std::uint32_t bpm = 0;
  bool loop_enabled = false;
  std::uint64_t loop_start = 0;
  std::uint64_t loop_end = 0;
  // Stage take and split: where the take file starts on the timeline and its frames.
  std::uint64_t start_frame = 0;
  std::uint64_t frames = 0;
  // Stage split: the ids of the passes, in timeline order.
  std::vector<std::string> passes;
  // Set while the take is being moved into its track folder: its destination there.
  std::string filed_path;
};

inline constexpr const char* kRecordingNoteExtension = ".recording";

// "<folder>/<take id>.recording".
std::filesystem::path recording_note_path(const std::filesystem::path& folder,
                                          std::string_view take_id);

std::string format_recording_note(const RecordingNote& n);
// nullopt when the text is not a complete note (a missing or malformed line, an unknown stage).
std::optional<RecordingNote> parse_recording_note(std::string_view text);

// Replaces the note at `path` (temporary file, fsync, rename, folder fsync). Throws
// std::runtime_error with the system's message.
void write_recording_note(const std::filesystem::path& path, const RecordingNote& n);
// Where the takes of one batch save are about to move, written once (synced, with its folder)
// before any of them moves, instead of each note learning its take's destination: a note that
// names no destination, whose take file has left its place, finds it here. One list per batch,
// "<folder>/<id>.moves" beside the notes, removed after the save. read_take_moves answers the
// whole lines of a list (none when the file is missing, not a regular file, too large or not a
// list).
inline constexpr const char* kTakeMovesExtension = ".moves";
struct TakeMove {
  std::string take_id;
  std::string destination;  // the take file's path as the system names it
};
void write_take_moves(const std::filesystem::path& path, const std::vector<TakeMove>& moves);
std::vector<TakeMove> read_take_moves(const std::filesystem::path& path);
// nullopt when the file cannot be read, is not a regular file (a symbolic link is never followed),
// is larger than any note, or is not a note. The size is checked before anything is read.
std::optional<RecordingNote> read_recording_note(const std::filesystem::path& path);

// Who finishes a note. A recording claims its note before the note is first written and keeps
// the claim until its take is filed (or the recording is abandoned, or the process ends); the
// recovery of leftovers claims a note before it touches anything the note names and keeps it
// while it files the take. A claim is an OS lock on "<take id>.recording.lock" beside the note
// (util/file_lock.hpp), so a note claimed by another process (a second window on the same
// folder) is never finished here, and a crash of the claiming process frees it.
enum class NoteClaim {
  Page,      // a recording of this process, whose page saves it
  Recovery,  // a leftover this process is finishing
};
// "<folder>/<take id>.recording.lock".
std::filesystem::path recording_note_lock_path(const std::filesystem::path& folder,
                                               std::string_view take_id);
// Claims the note of `take_id` in `folder` for this process; answers whether this process holds
// it now. A note claimed here already stays claimed (a claim for the page wins over one for
// recovery: asked for recovery, a note claimed for the page answers false). Never waits: false
// when another process holds it. Throws std::runtime_error when the lock file cannot be made.
bool claim_recording_note(const std::filesystem::path& folder, std::string_view take_id,
                          NoteClaim kind);
// How this process holds the note of `take_id`, if it does.
std::optional<NoteClaim> recording_note_claim(std::string_view take_id);
// Lets go of a claim whose note is gone: the lock file goes too.
void drop_recording_note_claim(std::string_view take_id) noexcept;
// The note at `note_path` is done with: it goes (with a temporary copy a write cut short left),
// then this process's claim on it (as drop_recording_note_claim).
void remove_recording_note(const std::filesystem::path& note_path,
                           std::string_view take_id) noexcept;
// Lets go of a claim whose note stays for a later recovery (here or in another process).
void release_recording_note_claim(std::string_view take_id) noexcept;
// Lets go of every claim of that kind (the end of a recovery: what it could not file stays for
// a later one).
void release_recording_note_claims(NoteClaim kind) noexcept;

// Test seam for crash recovery: when SORVANE_CRASH_AT names `point`, the process kills itself
// with SIGKILL there, as a crash or power loss at that instant would end it. Never called on a
// real-time thread.
void crash_point(std::string_view point) noexcept;

}  // namespace sorvane
