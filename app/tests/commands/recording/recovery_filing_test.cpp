// Filing recovered takes: a damaged take file, hosts recovering at once or killed while filing, a
// full data folder, and the lock that tells other processes a filer still runs.
#include <gtest/gtest.h>

#include "recovery_fixture.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace sorvane::test {
namespace {

// A take file damaged on disk (as a crash of the disk or another program leaves it) costs only its
// own track: the project's other tracks load and play, the take is answered with the reason, and
// a leftover recovered by the same load is still reported for upload.
TEST_F(RecoveryTest, ADamagedTakeFileCostsOnlyItsOwnTrack) {
  const LocalTake damaged = load_manifest("proj").takes[0];
  const std::string bytes = read_file(damaged.wav_path);
  const Uuid keys = Uuid::new_v4(), third = Uuid::new_v4();
  {
    LocalTake k = damaged;
    k.take_id = Uuid::new_v4().to_string();
    k.track_id = keys.to_string();
    k.wav_path = (rec_dir() / "Keys" / "Song_Keys_01_B1.1_T1.wav").string();
    write_test_wav(k.wav_path, 4800);
    upsert_local_take("proj", k);
  }
  struct Case {
    const char* what;
    std::string text;
    bool fifo = false;  // a named pipe in the file's place, which no writer ever opens
  };
  std::string junk = bytes, zeroed = bytes;
  junk.replace(0, 16, "not a wave file!");
  zeroed.replace(0, 64, std::string(64, '\0'));
  std::vector<Case> cases{{"empty", ""},
                          {"a junk header", junk},
                          {"cut at byte 30", bytes.substr(0, 30)},
                          {"64 zeroed header bytes", zeroed}};
#ifndef _WIN32  // Windows' file system has no FIFOs; last, as writing a FIFO would wait
  cases.push_back({"a FIFO", "", true});
  cases.push_back({"a FIFO, the project opened again", "", true});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.fifo) {
      write_file(damaged.wav_path, c.text);
    } else if (!fs::is_fifo(damaged.wav_path)) {
#ifndef _WIN32
      fs::remove(damaged.wav_path);
      ASSERT_EQ(::mkfifo(damaged.wav_path.c_str(), 0600), 0);
#endif
    }
    const std::vector<std::string> left = make_leftovers(rec_dir(), third, 1, kRate / 10);
    const json loaded = reopen();
    EXPECT_EQ(loaded["recovered"], json(left));
    ASSERT_EQ(loaded["unplayable"].size(), 1u) << loaded.dump().substr(0, 400);
    EXPECT_EQ(loaded["unplayable"][0]["take_id"], damaged.take_id);
    EXPECT_EQ(loaded["unplayable"][0]["track_id"], damaged.track_id);
    EXPECT_FALSE(loaded["unplayable"][0]["error"].get<std::string>().empty());
    EXPECT_TRUE(loaded["missing"].empty());
    // The keys take and the recovered one play; the damaged take stays filed.
    EXPECT_EQ(with_engine(state_, [](AudioEngine& e) { return e.track_count(); }), 2u);
    EXPECT_EQ(loaded["takes"].size(), load_manifest("proj").takes.size());
    forget_reported_take("proj", left[0]);
  }
}

