// export_take and save_file_from_url against the stand-in: the three roads of an export, what
// each failure leaves, and the save dialog's file.
#include <gmock/gmock.h>

#include "platform/file.hpp"
#include "small_tmpfs.hpp"
#include "transfer_fixture.hpp"

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

class ExportSave : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    source_ = root() / "src" / "take.wav";
    write_sine_wav(source_, 24000);
  }
  json export_args(bool flac,
                   const std::string& take = "11111111-0000-4000-8000-000000000001") const {
    return server_args({{"projectId", "p"},
                        {"takeId", take},
                        {"trackName", "Lead Vox!"},
                        {"trackNumber", 3},
                        {"projectName", "My Song"},
                        {"bpm", 120},
                        {"beatsPerBar", 4},
                        {"sampleRate", 44100},
                        {"startFrame", 0},
                        {"compPass", 0},
                        {"useFlac", flac}});
  }
  // The folder name is the track name made fit for a path: "Lead Vox!" becomes Lead-Vox.
  fs::path track_dir() const { return recordings("p") / "Lead-Vox"; }
  // Worked out with the shared naming function from the same values as export_args, for take
  // number 1. The 44100 goes into it even when the exported file itself runs at 48000.
  fs::path destination() const {
    return track_dir() / take_wav_file_name("My Song", "Lead Vox!", 3, 0, 1, 44100, 120, 4);
  }
  // Sorted because a directory is listed in no fixed order. The folder must exist, since listing a
  // missing one throws, so an empty result also shows that the export made the folder.
  std::vector<std::string> track_dir_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(track_dir()))
      out.push_back(platform::path_to_utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path source_;
};

TEST_F(ExportSave, ExportFromTheFlacMasterIsBitExactAndFromTheProxyAtTheGivenRate) {
  server().put_take("p", "tr", "11111111-0000-4000-8000-000000000001", 48000,
                    opus_bytes_of(source_), flac_bytes_of(source_));
  Reply r = call("export_take", export_args(true));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body), destination().string());
  // Compares samples and not file bytes, since two WAV files with the same sound may differ in
  // their headers.
  EXPECT_EQ(int_samples_of(destination()), int_samples_of(source_));
  // The master keeps its own rate: the requested 44100 is not applied on this road.
  EXPECT_EQ(probe_wav_info(destination().string(), 10).sample_rate, 48000u);
  EXPECT_THAT(track_dir_names(), ::testing::ElementsAre(destination().filename()));

  // A second export answers at once, without a request, whatever the file holds.
  write_file(destination(), "anything");
  // With the seen requests forgotten, an empty list below can only mean that the second export did
  // not ask the server.
  server().reset();
  EXPECT_EQ(json::parse(call("export_take", export_args(true)).body), destination().string());
  EXPECT_TRUE(server().requests().empty());

  // The proxy road decodes at sampleRate.
  fs::remove(destination());
  // The destination was removed just before. With the file still there, this call would answer
  // with the earlier FLAC export and the proxy road would not run.
  r = call("export_take", export_args(false));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(probe_wav_info(destination().string(), 10).sample_rate, 44100u);
  EXPECT_EQ(server().requests("download-url").at(0)["target"],
            "/takes/11111111-0000-4000-8000-000000000001/download-url?format=opus");
  EXPECT_THAT(track_dir_names(), ::testing::ElementsAre(destination().filename()));
}

