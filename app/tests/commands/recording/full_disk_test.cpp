// Captures ended by a full disk or a take file that cannot be written, on an engine of this
// process and on a real small file system.
#include <gtest/gtest.h>

#include "recovery_fixture.hpp"

namespace sorvane::test {
namespace {

// Records on an engine of this process, with the poller's events caught.
class FullDiskTest : public RecoveryTest {
 protected:
  void start(const std::string& project = "proj") {
    reopen();
    hosts_.back()->set_input_source(0, InputSource::constant(kLevel));
    with_engine(state_, [&](AudioEngine& e) {
      e.arm_track(track_);
      e.set_click(true);  // past the loaded takes' end the transport plays on for the click
    });
    take_ = start_recording(state_, sink_, project).take_id;
  }
  // Runs the input until the page is told that the capture ended; answers what it was told.
  std::string run_until_failed() {
    std::unique_lock lock(mu_);
    for (int i = 0; i < 2000 && failure_.empty(); ++i) {
      lock.unlock();
      hosts_.back()->run(4);
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !failure_.empty(); });
    }
    return failure_;
  }

  std::string take_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string failure_;
  FunctionEventSink sink_{[this](std::string_view name, std::string payload) {
    if (name != "recording-failed") return;
    std::lock_guard lock(mu_);
    failure_ = json::parse(payload)["error"];
    cv_.notify_all();
  }};
};

TEST_F(FullDiskTest, AFailedCaptureWriteEndsTheCaptureAndStopFilesWhatWasWritten) {
  set_capture_size_limit_for_test(44 + 4 * kRate);  // room for one second
  start();
  const std::string told = run_until_failed();
  EXPECT_NE(told.find(rec_dir().string()), std::string::npos) << told;
  EXPECT_NE(told.find("full"), std::string::npos) << told;
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
  EXPECT_TRUE(with_engine(state_, [](AudioEngine& e) { return e.is_playing(); }));

  const RecordingSummary s = stop_recording(state_);
  EXPECT_GT(s.duration_frames, 0u);
  EXPECT_LE(s.duration_frames, kRate);
  const WavData d = read_wav_samples(s.wav_path);
  EXPECT_EQ(d.samples.size(), s.duration_frames);
  EXPECT_FALSE(fs::exists(rec_dir() / (take_ + ".capture.wav")));
}

TEST_F(FullDiskTest, ATakeFileThatCannotBeWrittenLeavesTheCaptureToRecover) {
  start();
  hosts_.back()->run(200);
  // Something the take file cannot replace stands where it goes.
  const fs::path blocker = rec_dir() / (take_ + ".wav");
  fs::create_directories(blocker / "x");
  const std::string err = [&] {
    try {
      stop_recording(state_);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }();
  EXPECT_NE(err.find("is kept in " + (rec_dir() / (take_ + ".capture.wav")).string()),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::exists(rec_dir() / (take_ + ".capture.wav")));
  fs::remove_all(blocker);
  const auto takes = expect_recovered(reopen(), 1);
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0]["take_id"], take_);
}

// A real small file system: as root only (CI runs as root); on Windows the Linux machine's mount
// under the folder's Unix name.
class TmpfsTest : public FullDiskTest {
 protected:
  bool mount_tmpfs(const char* size) {
    mnt_ = root() / "mnt";
    fs::create_directories(mnt_);
    if (!SmallTmpfs::mount(mnt_, fmt::format("size={}", size))) return false;
    mounted_ = true;
    set_project_root(mnt_.string());
    call_ok("set_manifest_project_info", {{"projectId", "tiny"},
                                          {"projectName", "Tiny"},
                                          {"bpm", 120},
                                          {"timeSig", "4/4"},
                                          {"sampleRate", kRate}});
    return true;
  }
  void TearDown() override {
    state_.engine.reset();
    if (mounted_) SmallTmpfs::unmount(mnt_);
    FullDiskTest::TearDown();
  }
  fs::path mnt_;
  bool mounted_ = false;
};

TEST_F(TmpfsTest, StartRefusesWithoutRoomForAMinute) {
  if (!mount_tmpfs("2m")) GTEST_SKIP() << SmallTmpfs::why_not();
  reopen();
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "tiny"}});
  EXPECT_NE(err.find("not enough disk space to record in " + (mnt_ / "Tiny").string()),
            std::string::npos)
      << err;
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
}

TEST_F(TmpfsTest, AReadOnlyRecordingsFolderIsSaidToBeReadOnly) {
  if (!mount_tmpfs("16m")) GTEST_SKIP() << SmallTmpfs::why_not();
  reopen();
  call_ok("get_recording_dir", {{"projectId", "tiny"}});
  ASSERT_TRUE(SmallTmpfs::remount_read_only(mnt_));
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "tiny"}});
  EXPECT_NE(err.find("Read-only file system"), std::string::npos) << err;
  EXPECT_EQ(err.find("No such file"), std::string::npos) << err;
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
}

TEST_F(TmpfsTest, AFullDiskEndsTheRecordingAndTheTakeComesBackOnceThereIsRoom) {
  if (!mount_tmpfs("16m")) GTEST_SKIP() << SmallTmpfs::why_not();
  start("tiny");
  // Another program fills the disk while the recording runs.
  const fs::path filler = mnt_ / "filler";
  {
    std::FILE* f = platform::open_stream(filler, "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<char> block(64 * 1024, 1);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    // About a second of the capture still fits.
    fs::resize_file(filler, fs::file_size(filler) - 4 * kRate);
  }
  const std::string told = run_until_failed();
  EXPECT_NE(told.find((mnt_ / "Tiny").string()), std::string::npos) << told;
  EXPECT_NE(told.find("full"), std::string::npos) << told;
  EXPECT_TRUE(with_engine(state_, [](AudioEngine& e) { return e.is_playing(); }));
  try {
    stop_recording(state_);  // files what was captured, or keeps it when the take cannot fit
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("is kept in"), std::string::npos) << e.what();
    EXPECT_FALSE(fs::exists(mnt_ / "Tiny" / (take_ + ".wav"))) << "a partial take stayed";
  }
  fs::remove(filler);
  const json loaded = reopen_project("tiny");
  ASSERT_EQ(loaded["recovered"].size(), 1u);
  EXPECT_EQ(loaded["recovered"][0], take_);
  EXPECT_EQ(reopen_project("tiny")["recovered"], loaded["recovered"]);
}

}  // namespace
}  // namespace sorvane::test