TEST_F(RecoveryTest, TwoHostsRecoveringAtOnceFileEveryLeftoverOnceAndReportItOnce) {
  const std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 20, kRate / 10);
  auto a = spawn();
  auto b = spawn();
  const int ia = a->send("load_local_takes", {{"projectId", "proj"}});
  const int ib = b->send("load_local_takes", {{"projectId", "proj"}});
  const json ra = a->next_line([&](const json& j) { return j.value("id", 0) == ia; });
  const json rb = b->next_line([&](const json& j) { return j.value("id", 0) == ib; });
  ASSERT_TRUE(ra.value("ok", false)) << ra.dump().substr(0, 300);
  ASSERT_TRUE(rb.value("ok", false)) << rb.dump().substr(0, 300);
  std::map<std::string, int> reported;
  for (const auto& r : {ra, rb})
    for (const auto& id : r["value"]["recovered"]) ++reported[id.get<std::string>()];
  EXPECT_EQ(reported.size(), ids.size());
  for (const auto& id : ids) EXPECT_EQ(reported[id], 1) << id;
  const ProjectManifest m = load_manifest("proj");
  EXPECT_EQ(m.takes.size(), 1 + ids.size());
  for (const auto& id : ids)
    EXPECT_EQ(std::count_if(m.takes.begin(), m.takes.end(),
                            [&](const LocalTake& t) { return t.take_id == id; }),
              1)
        << id;
  for (const auto& e : fs::directory_iterator(rec_dir()))
    EXPECT_TRUE(e.is_directory()) << "left at the top: " << e.path();
}

TEST_F(RecoveryTest, WhatWasFiledStaysReportedUntilItsUploadIsQueued) {
  const std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 2, kRate / 10);
  {
    // Killed after the manifest was written, before the reply.
    auto h = spawn("recovery:filed");
    h->send("load_local_takes", {{"projectId", "proj"}});
    EXPECT_EQ(h->wait_exit(), kKillSignal);
  }
  EXPECT_EQ(load_manifest("proj").takes.size(), 3u);
  EXPECT_EQ(sorted(reopen()["recovered"]), sorted(ids));
  // The page's queue sends the first one up (the server is not there: the report goes anyway).
  std::string wav;
  for (const auto& t : load_manifest("proj").takes)
    if (t.take_id == ids[0]) wav = t.wav_path;
  call("upload_take_opus", {{"takeId", ids[0]},
                            {"trackId", track_.to_string()},
                            {"projectId", "proj"},
                            {"wavPath", wav},
                            {"apiUrl", "http://127.0.0.1:9"},
                            {"authToken", "t"},
                            {"sampleRate", kRate}});
  EXPECT_EQ(reopen()["recovered"], json::array({ids[1]}));
}

TEST_F(RecoveryTest, AHostKilledWhileFilingUnderTheManifestLockLeavesEveryLeftoverToTheNext) {
  // Killed holding the manifest lock of every process on the data folder: with the takes moved
  // into their track folder and nothing reported yet, and with the report written but not the
  // manifest.
  for (const std::string point : {"save:moved", "recovery:reported"}) {
    SCOPED_TRACE(point);
    const std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 3, kRate / 10);
    {
      auto h = spawn(point);
      h->send("load_local_takes", {{"projectId", "proj"}});
      EXPECT_EQ(h->wait_exit(), kKillSignal);
    }
    EXPECT_EQ(load_manifest("proj").takes.size(), 1u);
    // Its lock went with it.
    EXPECT_TRUE(FileLock::acquire(data_dir() / "manifests.lock", false).held());
    EXPECT_EQ(sorted(reopen()["recovered"]), sorted(ids));
    const ProjectManifest m = load_manifest("proj");
    ASSERT_EQ(m.takes.size(), 1 + ids.size());
    for (const auto& id : ids) {
      const auto it = std::find_if(m.takes.begin(), m.takes.end(),
                                   [&](const LocalTake& t) { return t.take_id == id; });
      ASSERT_NE(it, m.takes.end()) << id;
      EXPECT_EQ(fs::path(it->wav_path).parent_path(), rec_dir() / "Bass");
      EXPECT_EQ(read_wav_samples(it->wav_path).samples.size(), kRate / 10);
    }
    for (const auto& e : fs::directory_iterator(rec_dir()))
      EXPECT_TRUE(e.is_directory()) << "left at the top: " << e.path();
    // The next round starts from one filed take again.
    for (const auto& id : ids) remove_local_take("proj", id);
  }
}

