#include <gtest/gtest.h>

#include <cerrno>

#include "commands/app_settings/app_settings.hpp"
#include "store_fixture.hpp"
#include "test_platform.hpp"
#include "util/store_fs.hpp"

namespace sorvane::test {
namespace {

using nlohmann::json;

// Adds only the path of the settings file; computing it creates nothing, which the missing-file
// test depends on.
class SettingsTest : public StoreTest {
 protected:
  fs::path settings() const { return data_dir() / "settings.json"; }
};

TEST_F(SettingsTest, DataFolderFollowsTheUserDataFolder) {
  EXPECT_EQ(app_data_dir(), root() / "xdg" / "Sorvane");
#ifdef _WIN32
  // Not absolute: ignored; the system's local application-data folder instead.
  sorvane::test::set_env("LOCALAPPDATA", "relative\\dir");
  // The real system folder differs between machines, so only its being absolute and its last part
  // are checked.
  EXPECT_TRUE(app_data_dir().is_absolute()) << app_data_dir();
  EXPECT_EQ(app_data_dir().filename(), "Sorvane");
#else
  // HOME belongs to the whole process, so it is saved here and put back at the end for the tests
  // that follow. The null check is needed because a std::string cannot be built from a null
  // pointer.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);  // not absolute: ignored, as the XDG rules say
  ::setenv("HOME", root().c_str(), 1);
  EXPECT_EQ(app_data_dir(), root() / ".local" / "share" / "Sorvane");
  ::setenv("HOME", home.c_str(), 1);
#endif
}

// Reading must have no side effects: not even the data folder may appear.
TEST_F(SettingsTest, MissingFileAnswersNullsAndCreatesNothing) {
  EXPECT_EQ(call_ok("get_app_settings"), json::parse(R"({"project_root":null,"input_device":null,
    "output_device":null,"talkback_device_id":null})"));
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(SettingsTest, UnusableFilesReadAsDefaults) {
  // Each text is unusable in its own way: bad syntax, a repeated key, wrong value types, a byte
  // that is not valid UTF-8, text after the object, an array in place of the object, and no
  // content at all. Loading must give plain defaults for each, not throw.
  const std::string cases[] = {
      "{not json",
      R"({"project_root":"/a","project_root":"/b"})",
      R"({"input_device":5})",
      R"({"input_device":["x"]})",
      "{\"project_root\":\"/m\xff\"}",
      R"({"project_root":"/a"} trailing)",
      R"(["/a"])",
      "",
  };
  for (const auto& text : cases) {
    write_file(settings(), text);
    EXPECT_EQ(load_app_settings(), AppSettings{}) << text;
  }
  // Unknown keys (of any shape) are ignored, nulls are absent.
  write_file(settings(), R"({"theme":{"a":[1,{"b":2}]},"project_root":"/m","input_device":null})");
  AppSettings s = load_app_settings();
  EXPECT_EQ(s.project_root, "/m");
  EXPECT_FALSE(s.input_device);
}

TEST_F(SettingsTest, CommandsReadChangeAndWriteTheWholeRecord) {
  // The device command replaces all three device fields, so the output device it was not given
  // becomes null. The project root is carried over from the file, while the unknown theme key is
  // lost when the file is rewritten.
  write_file(settings(), R"({"project_root":"/old","theme":"dark","output_device":"Out"})");
  EXPECT_EQ(
      call_ok("set_audio_device_prefs", {{"inputDevice", "Mic"}, {"talkbackDeviceId", nullptr}}),
      json::parse(R"({"project_root":"/old","input_device":"Mic","output_device":null,
              "talkback_device_id":null})"));
  EXPECT_EQ(read_file(settings()),
            "{\n  \"project_root\": \"/old\",\n  \"input_device\": \"Mic\",\n"
            "  \"output_device\": null,\n  \"talkback_device_id\": null\n}");
  // An empty root is a root.
  EXPECT_EQ(call_ok("set_project_root", {{"path", ""}})["project_root"], "");
  EXPECT_EQ(load_app_settings().project_root, "");
  // The root command reads the stored record before it writes, so the microphone chosen earlier is
  // still there.
  EXPECT_EQ(load_app_settings().input_device, "Mic");
  EXPECT_EQ(call_err("set_project_root", json::object()),
            "invalid args `path` for command `set_project_root`: command set_project_root missing "
            "required key path");
}

// One bad field makes the whole file read as defaults. The save therefore starts from an empty
// record, and the old input device does not come back.
TEST_F(SettingsTest, ANumberSpoilsTheFileAndTheNextSaveKeepsOnlyWhatItSet) {
  write_file(settings(), R"({"project_root":"/r","input_device":3})");
  call_ok("set_project_root", {{"path", "/new"}});
  AppSettings expected;
  expected.project_root = "/new";
  EXPECT_EQ(load_app_settings(), expected);
}

TEST_F(SettingsTest, SaveErrorsCarryTheirStep) {
  // The data folder's place is taken by a file.
  write_file(root() / "xdg" / "Sorvane", "x");
  std::string e = call_err("set_project_root", {{"path", "/r"}});
  // Only the prefix is compared (rfind from position 0), because the rest is the system's own
  // wording.
  EXPECT_EQ(e.rfind("create settings dir: ", 0), 0u) << e;
  // A write that does not fit leaves no temporary file beside the settings.
  fs::remove(root() / "xdg" / "Sorvane");
  // Returning 0 lets an operation go ahead; only writes fail here, so the folder is still created
  // and the error comes from the write step.
  store_fs::ScopedFaultHook hook(
      [](store_fs::Op op) { return op == store_fs::Op::Write ? ENOSPC : 0; });
  EXPECT_EQ(call_err("set_project_root", {{"path", "/r"}}),
            "write settings: No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(settings().string() + ".tmp"));
}

TEST_F(SettingsTest, ACrashAtAnyStepKeepsTheOldFileOrTheNewOne) {
  // Saved once up front to learn the exact bytes a finished save leaves behind.
  set_project_root("/after");
  const std::string after = read_file(settings());
  // Each round moves the failure one call later. With n = 3, calls 1 and 2 work and everything
  // from the third on fails, any cleanup included.
  for (int n = 1;; ++n) {
    set_project_root("/before");
    const std::string before = read_file(settings());
    int calls = 0;
    bool failed = false;
    {
      // Every call from the Nth on fails, as if the process had died there.
      store_fs::ScopedFaultHook hook([&](store_fs::Op) { return ++calls >= n ? EIO : 0; });
      try {
        set_project_root("/after");
      } catch (const std::runtime_error& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find("settings"), std::string::npos) << e.what();
      }
    }
    // Read after the hook's scope has closed. The file must hold one complete version, never a
    // mixture or a partial text.
    const std::string now = read_file(settings());
    EXPECT_TRUE(now == before || now == after) << "crash at call " << n << ": " << now;
    // A save that did not fail made fewer than n calls, so every possible stopping point has been
    // tried.
    if (!failed) break;
    // Stops the test if saving keeps failing however late the fault is placed.
    ASSERT_LT(n, 50);
  }
}

class ChosenFolder final : public Dialogs {
 public:
  std::optional<std::string> answer;
  std::string title;
  std::optional<std::string> open_file(const std::string&,
                                       const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::string> choose_folder(const std::string& t) override {
    title = t;
    return answer;
  }
  std::optional<std::string> save_file(const std::string&, const std::string&,
                                       const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
};

TEST_F(SettingsTest, PickProjectRoot) {
  ChosenFolder dialogs;
  CommandContext ctx{state_, events_, dialogs};
  const Command* c = table_.find("pick_project_root");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, CommandKind::Async);

  // Cancelling is a successful reply with a null body, and no settings file may be written for it.
  Reply cancelled = Dispatcher::run_body(*c, "pick_project_root", ctx, json::object());
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.body, "null");
  EXPECT_EQ(dialogs.title, "Choose Project Root Directory");
  EXPECT_FALSE(fs::exists(settings()));

  dialogs.answer = "/music/root";
  Reply chosen = Dispatcher::run_body(*c, "pick_project_root", ctx, json::object());
  EXPECT_EQ(chosen.body, "\"/music/root\"");
  EXPECT_EQ(load_app_settings().project_root, "/music/root");
}

TEST_F(SettingsTest, RevealShowsFoldersNeverOpensFiles) {
  const fs::path dir = root() / "songs";
  write_file(dir / "take.wav", "RIFF");
  write_file(dir / "run.sh", "#!/bin/sh\n");
  EXPECT_EQ(reveal_target_dir(dir), dir);
  EXPECT_EQ(reveal_target_dir(dir / "take.wav"), dir);
  EXPECT_EQ(reveal_target_dir(dir / "run.sh"), dir);
  // Two levels are missing here, so the answer climbs to the nearest folder that exists.
  EXPECT_EQ(reveal_target_dir(dir / "gone" / "deeper.wav"), dir);
  EXPECT_EQ(reveal_target_dir(dir / "." / "take.wav"), dir);

  std::vector<std::vector<std::string>> started;
  // Records the argument list instead of starting a program; 0 means it started, any other value
  // is an errno. It refers to a local vector, so it must be replaced before the test returns.
  set_process_launcher_for_tests([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return 0;
  });
  EXPECT_EQ(call_ok("reveal_in_file_browser", {{"path", (dir / "run.sh").string()}}), nullptr);
  // A text that a file browser would treat as a URL or an option is only ever a folder path.
  call_ok("reveal_in_file_browser", {{"path", "--help"}});
  ASSERT_EQ(started.size(), 2u);
#ifdef _WIN32
  EXPECT_EQ(started[0], (std::vector<std::string>{"explorer", dir.string()}));
#else
  EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", dir.string()}));
#endif
  // Being absolute, the argument can no longer begin with a dash and be taken for an option.
  EXPECT_TRUE(fs::path(started[1][1]).is_absolute()) << started[1][1];

  set_process_launcher_for_tests([](const std::vector<std::string>&) { return ENOENT; });
  // The message begins with explorer on every platform, even where xdg-open is the program
  // launched.
  EXPECT_EQ(call_err("reveal_in_file_browser", {{"path", dir.string()}}),
            "explorer: No such file or directory (os error 2)");
  set_process_launcher_for_tests(nullptr);
}

}  // namespace
}  // namespace sorvane::test
