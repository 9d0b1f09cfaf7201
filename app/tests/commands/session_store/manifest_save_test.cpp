// Loads that fall back and saves that fail or crash midway, the manifest lock, refused project
// ids and concurrent upserts.
#include <gtest/gtest.h>

#include "manifest_fixture.hpp"

namespace sorvane::test {
namespace {

// Each save turns the manifest it replaces into the backup, so after two saves the primary says
// "second" and the backup "My Song". The project name therefore tells which file a load used.
TEST_F(ManifestTest, FallbackOrderAndItsMessages) {
  ProjectManifest old_m = sample_manifest();
  save(old_m);
  ProjectManifest new_m = old_m;
  new_m.project_name = "second";
  save(new_m);
  EXPECT_EQ(load_manifest("proj").project_name, "second");

  std::string err;
  // Valid JSON, but without the required takes it counts as corrupt just as broken syntax does.
  write_file(manifest(), R"({"project_name": "no takes"})");
  EXPECT_EQ(load_capturing(err).project_name, "My Song");
  EXPECT_EQ(err,
            "[session] primary manifest corrupt, trying backup\n"
            "[session] loading from backup manifest: " +
                backup().string() + "\n");

  // A missing primary is not reported as corrupt: only the line about the backup is printed.
  fs::remove(manifest());
  EXPECT_EQ(load_capturing(err).project_name, "My Song");
  EXPECT_EQ(err, "[session] loading from backup manifest: " + backup().string() + "\n");

  // With both files unusable the load does not throw but returns an empty default manifest.
  write_file(manifest(), "{");
  write_file(backup(), R"({"takes": 1})");
  EXPECT_EQ(load_capturing(err), ProjectManifest{});
  EXPECT_EQ(err,
            "[session] primary manifest corrupt, trying backup\n"
            "[session] loading from backup manifest: " +
                backup().string() +
                "\n"
                "[session] backup manifest also corrupt, using default\n");
}

TEST_F(ManifestTest, UnknownKeysAreDroppedAtTheNextSave) {
  write_file(manifest(), R"({"takes": [], "theme": "dark"})");
  // Load and save run under one lock, so no other locked change can slip in between. The save
  // writes only the fields it knows, while the file with "theme" lives on as the backup.
  with_manifest_lock([] { save_manifest("proj", load_manifest("proj")); });
  EXPECT_EQ(read_file(manifest()).find("theme"), std::string::npos);
  EXPECT_NE(read_file(backup()).find("theme"), std::string::npos);
}

// A crash between any two steps of a save (every call from the Nth on fails, as if the process
// had died) never leaves the project without its takes: the loader finds the old manifest or the
// new one, directly or through the backup. A failure of just one call either fails the save with
// the old manifest in place, or succeeds.
TEST_F(ManifestTest, CrashAtAnyStepOfASaveLeavesAReadableManifest) {
  ProjectManifest old_m = sample_manifest();
  ProjectManifest new_m = old_m;
  new_m.takes.push_back(sample_take("c"));
  for (bool only_one : {false, true}) {
    for (int n = 1;; ++n) {
      // Every round starts from an empty folder, so nothing left by the previous failure can help
      // or hinder this one.
      fs::remove_all(data_dir());
      save(sample_manifest());
      save(old_m);  // so that a backup exists too
      int calls = 0;
      bool failed = false;
      std::string what;
      {
        // A non-zero return makes that file operation fail with this errno, and 0 lets it run.
        // With n = 3, crash mode fails calls 3, 4, 5 and so on, while single mode fails call 3
        // alone.
        store_fs::ScopedFaultHook hook([&](store_fs::Op) {
          ++calls;
          return (only_one ? calls == n : calls >= n) ? EIO : 0;
        });
        try {
          save(new_m);
        } catch (const std::runtime_error& e) {
          failed = true;
          what = e.what();
        }
      }
      std::string err;
      // The hook's scope has ended, so this load runs without injected failures, like a fresh
      // start after the crash.
      ProjectManifest now = load_capturing(err);
      SCOPED_TRACE(::testing::Message()
                   << (only_one ? "single" : "crash") << " at call " << n << " (" << what << ")");
      EXPECT_TRUE(now == old_m || now == new_m);
      // Only the last step, the folder's sync, fails after the new manifest is in place.
      if (only_one && failed && what.rfind("sync dir: ", 0) != 0) {
        EXPECT_EQ(now, old_m);
      }
      if (!failed) {
        EXPECT_EQ(now, new_m);
        EXPECT_EQ(load_manifest("proj"), new_m);
        // In crash mode a save that succeeds although calls from n on would fail ends the search:
        // later values of n only fail less.
        if (!only_one) break;
      }
      // If a save makes 8 calls, round 9 counts 8 < 9: the hook injected nothing, so every single
      // failure has been tried.
      if (only_one && calls < n) break;  // every call has had its turn
      // Stops the otherwise unbounded loop if neither exit is reached.
      ASSERT_LT(n, 60);
    }
  }
}

TEST_F(ManifestTest, SaveErrorTexts) {
  save(sample_manifest());
  struct Case {
    store_fs::Op op;
    const char* prefix;
  };
  // Opening, writing and syncing the temporary file share one prefix, so the text after it is what
  // tells such failures apart by cause.
  const Case cases[] = {
      {store_fs::Op::MakeDirs, "create dir: "}, {store_fs::Op::Open, "write tmp: "},
      {store_fs::Op::Write, "write tmp: "},     {store_fs::Op::Fsync, "write tmp: "},
      {store_fs::Op::FsyncDir, "sync dir: "},
  };
  for (const auto& c : cases) {
    // Fails every call of the one operation under test; the hook is replaced on each pass.
    store_fs::ScopedFaultHook hook([&](store_fs::Op op) { return op == c.op ? EACCES : 0; });
    try {
      save(sample_manifest());
      // Reached only if the save did not throw, and names the operation whose failure went
      // unnoticed.
      ADD_FAILURE() << store_fs::op_name(c.op);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.prefix) + "Permission denied (os error 13)");
    }
  }
  // No hard links: the old manifest is renamed to the backup instead; if that fails too the old
  // manifest stays where it is.
  {
    store_fs::ScopedFaultHook hook(
        [](store_fs::Op op) { return op == store_fs::Op::Link ? EPERM : 0; });
    ProjectManifest m = sample_manifest();
    m.project_name = "via rename";
    save(m);
    EXPECT_EQ(load_manifest("proj").project_name, "via rename");
  }
  int renames = 0;
  // Links are refused again, so the first rename is the one that moves the old manifest to the
  // backup. Only that one fails; later renames would pass.
  store_fs::ScopedFaultHook hook([&](store_fs::Op op) {
    if (op == store_fs::Op::Link) return EPERM;
    if (op == store_fs::Op::Rename && ++renames == 1) return EBUSY;
    return 0;
  });
  try {
    save(ProjectManifest{});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "remove old manifest: Device or resource busy (os error 16)");
  }
  // The empty manifest never got in: the one saved by the previous block is still read.
  EXPECT_EQ(load_manifest("proj").project_name, "via rename");
}