TEST_F(RecoveryTest, AFullDataFolderFilesNoLeftoverUnreportedAndTheNextLoadFilesThem) {
  // The data folder as it is (settings, the manifest with its one take), on a file system with
  // room for the manifest of three takes and their peaks.
  const fs::path before = root() / "data-before";
  fs::copy(data_dir(), before, fs::copy_options::recursive);
  SmallTmpfs data(data_dir(), 2 << 20);
  if (!data.mounted()) GTEST_SKIP() << data.why_not();
  fs::copy(before, data_dir(), fs::copy_options::recursive);
  const std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 2, kRate / 10);
  std::map<std::string, std::string> takes_before;
  for (const auto& id : ids) takes_before[id] = read_file(rec_dir() / (id + ".wav"));
  data.fill();
  // The report cannot be written: nothing is filed, every leftover stays as it was, and why is
  // logged.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reopen()["recovered"].empty());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(load_manifest("proj").takes.size(), 1u);
  EXPECT_FALSE(fs::exists(data_dir() / "proj.recovered"));
  EXPECT_FALSE(fs::exists(data_dir() / "proj.recovered.tmp"));
  for (const auto& id : ids) {
    EXPECT_NE(log.find("[recovery] leaving " + recording_note_path(rec_dir(), id).string() +
                       " as it is: write tmp: No space left on device"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(recording_note_path(rec_dir(), id))) << id;
    EXPECT_EQ(read_file(rec_dir() / (id + ".wav")), takes_before[id]) << id;
  }
  data.unfill();
  EXPECT_EQ(sorted(reopen()["recovered"]), sorted(ids));
  EXPECT_EQ(load_manifest("proj").takes.size(), 1 + ids.size());
}

// The lock that tells other processes a filer of recovered takes still runs: its file goes when
// the host ends in order, stays after a SIGKILL (the next process that looks finds its filer gone
// and removes it), and a lock file removed by its holder while another waits on it lets in one
// holder at a time, on the file the path names.
TEST_F(RecoveryTest, InstanceLockFilesGoWithTheirLocks) {
  auto instance_locks = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data_dir()))
      if (e.path().string().ends_with(".instance.lock")) found.push_back(e.path());
    return found;
  };
  make_leftovers(rec_dir(), track_, 1, kRate / 10);
  {
    auto h = spawn();
    EXPECT_EQ(h->call_ok("load_local_takes", {{"projectId", "proj"}})["recovered"].size(), 1u);
    EXPECT_EQ(instance_locks().size(), 1u);
    h->close_input();
    EXPECT_EQ(h->wait_exit(), 0);
  }
  EXPECT_TRUE(instance_locks().empty());
  make_leftovers(rec_dir(), track_, 1, kRate / 10);
  {
    auto h = spawn();
    h->call_ok("load_local_takes", {{"projectId", "proj"}});
    h->kill();
  }
  const std::vector<fs::path> left = instance_locks();
  ASSERT_EQ(left.size(), 1u);
  reopen();  // reports the killed host's take, and finds its filer gone
  EXPECT_TRUE(instance_locks().empty());

  FileLock first = FileLock::acquire(left[0], false);
  ASSERT_TRUE(first.held());
  std::atomic<long> waiter_tid{0};
  std::atomic<bool> got{false};
  std::promise<void> let_go;
  std::thread waiter([&] {
    waiter_tid = this_thread_id();
    FileLock second = FileLock::acquire(left[0], true);
    EXPECT_TRUE(second.held());
    got = true;
    let_go.get_future().wait();
  });
  until_asleep_or_done(waiter_tid, got);
  first.release_and_remove();
  while (!got) std::this_thread::yield();
  // The waiter holds the file the path names now: nobody else gets in.
  EXPECT_TRUE(fs::exists(left[0]));
  EXPECT_FALSE(FileLock::acquire(left[0], false).held());
  let_go.set_value();
  waiter.join();
  EXPECT_TRUE(FileLock::acquire(left[0], false).held());
}

}  // namespace
}  // namespace sorvane::test
