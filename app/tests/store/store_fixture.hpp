/*
 * Lets a test run store commands against real files without touching the user's data. SetUp points
 * two environment variables into a uniquely named folder; TearDown puts them back and deletes the
 * folder. Commands run by name on one shared context, so state left by one call is there for the
 * next within the same test. The environment belongs to the whole process, so two of these tests
 * must not overlap in threads of one process.
 */
#pragma once
// A per-test data folder (XDG_DATA_HOME in a fresh temporary folder), the command table with a
// context, stderr capture and small file helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "codecs/wav.hpp"
#include "command_table.hpp"
#include "commands/session_store.hpp"
#include "dialogs.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "state.hpp"
#include "util/uuid.hpp"

namespace sorvane::test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A 24-bit WAV whose sample i of channel c is (i % 100) / 100 * (c ? -1 : 1) * 0.5.
inline void write_test_wav(const fs::path& p, std::uint64_t frames, std::uint16_t channels = 1,
                           std::uint32_t rate = 48000, std::uint16_t bits = 24,
                           WavSampleFormat fmt = WavSampleFormat::Int) {
  fs::create_directories(p.parent_path());
  auto w = WavWriter::create(p.string(), WavSpec{channels, rate, bits, fmt});
  for (std::uint64_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c) {
      // A ramp that restarts every 100 frames. At i = 50, channel 0 gets 0.25 and any other
      // channel -0.25; as a 24-bit integer, 0.25 * 8388607 is cut to 2097151.
      float v = static_cast<float>(i % 100) / 100.0f * (c ? -0.5f : 0.5f);
      if (fmt == WavSampleFormat::Float)
        w.write_f32(v);
      else
        w.write_i32(static_cast<std::int32_t>(v * static_cast<float>((1 << (bits - 1)) - 1)));
    }
  w.finalize();
}

class StoreTest : public ::testing::Test {
 protected:
  // The members, table_ and ctx_ included, are constructed before this runs, so their construction
  // still sees the old environment.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sorvane-store-" + Uuid::new_v4().to_string());
    fs::create_directories(root_ / "xdg");
    // Copied into a string before setenv, which may invalidate the pointer from getenv. An unset
    // variable leaves the optional empty, and TearDown then unsets it instead of setting it to "".
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_xdg_ = old;
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    // The engine's first recordings folder and the import's fallback live in the temporary folder.
    fs::create_directories(root_ / "tmp");
    if (const char* old = std::getenv("TMPDIR")) old_tmp_ = old;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (old_xdg_)
      ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    if (old_tmp_)
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    // The lock outlives the fixture, so poison left by one test would otherwise carry over into
    // the next.
    manifest_lock().clear_poison();
    std::error_code ec;
    // With the error code, a failed delete is ignored instead of throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  fs::path root() const { return root_; }
  // Only builds the path: SetUp creates the parent folder, not this one.
  fs::path data_dir() const { return root_ / "xdg" / "Sorvane"; }
  fs::path temp_recordings() const { return root_ / "tmp" / "sorvane_recordings"; }

  // Runs a command body as the dispatcher does; ok=false carries the error text.
  Reply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const Command* c = table_.find(name);
    EXPECT_NE(c, nullptr) << name;
    // EXPECT_NE records the failure but does not stop the test, so this return keeps the null
    // pointer from being dereferenced below.
    if (!c) return {false, "no such command"};
    return Dispatcher::run_body(*c, name, ctx_, args);
  }
  nlohmann::json call_ok(const std::string& name,
                         const nlohmann::json& args = nlohmann::json::object()) {
    Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.body;
    // After a failed command the test goes on with a null JSON value, since the error text need
    // not parse.
    return r.ok ? nlohmann::json::parse(r.body) : nlohmann::json();
  }
  std::string call_err(const std::string& name,
                       const nlohmann::json& args = nlohmann::json::object()) {
    Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " answered " << r.body;
    return r.ok ? std::string() : r.body;
  }

  AudioState state_;
  FunctionEventSink events_{[](std::string_view, std::string) {}};
  NoDialogs no_dialogs_;
  // Members initialise in declaration order, so the three passed here must stay declared above.
  CommandContext ctx_{state_, events_, no_dialogs_};
  CommandTable table_ = build_command_table();

 private:
  fs::path root_;
  std::optional<std::string> old_xdg_;
  std::optional<std::string> old_tmp_;
};

}  // namespace sorvane::test