TEST_F(ExportSave, ALocalTakeIsCopiedWhateverTheFormatAndRate) {
  LocalTake t;
  t.take_id = "11111111-0000-4000-8000-000000000001";
  t.track_id = "tr";
  t.wav_path = source_.string();
  LocalTake gone = t;
  gone.take_id = "22222222-0000-4000-8000-000000000002";
  gone.wav_path = (root() / "deleted.wav").string();
  // This entry has the id of the deleted take but a path that exists. If the lookup went on to it,
  // the export below would copy the file and succeed.
  LocalTake second = t;
  second.take_id =
      "22222222-0000-4000-8000-000000000002";  // a later entry for the same id is never looked at
  // The upsert keeps one entry for an id, so the duplicate cannot be made this way. It is added to
  // the loaded manifest and saved directly, under the manifest lock.
  upsert_local_takes("p", {t, gone});
  {
    auto m = load_manifest("p");
    m.takes.push_back(second);
    with_manifest_lock([&] { save_manifest("p", m); });
  }

  Reply r = call("export_take", export_args(true));
  ASSERT_TRUE(r.ok) << r.body;
  // Equal bytes show a plain copy: neither the FLAC request nor the 44100 in the arguments changed
  // the file.
  EXPECT_EQ(read_file(destination()), read_file(source_));
  EXPECT_TRUE(server().requests().empty());

  // The listed file is gone: the take is downloaded (here: the server does not know it).
  fs::remove(destination());
  r = call("export_take", export_args(true, "22222222-0000-4000-8000-000000000002"));
  // The server's 404 is the proof that the download road was taken, and also that the later entry
  // with the existing file was passed over.
  EXPECT_EQ(r.body, "API returned 404 Not Found");
  EXPECT_EQ(server().requests("download-url").size(), 1u);
}

TEST_F(ExportSave, TheMasterIsDownloadedOverASyncedProxyButAProxyExportCopiesIt) {
  // The sync left the decoded proxy (another member's take) at the top of the recordings folder.
  fs::create_directories(recordings("p"));
  // This is the path where a sync puts a decoded proxy: the take id as file name, directly in the
  // recordings folder. A local take in any other place, as in the test before, is copied even for
  // a FLAC export.
  const fs::path proxy = recordings("p") / "11111111-0000-4000-8000-000000000001.wav";
  LocalTake t;
  t.take_id = "11111111-0000-4000-8000-000000000001";
  t.track_id = "tr";
  t.wav_path = proxy.string();
  upsert_local_takes("p", {t});
  // Text in place of sound makes the two roads easy to tell apart. A copy carries the text over, a
  // download gives real samples, and trying to decode it would fail.
  write_file(proxy, "the lossy proxy");
  server().put_take("p", "tr", "11111111-0000-4000-8000-000000000001", 48000,
                    opus_bytes_of(source_), flac_bytes_of(source_));

  Reply r = call("export_take", export_args(true));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(int_samples_of(destination()), int_samples_of(source_));
  EXPECT_EQ(server().requests("download-url").at(0)["target"],
            "/takes/11111111-0000-4000-8000-000000000001/download-url?format=flac");

  // The destination must go first, or the proxy export would answer with the master file that
  // already lies there.
  fs::remove(destination());
  server().reset();
  r = call("export_take", export_args(false));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(read_file(destination()), "the lossy proxy");
  EXPECT_TRUE(server().requests().empty());
}

