// The file layer keeps the bytes, names and replace semantics the store relies on, on every
// platform: what Windows' C runtime does by default (text mode, code-page names, a rename that
// refuses an existing target) would each lose or garble a take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codecs/flac.hpp"
#include "codecs/wav.hpp"
#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "test_platform.hpp"
#include "util/file_lock.hpp"
#include "util/os_error.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;

class PlatformFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir("sorvane-platform-"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string read_all(const fs::path& p) {
    std::string out;
    const int fd = platform::open_file(p, platform::kReadOnly);
    EXPECT_GE(fd, 0) << p;
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = platform::read_file(fd, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) platform::close_file(fd);
    return out;
  }
  void write_all(const fs::path& p, const std::string& bytes) {
    const int fd =
        platform::open_file(p, platform::kWriteOnly | platform::kCreate | platform::kTruncate);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(platform::write_file(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(platform::close_file(fd), 0);
  }
  fs::path dir_;
};

// Every byte value, 0x1A (a text-mode read's end of file) and "\n" (a text-mode write's "\r\n")
// among them, comes back as written through descriptors, streams and positioned reads.
TEST_F(PlatformFile, BytesAreKeptExactlyByEveryKindOfOpen) {
  std::string bytes;
  for (int i = 0; i < 512; ++i) bytes += static_cast<char>(i & 0xff);
  bytes += "\x1a\n\r\n\x1a";
  write_all(dir_ / "fd.bin", bytes);
  EXPECT_EQ(read_all(dir_ / "fd.bin"), bytes);

  std::FILE* f = platform::open_stream(dir_ / "stream.bin", "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(fs::file_size(dir_ / "stream.bin"), bytes.size());
  f = platform::open_stream(dir_ / "stream.bin", "rb");
  ASSERT_NE(f, nullptr);
  std::string back(bytes.size() + 16, '\0');
  back.resize(std::fread(back.data(), 1, back.size(), f));
  // A positioned read leaves the stream where it was.
  char at[4] = {};
  EXPECT_EQ(platform::pread_file(fileno(f), at, 4, 26), 4);
  EXPECT_EQ(std::memcmp(at, bytes.data() + 26, 4), 0);
  EXPECT_EQ(std::ftell(f), static_cast<long>(bytes.size()));
  std::fclose(f);
  EXPECT_EQ(back, bytes);
}

// The manifest's save: a new file replaces the old one while a reader still holds the old one
// open, and a no-replace rename refuses an existing name.
TEST_F(PlatformFile, ReplaceRenameOverAnOpenFileAndNoReplaceRenameRefuses) {
  const fs::path manifest = dir_ / "manifest.json";
  write_all(manifest, "old");
  const int reader = platform::open_file(manifest, platform::kReadOnly);
  ASSERT_GE(reader, 0);
  write_all(dir_ / "manifest.json.tmp", "new");
  EXPECT_EQ(platform::rename_replace(dir_ / "manifest.json.tmp", manifest), 0);
  EXPECT_EQ(read_all(manifest), "new");
  EXPECT_FALSE(fs::exists(dir_ / "manifest.json.tmp"));
  char old[8] = {};
  EXPECT_EQ(platform::pread_file(reader, old, sizeof old, 0), 3);  // the reader keeps the old one
  EXPECT_STREQ(old, "old");
  EXPECT_EQ(platform::close_file(reader), 0);

  write_all(dir_ / "part", "part");
  EXPECT_EQ(platform::rename_no_replace(dir_ / "part", manifest), EEXIST);
  EXPECT_EQ(read_all(manifest), "new");
  EXPECT_EQ(platform::rename_no_replace(dir_ / "part", dir_ / "free"), 0);
  EXPECT_EQ(read_all(dir_ / "free"), "part");
  EXPECT_EQ(platform::sync_dir(dir_), 0);
}

// A file's tag (the mark of an exported take) travels with the file through a rename and is never
// a file of its own beside it. A volume that keeps no tags refuses to set one and leaves the
// folder as it was: Wine's folders, asked for the stream "<file>:<name>", make a second file of
// that name, which the rename would leave behind.
TEST_F(PlatformFile, AFileTagTravelsWithItsFileOrIsRefusedLeavingNoOtherFile) {
  const fs::path part = dir_ / ".take.wav.part";
  write_all(part, "RIFF");
  const int rc = platform::set_file_tag(part, "sorvane.take_id", "take-1");
  ASSERT_EQ(platform::rename_no_replace(part, dir_ / "take.wav"), 0);
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"take.wav"});
  EXPECT_EQ(read_all(dir_ / "take.wav"), "RIFF");
  if (rc == 0)
    EXPECT_EQ(platform::file_tag(dir_ / "take.wav", "sorvane.take_id"), "take-1");
  else
    EXPECT_EQ(platform::file_tag(dir_ / "take.wav", "sorvane.take_id"), std::nullopt) << rc;
  EXPECT_EQ(platform::file_tag(dir_ / "take.wav", "sorvane.other"), std::nullopt);
}

// A project and track name outside ASCII reaches the disk as the same characters, and a folder
// listing gives it back as the same UTF-8: a WAV there is written, read and encoded.
TEST_F(PlatformFile, NonAsciiProjectAndTrackNamesReachTheDiskUnchanged) {
  const std::string project = "Proj\xc3\xa9t \xe6\x97\xa5\xe6\x9c\xac";  // Projét 日本
  const std::string track = "t\xc3\xa5ke-\xc3\xa9";                      // tåke-é
  const fs::path folder = dir_ / platform::path_from_utf8(project);
  ASSERT_TRUE(fs::create_directories(folder));
  const fs::path wav = folder / platform::path_from_utf8(track + ".wav");
  {
    WavWriter w = WavWriter::create(wav, {1, 48000, 16, WavSampleFormat::Int});
    for (int i = 0; i < 480; ++i) w.write_i32(i * 10);
    w.finalize();
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(platform::path_to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{track + ".wav"});
  EXPECT_EQ(platform::path_to_utf8(folder.filename()), project);
  EXPECT_EQ(read_wav_samples(wav).samples.size(), 480u);
  encode_wav_to_flac(wav, folder / platform::path_from_utf8(track + ".flac"));
  decode_flac_to_wav(folder / platform::path_from_utf8(track + ".flac"), folder / "back.wav");
  EXPECT_EQ(read_wav_samples(folder / "back.wav").samples, read_wav_samples(wav).samples);
}

// A folder whose path runs past MAX_PATH (260) is made, written in, renamed in and listed as
// itself: the standard library's listing on Windows lists the current folder for it instead.
TEST_F(PlatformFile, FoldersPastMaxPathAreMadeWrittenAndListedAsThemselves) {
  const fs::path deep = dir_ / std::string(120, 'a') / std::string(120, 'b') / "c";
  ASSERT_GT(platform::path_to_utf8(deep).size(), 260u);
  ASSERT_EQ(platform::make_dirs(deep), 0);
  EXPECT_EQ(platform::make_dirs(deep), 0);  // there already
  write_all(deep / "take.capture.wav", "RIFF");
  ASSERT_EQ(platform::rename_no_replace(deep / "take.capture.wav", deep / "take.wav"), 0);
  ASSERT_EQ(platform::make_dirs(deep / "Bass"), 0);
  EXPECT_EQ(read_all(deep / "take.wav"), "RIFF");

  const auto listed = platform::list_dir(deep);
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, bool>> names;
  for (const auto& e : *listed) names.emplace_back(platform::path_to_utf8(e.name), e.folder);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::pair<std::string, bool>>{{"Bass", true}, {"take.wav", false}}));
  EXPECT_EQ(platform::remove_file(deep / "take.wav"), 0);

  // A folder that is not there is refused, never answered with another's names.
  errno = 0;
  EXPECT_FALSE(platform::list_dir(deep / "absent"));
  EXPECT_EQ(errno, ENOENT);
  write_all(dir_ / "file", "x");
  EXPECT_NE(platform::make_dirs(dir_ / "file"), 0);  // a file stands where the folder would
}