TEST_F(ManifestTest, PoisonedLockRefusesChangesButNotLockedReads) {
  save(sample_manifest());
  // An error result does not poison the lock.
  EXPECT_THROW(with_manifest_lock([] { throw std::runtime_error("plain failure"); }),
               std::runtime_error);
  EXPECT_FALSE(manifest_lock().poisoned());
  // Throwing an int, unlike the runtime_error above, poisons the lock. It is caught inside the
  // thread because an exception that leaves a thread function ends the whole process.
  std::thread([] {
    try {
      with_manifest_lock([] { throw 42; });
    } catch (int) {
    }
  }).join();
  ASSERT_TRUE(manifest_lock().poisoned());
  EXPECT_EQ(call_err("set_manifest_project_info", {{"projectId", "proj"},
                                                   {"projectName", "x"},
                                                   {"bpm", 1},
                                                   {"timeSig", "3/4"},
                                                   {"sampleRate", 8000}}),
            "manifest lock: poisoned lock: another task failed inside");
  EXPECT_EQ(call_err("save_view_state", {{"projectId", "proj"}, {"viewState", json::object()}}),
            "manifest lock: poisoned lock: another task failed inside");
  // Reading under the poisoned lock still works, and the equality also shows that the two refused
  // commands changed nothing.
  EXPECT_EQ(load_manifest_locked("proj"), sample_manifest());
}