// Two takes can get the same musical name: here this computer's own take 1 at bar 1, and another
// member's take 1 there. The other take's export must not answer with the file of the first.
TEST_F(ExportSave, ATakeIsNeverAnsweredWithAnotherTakesFileOfTheSameName) {
  fs::create_directories(track_dir());
  // A shorter sound than source_, so that overwriting this file with the other take's export would
  // show in the comparison below.
  write_sine_wav(destination(), 1200);
  const std::string mine = read_file(destination());
  LocalTake own;
  own.take_id = "0000000a-0000-4000-8000-00000000000a";
  own.track_id = "tr";
  own.wav_path = destination().string();
  upsert_local_takes("p", {own});
  server().put_take("p", "tr", "11111111-0000-4000-8000-000000000001", 48000,
                    opus_bytes_of(source_), flac_bytes_of(source_));
  server().put_take("p", "tr", "22222222-0000-4000-8000-000000000002", 48000,
                    opus_bytes_of(source_), flac_bytes_of(source_));
  // The path for a given take number, with all else as in destination(), so named(1) is
  // destination() itself.
  auto named = [&](std::uint32_t take_number) {
    return track_dir() /
           take_wav_file_name("My Song", "Lead Vox!", 3, 0, take_number, 44100, 120, 4);
  };

  Reply r = call("export_take", export_args(true));
  ASSERT_TRUE(r.ok) << r.body;
  // Number 1 is held by the own take's recording, so the export moves on to the next free number
  // and reports the name it really used.
  EXPECT_EQ(json::parse(r.body), named(2).string());
  EXPECT_EQ(int_samples_of(named(2)), int_samples_of(source_));
  EXPECT_EQ(read_file(destination()), mine);
  // The own take still answers with its own file, without a request.
  server().reset();
  r = call("export_take", export_args(true, "0000000a-0000-4000-8000-00000000000a"));
  EXPECT_EQ(json::parse(r.body), destination().string());
  EXPECT_TRUE(server().requests().empty());

  // Later exports find their own file by the take id kept as a tag with it. The checks above do
  // not need the tag, so they run on every file system and only the rest is skipped.
  if (!platform::file_tag(named(2), "sorvane.take_id"))
    GTEST_SKIP() << "this file system keeps no tag with a file (an extended attribute, an "
                    "alternate data stream): exports cannot be told apart";
  // A third take of that name gets the next free one, and each export again finds its own file.
  r = call("export_take", export_args(false, "22222222-0000-4000-8000-000000000002"));
  // The own take holds number 1 and the first export number 2, so this take gets number 3.
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body), named(3).string());
  server().reset();
  EXPECT_EQ(json::parse(call("export_take", export_args(true)).body), named(2).string());
  // This take was first exported from the proxy and is now asked for as FLAC. The file that exists
  // is the answer all the same, whatever the format.
  EXPECT_EQ(
      json::parse(
          call("export_take", export_args(true, "22222222-0000-4000-8000-000000000002")).body),
      named(3).string());
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(track_dir_names().size(), 3u);
}

TEST_F(ExportSave, AFailedExportNeverLeavesWhatLooksLikeAFinishedOne) {
  // The decode fails: no destination, no temporary file, and the next export tries again.
  server().script(
      "download-url",
      json::array({{{"status", 200},
                    {"body", json{{"download_url", server().url() + "/storage/x"}}.dump()}}}));
  server().script("storage-get", json::array({{{"status", 200}, {"body", "fLaC but not really"}}}));
  Reply r = call("export_take", export_args(true));
  EXPECT_THAT(r.body, StartsWith("FLAC decode: "));
  EXPECT_TRUE(track_dir_names().empty());

  server().script(
      "download-url",
      json::array({{{"status", 200},
                    {"body", json{{"download_url", server().url() + "/storage/x"}}.dump()}}}));
  // A 200 without a body: the download itself passes and the decoder is what refuses the empty
  // file.
  server().script("storage-get", json::array({{{"status", 200}}}));
  EXPECT_THAT(call("export_take", export_args(false)).body, StartsWith("Opus decode: "));
  EXPECT_TRUE(track_dir_names().empty());

  // A body that breaks off leaves neither a destination nor the partly written download.
  server().script(
      "download-url",
      json::array({{{"status", 200},
                    {"body", json{{"download_url", server().url() + "/storage/x"}}.dump()}}}));
  server().script("storage-get",
                  json::array({{{"action", "truncate"}, {"status", 200}, {"body", "fLaC...."}}}));
  r = call("export_take", export_args(true));
  // The error is about reading and not decoding, so a download that broke off is not handed to the
  // decoder.
  EXPECT_THAT(r.body, StartsWith("read chunk: "));
  EXPECT_TRUE(track_dir_names().empty());

  // A folder in the destination's place is not an export.
  fs::create_directories(destination());
  server().put_take("p", "tr", "11111111-0000-4000-8000-000000000001", 48000,
                    opus_bytes_of(source_), flac_bytes_of(source_));
  r = call("export_take", export_args(true));
  EXPECT_FALSE(r.ok) << r.body;
  // This removes a directory only when it is empty, so the successful export after it also shows
  // that the failed one put nothing inside.
  fs::remove(destination());
  r = call("export_take", export_args(true));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(int_samples_of(destination()), int_samples_of(source_));
}