// The system's own codes are told in its own words: on Windows a Win32 code (a sharing
// violation is 32) is never read as the errno of the same number (32 is EPIPE, "Broken pipe").
TEST(PlatformErrors, SystemCodesAreToldInTheSystemsWords) {
#ifdef _WIN32
  // Windows' and Wine's words differ ("The process cannot access the file because it is being
  // used by another process.", "Sharing violation."): the system's, not the C runtime's.
  const std::error_code held(32, std::system_category());
  const std::string text = platform::native_error_message(32);
  EXPECT_NE(text, platform::errno_message(32));
  EXPECT_NE(text, "Unknown error");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(os_error_text(held), text + " (os error 32)");
  EXPECT_EQ(platform::errno_of(held), EACCES);
#else
  const std::error_code held(EACCES, std::system_category());
  EXPECT_EQ(platform::native_error_message(EACCES), platform::errno_message(EACCES));
  EXPECT_EQ(platform::errno_of(held), EACCES);
#endif
  EXPECT_EQ(platform::errno_of(std::error_code(ENOENT, std::generic_category())), ENOENT);
  EXPECT_EQ(platform::errno_of(std::error_code()), 0);
}

// A take over 2 GiB (and over 4 GiB of file offsets on the way): its header states the data, the
// file is extended sparsely (where the file system can), and the frames at its end read back.
TEST_F(PlatformFile, AWavOver2GiBIsReadToItsEnd) {
  const fs::path wav = dir_ / "long.wav";
  constexpr std::uint32_t kDataBytes = 0xA0000000u;  // 2.5 GiB of 16-bit mono
  {
    WavWriter w = WavWriter::create(wav, {1, 48000, 16, WavSampleFormat::Int});
    w.write_i32(1);
    w.finalize();
  }
  std::string header = read_all(wav).substr(0, 44);
  ASSERT_EQ(header.substr(36, 4), "data");
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put32(4, 36 + kDataBytes);
  put32(40, kDataBytes);
  const int fd = platform::open_file(wav, platform::kWriteOnly);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::pwrite_file(fd, header.data(), header.size(), 0), 44);
  const std::int16_t last[2] = {1234, -4321};
  const std::uint64_t end = 44 + std::uint64_t{kDataBytes};
  ASSERT_EQ(platform::pwrite_file(fd, last, sizeof last, end - sizeof last),
            static_cast<ssize_t>(sizeof last));
  ASSERT_EQ(platform::seek_file(fd, 0, SEEK_END), static_cast<std::int64_t>(end));
  ASSERT_EQ(platform::file_info(fd)->size, end);
  ASSERT_EQ(platform::close_file(fd), 0);

  WavReader r = WavReader::open(wav);
  EXPECT_EQ(r.header().num_frames(), kDataBytes / 2);
  r.seek_frame(kDataBytes / 2 - 2);
  std::vector<float> tail(2);
  ASSERT_EQ(r.read_f32(tail), 2u);
  EXPECT_FLOAT_EQ(tail[0], 1234.0f / 32768.0f);
  EXPECT_FLOAT_EQ(tail[1], -4321.0f / 32768.0f);
}

// A take's lock file is removed when its take is filed, and the next take with that name locks it
// again while something else (a scan of the folder, the last holder in another process) still has
// the old file open: the removal must free the name, not leave it pending behind that handle.
TEST_F(PlatformFile, ARemovedLockFileCanBeLockedAgainWhileStillOpenElsewhere) {
  const fs::path lock_path = dir_ / "take.recording.lock";
  FileLock first = FileLock::acquire(lock_path, false);
  ASSERT_TRUE(first.held());
  const int scanner = platform::open_file(lock_path, platform::kReadOnly);
  ASSERT_GE(scanner, 0);
  first.release_and_remove();

  FileLock second = FileLock::acquire(lock_path, false);
  EXPECT_TRUE(second.held());
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_FALSE(FileLock::acquire(lock_path, false).held());  // the new lock excludes as before
  platform::close_file(scanner);
}

}  // namespace
}  // namespace sorvane