TEST_F(ManifestTest, RefusedProjectIdsTouchNothing) {
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
  // stop at "a".
  const std::string ids[] = {"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3), "/abs"};
  for (const auto& id : ids) {
    EXPECT_EQ(call_err("get_recording_dir", {{"projectId", id}}).rfind("invalid project id", 0),
              0u);
    // The returned texts are not compared here; what counts is the check after the loop.
    call_err("save_view_state", {{"projectId", id}, {"viewState", json::object()}});
    call_err("load_view_state", {{"projectId", id}});
    call_err("remove_local_take", {{"projectId", id}, {"takeId", "x"}});
    call_err("list_local_take_ids", {{"projectId", id}});
    EXPECT_THROW(upsert_local_take(id, sample_take("a")), std::runtime_error);
  }
  // Nothing has been saved in this test, so even an empty data folder would show that a refused id
  // got as far as the disk.
  EXPECT_FALSE(fs::exists(data_dir()));
}

// A manifest is stored as the id plus ".json", so the id "settings" would land on settings.json.
// The other spellings are refused too, since they name the same file on a file system that ignores
// case.
TEST_F(ManifestTest, AProjectIdWhoseManifestWouldBeTheSettingsIsRefused) {
  set_project_root((root() / "music").string());
  const std::string settings = read_file(data_dir() / "settings.json");
  for (const std::string id : {"settings", "SETTINGS", "Settings"}) {
    const std::string refused = "invalid project id: " + id;
    EXPECT_EQ(call_err("set_manifest_project_info", {{"projectId", id},
                                                     {"projectName", "x"},
                                                     {"bpm", 1},
                                                     {"timeSig", "3/4"},
                                                     {"sampleRate", 8000}}),
              refused);
    EXPECT_EQ(call_err("save_view_state", {{"projectId", id}, {"viewState", json::object()}}),
              refused);
    EXPECT_EQ(call_err("remove_local_take", {{"projectId", id}, {"takeId", "x"}}), refused);
    EXPECT_EQ(call_err("remove_local_takes_for_track", {{"projectId", id}, {"trackId", "x"}}),
              refused);
    EXPECT_EQ(call_err("load_local_takes", {{"projectId", id}}), refused);
    EXPECT_THROW(upsert_local_take(id, sample_take("a")), std::runtime_error);
  }
  // Compares the whole text, so even a rewrite that still parses would be noticed.
  EXPECT_EQ(read_file(data_dir() / "settings.json"), settings);
  EXPECT_EQ(load_app_settings().project_root, (root() / "music").string());
  // A save keeps the replaced file as a .bak, so this file would betray a manifest save over the
  // settings.
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json.bak"));
  // Names that only look like it have manifests of their own.
  for (const std::string id : {"settings.json", "settings2", "my settings"}) {
    // The id "settings.json" gives settings.json.json, which does not collide.
    call_ok("save_view_state", {{"projectId", id}, {"viewState", json::object()}});
    EXPECT_TRUE(fs::exists(data_dir() / (id + ".json"))) << id;
  }
  EXPECT_EQ(read_file(data_dir() / "settings.json"), settings);
}

// Four threads add five takes each under distinct ids, 20 in all. If two upserts could load the
// same manifest, the later save would drop the other's take and the count would fall short.
TEST_F(ManifestTest, ConcurrentUpsertsLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] {
      for (int j = 0; j < 5; ++j)
        upsert_local_take("proj", sample_take(fmt::format("{}-{}", i, j)));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_manifest("proj").takes.size(), 20u);
  // Upserting an id again moves it to the end.
  upsert_local_takes("proj", {sample_take("0-0"), sample_take("new")});
  // Of 20 takes, "0-0" leaves its old place and returns at index 19, then "new" follows at 20,
  // which makes 21 rather than 22.
  auto takes = load_manifest("proj").takes;
  ASSERT_EQ(takes.size(), 21u);
  EXPECT_EQ(takes[19].take_id, "0-0");
  EXPECT_EQ(takes[20].take_id, "new");
}

}  // namespace
}  // namespace sorvane::test
