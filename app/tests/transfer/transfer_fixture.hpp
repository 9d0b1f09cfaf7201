#pragma once
// A per-test data folder (XDG_DATA_HOME), a stand-in server of its own, the command table with a
// recording event sink and a scripted save dialog, stderr capture and file helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "codecs/wav.hpp"
#include "command_table.hpp"
#include "commands/session_store.hpp"
#include "commands/transfer_http.hpp"
#include "dialogs.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "standin.hpp"
#include "state.hpp"
#include "util/uuid.hpp"

namespace sorvane::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A 24-bit stereo WAV of two sines (440 Hz left, 660 Hz right) at half scale.
void write_sine_wav(const fs::path& p, std::uint64_t frames, std::uint32_t rate = 48000,
                    std::uint16_t channels = 2);

// The Ogg Opus proxy and the FLAC master of a WAV file, as bytes.
std::string opus_bytes_of(const fs::path& wav);
std::string flac_bytes_of(const fs::path& wav);

// Interleaved integer samples of a WAV file (its own rate and depth).
std::vector<std::int32_t> int_samples_of(const fs::path& wav);

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class ScriptedDialogs final : public Dialogs {
 public:
  std::optional<std::string> answer;
  std::string last_suggested;
  int save_calls = 0;
  std::optional<std::string> open_file(const std::string&,
                                       const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::string> choose_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> save_file(const std::string&, const std::string& suggested,
                                       const std::vector<FileFilter>&) override {
    ++save_calls;
    last_suggested = suggested;
    return answer;
  }
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path root() const { return root_; }
  // The default recordings folder of a project with no manifest and no project root.
  fs::path recordings(const std::string& project) const {
    return root_ / "xdg" / "Sorvane" / "recordings" / project;
  }
  Standin& server() { return *server_; }

  // Points the per-user data folder at root()/name (one folder per participant).
  void use_data_folder(const std::string& name) const {
    ::setenv("XDG_DATA_HOME", (root_ / name).c_str(), 1);
  }
  fs::path recordings_in(const std::string& folder, const std::string& project) const {
    return root_ / folder / "Sorvane" / "recordings" / project;
  }

  // Runs a command as the dispatcher does; ok=false carries the error text.
  Reply call(const std::string& name, const nlohmann::json& args);
  // The same, with everything written to stderr meanwhile.
  Reply call_logged(const std::string& name, const nlohmann::json& args, std::string& log);

  // The arguments every server command carries.
  nlohmann::json server_args(nlohmann::json extra) const;

  CommandTable table_ = build_command_table();
  AudioState state_;
  RecordingEvents events_;
  ScriptedDialogs dialogs_;
  CommandContext ctx_{state_, events_, dialogs_};

 private:
  fs::path root_;
  std::optional<std::string> old_xdg_;
  std::unique_ptr<Standin> server_;
};

// Short limits and gaps, so stalls and retries take milliseconds.
inline transfer::TransferTimings quick_timings() {
  transfer::TransferTimings t;
  t.upload_limit = std::chrono::milliseconds(1500);
  t.retry_gap_unit = std::chrono::milliseconds(20);
  return t;
}

}  // namespace sorvane::test
