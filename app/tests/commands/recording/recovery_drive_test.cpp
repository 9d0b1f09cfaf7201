// A project root whose drive is away: nothing is recorded into, or forgotten from, what stands
// there.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include "recovery_fixture.hpp"

namespace sorvane::test {
namespace {

TEST_F(RecoveryTest, NothingIsRecordedOrDownloadedIntoAFolderMadeWhereTheProjectRootWas) {
  const fs::path away = root() / "music-away";
  fs::rename(root() / "music", away);
  const json loaded = reopen();  // the older take is missing for now, not forgotten
  EXPECT_EQ(loaded["missing"].size(), 1u);
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "proj"}});
  EXPECT_NE(err.find("the folder " + (root() / "music").string() + " is not available"),
            std::string::npos)
      << err;
  EXPECT_NE(call_err("get_recording_dir", {{"projectId", "proj"}}).find("is not available"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "music"));
  EXPECT_FALSE(fs::exists(temp_recordings()));
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
  fs::rename(away, root() / "music");
  const json back = reopen();
  EXPECT_TRUE(back["missing"].empty());
  EXPECT_EQ(back["takes"].size(), 1u);
}

// The project root is a mount point: with its drive away an empty folder stands there, which is
// no reason to record into it nor to forget a take.
TEST_F(RecoveryTest, ADriveAwayFromItsMountPointIsNotTakenForAnEmptyFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "a bind mount (mount(2)) is Linux-only";
#else
  const fs::path music = root() / "music", drive = root() / "drive";
  fs::rename(music, drive);
  fs::create_directories(music);
  auto mount = [&] { return ::mount(drive.c_str(), music.c_str(), nullptr, MS_BIND, nullptr); };
  if (mount() != 0) GTEST_SKIP() << "a bind mount needs root: " << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{music};
  EXPECT_TRUE(reopen()["missing"].empty());

  // Detached as a drive pulled out is: whatever still has its files open keeps them.
  ASSERT_EQ(::umount2(music.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(reopen()["missing"].size(), 1u);
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "proj"}});
  EXPECT_NE(err.find("the folder " + rec_dir().string() + " is not available"), std::string::npos)
      << err;
  EXPECT_NE(call_err("get_recording_dir", {{"projectId", "proj"}}).find("is not available"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(music));
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
  // Even with the take's own folder there (made by hand, or by an older version), its file not
  // being there now never drops the take.
  fs::create_directories(rec_dir() / "Bass");
  const json away = reopen();
  EXPECT_EQ(away["missing"].size(), 1u);
  EXPECT_EQ(away["takes"].size(), 1u);
  EXPECT_EQ(load_manifest("proj").takes.size(), 1u);
  fs::remove_all(rec_dir());

  ASSERT_EQ(mount(), 0);
  const json back = reopen();
  EXPECT_TRUE(back["missing"].empty());
  EXPECT_EQ(back["takes"].size(), 1u);
#endif
}

// A new project, none of its takes filed yet, in a root whose drive is away: the empty mount point
// is told from the drive its project folders were made on, and nothing is recorded into it (to
// be hidden under the drive when it comes back); with the drive back it records there.
TEST_F(RecoveryTest, ANewProjectsFirstTakeIsNeverRecordedUnderAnEmptyMountPoint) {
#ifdef _WIN32
  GTEST_SKIP() << "a bind mount (mount(2)) is Linux-only";
#else
  const fs::path music = root() / "music", drive = root() / "drive";
  fs::rename(music, drive);
  fs::create_directories(music);
  auto mount = [&] { return ::mount(drive.c_str(), music.c_str(), nullptr, MS_BIND, nullptr); };
  if (mount() != 0) GTEST_SKIP() << "a bind mount needs root: " << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{music};
  EXPECT_TRUE(reopen()["missing"].empty());
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  call_ok("get_recording_dir", {{"projectId", "proj"}});  // the drive is there

  call_ok("set_manifest_project_info", {{"projectId", "fresh"},
                                        {"projectName", "Fresh"},
                                        {"bpm", 120},
                                        {"timeSig", "4/4"},
                                        {"sampleRate", kRate}});
  ASSERT_EQ(::umount2(music.c_str(), MNT_DETACH), 0);
  const std::string err = call_err("start_recording", {{"projectId", "fresh"}});
  EXPECT_NE(err.find("the folder " + music.string() + " is not available"), std::string::npos)
      << err;
  EXPECT_NE(call_err("get_recording_dir", {{"projectId", "fresh"}}).find("is not available"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(music));
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));

  ASSERT_EQ(mount(), 0);
  const json dir = call_ok("get_recording_dir", {{"projectId", "fresh"}});
  EXPECT_EQ(dir.get<std::string>(), (music / "Fresh").string());
  EXPECT_TRUE(fs::is_directory(drive / "Fresh"));
#endif
}

TEST_F(RecoveryTest, ARecordingWhoseProjectFolderCannotBeMadeIsRefused) {
  // A file stands where the project's folder goes; the project root itself is there.
  fs::remove_all(rec_dir());
  write_file(rec_dir(), "not a folder");
  reopen();
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "proj"}});
  EXPECT_EQ(err.rfind("create dir: ", 0), 0u) << err;
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
  EXPECT_FALSE(fs::exists(temp_recordings()));
}

}  // namespace
}  // namespace sorvane::test