TEST_F(ExportSave, ExportNamesAndRefusals) {
  // compPass 0 and 1 name the same file; a failing URL request leaves the track folder only.
  auto one = export_args(true);
  one["compPass"] = 1;
  EXPECT_EQ(call("export_take", export_args(true)).body, "API returned 404 Not Found");
  EXPECT_EQ(call("export_take", one).body, "API returned 404 Not Found");
  EXPECT_TRUE(fs::is_directory(track_dir()));
  EXPECT_TRUE(track_dir_names().empty());
  // The path is built for compPass 0 and the call below passes 1. The server knows no such take,
  // so the call can succeed only by finding this file, which proves that both values lead to the
  // same name.
  write_file(destination(), "x");
  EXPECT_TRUE(call("export_take", one).ok);

  // Take ids become part of file names, so ids with a separator or a colon are refused before any
  // request.
  for (const char* bad : {"a/b", "a\\b", "c:d"}) {
    Reply r = call("export_take", export_args(true, bad));
    EXPECT_EQ(r.body, std::string("invalid take id: ") + bad);
  }
  auto proj = export_args(true);
  // A project id names a folder, and this one would name the parent folder instead of one of its
  // own.
  proj["projectId"] = "..";
  EXPECT_EQ(call("export_take", proj).body, "invalid project id: ..");
}

// Bytes as the stand-in's scripts take them.
std::string base64(const std::string& bytes) {
  // The 64 digits in the standard order: a digit's position is the six-bit value it stands for.
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes form a 24-bit number that is cut into four digits from the top, so "Man" gives
  // TWFu. The condition adds to i instead of subtracting from size(), which is unsigned and would
  // wrap for inputs under two bytes. The casts keep bytes from 0x80 up from turning negative where
  // char is signed.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                   (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kDigits[(v >> k) & 63];
  }
  // One or two bytes are left over. The missing bits are zero and the missing digits are filled
  // with equals signs: "M" gives TQ== and "Ma" gives TWE=.
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The steps build on each other: the chosen file holds "keep me" until the first good save, then
// the FLAC bytes, and each failure in between must leave it as the step before did.
TEST_F(ExportSave, SaveStreamsTheServersFileToTheChosenPath) {
  const fs::path chosen = root() / "out" / "mine.any";
  fs::create_directories(chosen.parent_path());
  const json args = server_args({{"takeId", "11111111-0000-4000-8000-000000000001"},
                                 {"format", "flac"},
                                 {"defaultName", "take.flac"}});

  // Cancelled: no request.
  EXPECT_EQ(call("save_file_from_url", args).body, "cancelled");
  EXPECT_EQ(dialogs_.last_suggested, "take.flac");
  EXPECT_TRUE(server().requests().empty());

  // Failures before the storage answers leave an existing file untouched.
  dialogs_.answer = chosen.string();
  write_file(chosen, "keep me");
  EXPECT_EQ(call("save_file_from_url", args).body, "API returned 404 Not Found");
  const std::string flac = flac_bytes_of(source_);
  // Added only now, so that the call before it got its 404 from the URL request. The next one gets
  // a URL and fails at the storage, with a different text.
  server().put_take("p", "tr", "11111111-0000-4000-8000-000000000001", 48000,
                    opus_bytes_of(source_), flac);
  server().script("storage-get", json::array({{{"status", 404}}}));
  EXPECT_EQ(call("save_file_from_url", args).body, "S3 returned 404 Not Found");
  EXPECT_EQ(read_file(chosen), "keep me");

  // The bytes as stored, under the chosen name.
  Reply r = call("save_file_from_url", args);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body), chosen.string());
  EXPECT_EQ(read_file(chosen), flac);

  // An empty body or a broken one replaces nothing and leaves no part file.
  server().script("storage-get", json::array({{{"status", 200}}}));
  EXPECT_EQ(call("save_file_from_url", args).body, "downloaded file is empty");
  EXPECT_EQ(read_file(chosen), flac);
  server().script("storage-get",
                  json::array({{{"action", "truncate"}, {"status", 200}, {"body", "part"}}}));
  EXPECT_THAT(call("save_file_from_url", args).body, StartsWith("read chunk: "));
  EXPECT_EQ(read_file(chosen), flac);
  // One entry in the folder is the chosen file itself, so neither the empty nor the broken
  // download left a part file next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen.parent_path()), fs::directory_iterator()),
            1);
  // The same empty body without an earlier file: the save must not create an empty one either.
  fs::remove(chosen);
  server().script("storage-get", json::array({{{"status", 200}}}));
  EXPECT_EQ(call("save_file_from_url", args).body, "downloaded file is empty");
  EXPECT_FALSE(fs::exists(chosen));
  // The file arrives in three pieces with pauses, split after bytes 5 and 25, and must come out
  // joined without loss. The pieces are sent as base64 because raw FLAC bytes are not valid JSON
  // text.
  server().script(
      "storage-get",
      json::array(
          {{{"action", "slow"},
            {"status", 200},
            {"chunks_base64",
             {base64(flac.substr(0, 5)), base64(flac.substr(5, 20)), base64(flac.substr(25))}},
            {"delay_ms", 10}}}));
  EXPECT_TRUE(call("save_file_from_url", args).ok);
  EXPECT_EQ(read_file(chosen), flac);

  // A folder that cannot take the file.
  dialogs_.answer = (root() / "no" / "such" / "dir" / "f").string();
  // The save does not create missing parent folders. The text after the prefix is the system's
  // message for error number 2, which is the missing file or folder error.
  EXPECT_THAT(call("save_file_from_url", args).body,
              StartsWith("create file: No such file or directory (os error 2)"));
}

TEST_F(ExportSave, ASaveIntoAFullFolderFailsAndLeavesTheChosenFileAsItWas) {
  const fs::path chosen = root() / "out" / "mine.flac";
  // Mounted over the folder of the chosen file, so everything written there, the part file
  // included, has to fit into the small space.
  SmallTmpfs out(chosen.parent_path(), 256 * 1024);
  if (!out.mounted()) GTEST_SKIP() << out.why_not();
  write_file(chosen, "keep me");
  dialogs_.answer = chosen.string();
  const std::string flac = flac_bytes_of(source_);
  server().put_take("p", "tr", "11111111-0000-4000-8000-000000000001", 48000,
                    opus_bytes_of(source_), flac);
  const json args = server_args({{"takeId", "11111111-0000-4000-8000-000000000001"},
                                 {"format", "flac"},
                                 {"defaultName", "take.flac"}});
  // Filled after "keep me" is written, so the old file is complete and only the new download lacks
  // room.
  out.fill();
  const Reply r = call("save_file_from_url", args);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.body, HasSubstr("No space left on device"));
  EXPECT_EQ(read_file(chosen), "keep me");
  // The download is collected in a hidden part file beside the chosen one. That is why the old
  // content survives the failure, and the part file must be gone afterwards.
  EXPECT_FALSE(fs::exists(chosen.parent_path() / ".mine.flac.part"));

  // With room again the same arguments succeed, so the failed save left nothing that blocks a
  // later one.
  out.unfill();
  ASSERT_TRUE(call("save_file_from_url", args).ok);
  EXPECT_EQ(read_file(chosen), flac);
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen.parent_path()), fs::directory_iterator()),
            1);
}

}  // namespace
}  // namespace sorvane::test
