// The per-take download, download_single_take and sync_project_takes against the stand-in,
// without an engine: files, manifest, retries, log lines and the sync's counts.
#include <gmock/gmock.h>

#include "host_process.hpp"
#include "small_tmpfs.hpp"
#include "streaming/stream_receiver.hpp"
#include "streaming/stream_session.hpp"
#include "transfer_fixture.hpp"

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

json remote(const std::string& id, const std::string& status = "ready", int rate = 48000,
            const std::string& track = "tr") {
  return {{"id", id},
          {"track_id", track},
          {"wav_key", id + ".wav"},
          {"opus_key", nullptr},
          {"duration_ms", 500},
          {"sample_rate", rate},
          {"start_frame", 96000},
          {"upload_status", status},
          {"recorded_at", "2026-01-01"}};
}

// The body goes in as text, because a scripted reply carries its body as a string. The takes must
// be a JSON array: a list that answers with an object is refused.
json list_reply(const json& takes) {
  return {{"status", 200}, {"body", takes.dump()}};
}

// Makes a manifest entry whose WAV does not exist on purpose. The sync still counts such a take as
// local, which shows that the manifest's ids decide this and not the files on disk.
LocalTake local(const std::string& id, const std::string& track) {
  LocalTake t;
  t.take_id = id;
  t.track_id = track;
  t.wav_path = "/nonexistent/" + id + ".wav";
  t.sample_rate = 48000;
  return t;
}

class DownloadSync : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    source_ = root() / "src" / "take.wav";
    write_sine_wav(source_, 24000);
    opus_ = opus_bytes_of(source_);
  }
  // A braced list of plain strings such as {"tr", "tr2"} arrives here as a JSON array, because its
  // elements are not key and value pairs. Pass json::array() for no tracks.
  json sync_args(const json& tracks) const {
    return server_args({{"projectId", "p"}, {"trackIds", tracks}});
  }
  bool exists_in_recordings(const std::string& name) const {
    return fs::exists(recordings("p") / name);
  }
  fs::path source_;
  std::string opus_;
};

// The record says 44100, a rate the Opus decoder does not put out itself, so a WAV at 44100 shows
// that the sound was resampled to the record's rate. Without an engine the sync still writes the
// manifest, unlike download_single_take.
TEST_F(DownloadSync, SyncDownloadsDecodesAndRecordsWithoutAnEngine) {
  server().put_take("p", "tr", "aaaaaaaa-0000-4000-8000-00000000000a", 44100, opus_);
  std::string log;
  Reply r = call_logged("sync_project_takes", sync_args({"tr"}), log);
  ASSERT_TRUE(r.ok) << r.body << log;
  auto res = json::parse(r.body);
  EXPECT_EQ(res["total_remote"], 1);
  EXPECT_EQ(res["downloaded"], 1);
  EXPECT_EQ(res["already_local"], 0);
  auto take = res["synced_takes"].at(0);
  const fs::path wav = recordings("p") / "aaaaaaaa-0000-4000-8000-00000000000a.wav";
  EXPECT_EQ(take["take_id"], "aaaaaaaa-0000-4000-8000-00000000000a");
  EXPECT_EQ(take["track_id"], "tr");
  EXPECT_EQ(take["wav_path"], wav.string());
  EXPECT_EQ(take["sample_rate"], 44100);
  EXPECT_EQ(take["start_frame"], 0);
  EXPECT_EQ(take["channels"], 2);
  // Decoded at the take's own rate (the length at the proxy's own rate is checked by the round
  // trip).
  const auto frames = take["duration_frames"].get<std::uint64_t>();
  EXPECT_GT(frames, 0u);
  // Whole-number division, so the milliseconds round down: 22050 frames at 44100 give 500, and
  // 22093 frames still give 500, not 501.
  EXPECT_EQ(take["duration_ms"], frames * 1000 / 44100);
  EXPECT_EQ(take["peaks"].size(), 4000u);
  EXPECT_EQ(probe_wav_info(wav.string(), 10).sample_rate, 44100u);
  // The proxy is a working file: once it is decoded, the WAV alone stays in the folder.
  EXPECT_FALSE(exists_in_recordings("aaaaaaaa-0000-4000-8000-00000000000a.opus"));

  auto manifest = load_manifest("p");
  ASSERT_EQ(manifest.takes.size(), 1u);
  EXPECT_EQ(manifest.takes[0].take_id, "aaaaaaaa-0000-4000-8000-00000000000a");
  EXPECT_THAT(
      log,
      HasSubstr("[sync] downloading take aaaaaaaa-0000-4000-8000-00000000000a for track tr\n"));
  EXPECT_THAT(log, HasSubstr("[sync] downloaded Opus (" + std::to_string(opus_.size()) +
                             " bytes), decoding to WAV\n"));
  EXPECT_THAT(log, HasSubstr("[sync] decoded WAV to " + wav.string() + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("signature")));

  // The second sync finds it local.
  r = call_logged("sync_project_takes", sync_args({"tr"}), log);
  res = json::parse(r.body);
  EXPECT_EQ(res["downloaded"], 0);
  EXPECT_EQ(res["already_local"], 1);
  EXPECT_THAT(
      log, HasSubstr("[sync] take aaaaaaaa-0000-4000-8000-00000000000a already local, skipping\n"));
}

// While this participant listens to a live stream a take's proxy is read at the live download
// pace (the window its small receive buffer offers holds the server to it), so it cannot come in
// faster than its size at that rate, less the one read it may take at once. With the stream
// ended, the next download comes whole too.
TEST_F(DownloadSync, WhileThisParticipantListensATakeComesDownAtTheLivePace) {
  auto t = quick_timings();
  // The lowest accepted rate is set far under the live pace, 1024 against 32768 bytes a second, so
  // that a download held to the live pace stays well above it.
  t.download_min_rate = 1024;
  t.live_download_rate = 32 * 1024;
  transfer::set_transfer_timings_for_tests(t);
  write_sine_wav(source_, 6 * 48000);
  opus_ = opus_bytes_of(source_);
  // Keeps the time check below meaningful. With more than 65536 bytes at 32768 a second, the least
  // time is over (65536 - 8192) / 32768 = 1.75 seconds, which an unpaced download over loopback
  // should beat by far.
  ASSERT_GT(opus_.size(), 2u * t.live_download_rate) << "a proxy longer than two seconds' pace";
  // Each round needs an id of its own. The first take is in the manifest by the second round and
  // is skipped as local, so downloaded is 1 both times.
  for (const bool listening : {true, false}) {
    const std::string id =
        listening ? "cccccccc-0000-4000-8000-00000000000c" : "dddddddd-0000-4000-8000-00000000000d";
    server().put_take("p", "tr", id, 48000, opus_);
    if (listening) {
      // The stream is shared state, so it is replaced under its lock. The guard ends with this
      // block, before the sync runs, so the command does not meet a lock held by its own thread.
      PoisonGuard g(state_.stream_lock);
      state_.stream = std::make_unique<StreamSession>(std::make_unique<StreamReceiver>(48000));
    }
    std::string log;
    // The clock covers the whole command: listing, URL request, download and decode. That makes
    // the measured time an upper limit for the download, so a least time can be checked but not a
    // greatest one.
    const auto start = std::chrono::steady_clock::now();
    Reply r = call_logged("sync_project_takes", sync_args({"tr"}), log);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.ok) << r.body << log;
    EXPECT_EQ(json::parse(r.body)["downloaded"], 1) << log;
    EXPECT_THAT(log, HasSubstr("[sync] downloaded Opus (" + std::to_string(opus_.size()) +
                               " bytes), decoding to WAV\n"));
    if (listening) {
      // The least it can take, whatever the machine: all but one 8 KiB read at the pace.
      EXPECT_GE(took, (static_cast<double>(opus_.size()) - 8192.0) /
                          static_cast<double>(t.live_download_rate))
          << opus_.size() << " bytes";
      ASSERT_TRUE(call("stop_streaming", json::object()).ok);
    }
  }
}

// The command needs the engine after the file is in place and before the take is listed. Without
// one it therefore answers with an error although the decoded WAV is on disk, and other tests here
// use that error as the sign of a finished download.
TEST_F(DownloadSync, SingleTakeWithoutEngineWritesTheFileButNotTheManifest) {
  server().put_take("p", "tr", "bbbbbbbb-0000-4000-8000-00000000000b", 48000, opus_);
  const json args = server_args(
      {{"projectId", "p"}, {"takeId", "bbbbbbbb-0000-4000-8000-00000000000b"}, {"trackId", "tr"}});
  Reply r = call("download_single_take", args);
  EXPECT_EQ(r.body, "Audio engine not initialized");
  EXPECT_EQ(
      probe_wav_info((recordings("p") / "bbbbbbbb-0000-4000-8000-00000000000b.wav").string(), 10)
          .sample_rate,
      48000u);
  EXPECT_FALSE(exists_in_recordings("bbbbbbbb-0000-4000-8000-00000000000b.opus"));
  EXPECT_TRUE(load_manifest("p").takes.empty());

  // A list that cannot be fetched fails the command.
  auto bad = args;
  // Nothing is expected to listen on this port, so the first request fails at the connection. The
  // error names the take list, which shows that the list is asked for before the download URL.
  bad["apiUrl"] = "http://127.0.0.1:1";
  EXPECT_THAT(call("download_single_take", bad).body, StartsWith("fetch takes list: "));
}

// Where a downloaded take plays and at what rate it is decoded come only from the server's record
// of it. A take list that fails, does not read or does not list the take fails the download
// (the page tries it again later) and stores nothing; once the list answers, the take is stored
// where and as the server says, in a session of a 48 kHz project.
TEST_F(DownloadSync, ASingleTakeIsStoredOnlyWithItsServerRecord) {
  const std::string id = "bbbbbbbb-0000-4000-8000-00000000000b";
  const std::string track = "cccccccc-0000-4000-8000-00000000000c";
  server().put_take("p", "other", id, 48000, opus_);  // not on the track asked for
  // The engine runs in a process of its own with the virtual audio host. Its user data folder lies
  // under this test's root, so load_manifest and recordings here see the files that process
  // writes.
  HostProcess h({{platform::kUserDataVariable, platform::path_to_utf8(root() / "xdg")},
                 {"SORVANE_AUDIO_HOST", "virtual"}});
  // The engine must be up before the first download, otherwise each command would end with the
  // missing engine error once its file is written.
  h.call_ok("init_audio_engine", {{"sampleRate", 48000}});
  const json args = server_args({{"projectId", "p"}, {"takeId", id}, {"trackId", track}});
  // The wanted take itself, with one required field removed. The list must then fail as a whole,
  // although the other record in it is complete.
  json incomplete = remote(id, "ready", 48000, track);
  incomplete.erase("recorded_at");
  const std::pair<std::optional<json>, std::string> refused[] = {
      {std::nullopt, "take " + id + " is not in the server's list of track " + track},
      {json{{"status", 500}}, "fetch takes list: 500 Internal Server Error"},
      {json{{"status", 200}, {"body", "{}"}}, "fetch takes list: "},
      {list_reply(json::array({incomplete, remote("x")})), "fetch takes list: "},
      {list_reply(json::array({remote("x")})), "take " + id + " is not in the server's list"},
  };
  for (const auto& [reply, text] : refused) {
    SCOPED_TRACE(reply ? reply->dump() : "the stand-in's own list");
    // Reset forgets the requests seen so far but keeps the takes given with put_take, so the proxy
    // is still there for the download that succeeds at the end.
    server().reset();
    if (reply) server().script("list", json::array({*reply}));
    const json r = h.call("download_single_take", args);
    // The default is true so that a reply without an ok field fails the check instead of passing
    // for a refusal.
    EXPECT_FALSE(r.value("ok", true));
    EXPECT_THAT(r.value("error", ""), StartsWith(text));
    EXPECT_TRUE(load_manifest("p").takes.empty());
    EXPECT_FALSE(exists_in_recordings(id + ".wav"));
  }
  // The wanted record stands second, so taking the first entry of the list instead of matching the
  // id would fail here.
  server().script(
      "list",
      json::array({list_reply(json::array({remote("x"), remote(id, "ready", 48000, track)}))}));
  const json got = h.call_ok("download_single_take", args);
  // 96000 frames at 48000 is two seconds into the project. Record and project have the same rate,
  // so the position is stored unchanged.
  EXPECT_EQ(got["start_frame"], 96000);
  EXPECT_EQ(got["sample_rate"], 48000);
  const auto takes = load_manifest("p").takes;
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0].start_frame, 96000u);
  EXPECT_EQ(takes[0].sample_rate, 48000u);
  EXPECT_EQ(probe_wav_info(takes[0].wav_path, 10).sample_rate, 48000u);
}

// A refused storage request, here a 403, gets one more attempt with a newly requested URL. Other
// failures end the command at once, and each error text tells at which step and on which attempt
// it happened.
TEST_F(DownloadSync, OpusDownloadIsRetriedOnceWithAFreshUrl) {
  server().put_take("p", "tr", "cccccccc-0000-4000-8000-00000000000c", 48000, opus_);
  const json args = server_args(
      {{"projectId", "p"}, {"takeId", "cccccccc-0000-4000-8000-00000000000c"}, {"trackId", "tr"}});

  // Scripted replies are used up in order, one for each request: the first storage request gets
  // the 403 and the second is served as usual.
  server().script("storage-get", json::array({{{"status", 403}}, {{"action", "pass"}}}));
  std::string log;
  Reply r = call_logged("download_single_take", args, log);
  EXPECT_EQ(r.body, "Audio engine not initialized");  // the download itself succeeded
  EXPECT_THAT(log,
              HasSubstr("[sync] Opus download returned 403 Forbidden, retrying with fresh URL\n"));
  // Two URL requests for two storage requests show that the retry asked for a new URL and did not
  // reuse the refused one.
  EXPECT_EQ(server().requests("download-url").size(), 2u);
  EXPECT_EQ(server().requests("storage-get").size(), 2u);

  server().reset();
  server().script("storage-get", json::array({{{"status", 403}}, {{"status", 403}}}));
  EXPECT_EQ(call("download_single_take", args).body,
            "Opus download failed after retry (403 Forbidden)");

  // A download that gets no reply is not retried (the client may resend once on a reused
  // connection, so both attempts close).
  server().reset();
  server().script("storage-get", json::array({{{"action", "close"}}, {{"action", "close"}}}));
  EXPECT_THAT(call("download_single_take", args).body, StartsWith("download Opus: "));
  // The reset above makes this count belong to the last call alone. One URL request means that the
  // closed connections did not lead to the retry with a fresh URL.
  EXPECT_EQ(server().requests("download-url").size(), 1u);

  // Bodies that break off, first and on the retry.
  const json cut = {{"action", "truncate"}, {"status", 200}, {"body", "OggS"}};
  // One broken body is scripted. A second attempt would get the real proxy and end in the missing
  // engine error, so this text also shows that a broken body is not retried.
  server().script("storage-get", json::array({cut}));
  EXPECT_THAT(call("download_single_take", args).body, StartsWith("read Opus bytes: "));
  // The 403 leads into the retry, and the body of that second attempt breaks off, hence the other
  // error text.
  server().script("storage-get", json::array({{{"status", 403}}, cut}));
  EXPECT_THAT(call("download_single_take", args).body, StartsWith("read Opus bytes (retry): "));
  EXPECT_FALSE(exists_in_recordings("cccccccc-0000-4000-8000-00000000000c.opus"));

  // The recordings folder cannot be made: a file stands in its place.
  fs::remove_all(recordings("p"));
  write_file(recordings("p"), "not a folder");
  EXPECT_THAT(call("download_single_take", args).body, StartsWith("create recordings dir: "));
}

// Each bad record fails at a step of its own, namely the sample rate, the take id or the decode,
// and the sync still answers ok. The good take comes last, so it is reached only if the sync goes
// on after each failure.
TEST_F(DownloadSync, BadRecordsFailTheirTakeAndTheSyncGoesOn) {
  server().put_take("p", "tr", "00000000-0000-4000-8000-00000000900d", 48000, opus_);
  server().script("list", json::array({list_reply(json::array(
                              {remote("00000000-0000-4000-8000-000000000000", "ready", 0),
                               remote("00000000-0000-4000-8000-00000000000e", "ready", -44100),
                               remote("00000000-0000-4000-8000-0000000000ff", "ready", 2147483647),
                               remote("a/b"), remote("00000000-0000-4000-8000-00000000000f"),
                               remote("00000000-0000-4000-8000-00000000900d")}))}));
  server().script(
      "download-url",
      json::array({{{"status", 200},
                    {"body", json{{"download_url", server().url() + "/storage/x"}}.dump()}}}));
  server().script("storage-get", json::array({{{"status", 200}, {"body", "not an ogg stream"}}}));
  std::string log;
  Reply r = call_logged("sync_project_takes", sync_args({"tr"}), log);
  ASSERT_TRUE(r.ok) << r.body;
  auto res = json::parse(r.body);
  EXPECT_EQ(res["total_remote"], 6);
  EXPECT_EQ(res["downloaded"], 1);
  EXPECT_EQ(res["synced_takes"].at(0)["take_id"], "00000000-0000-4000-8000-00000000900d");
  EXPECT_THAT(log, HasSubstr("[sync] failed to download take 00000000-0000-4000-8000-000000000000: "
                             "take 00000000-0000-4000-8000-000000000000 has an unsupported "
                             "sample rate: 0\n"));
  EXPECT_THAT(log, HasSubstr("[sync] failed to download take 00000000-0000-4000-8000-00000000000e: "
                             "take 00000000-0000-4000-8000-00000000000e has an unsupported "
                             "sample rate: -44100\n"));
  EXPECT_THAT(log, HasSubstr("[sync] failed to download take 00000000-0000-4000-8000-0000000000ff: "
                             "take 00000000-0000-4000-8000-0000000000ff has an unsupported"));
  EXPECT_THAT(log, HasSubstr("[sync] failed to download take a/b: invalid take id: a/b\n"));
  EXPECT_THAT(log, HasSubstr("[sync] failed to download take 00000000-0000-4000-8000-00000000000f: "
                             "Opus decode failed: "));
  // Only the two takes that passed the record checks asked for a URL.
  EXPECT_EQ(server().requests("download-url").size(), 2u);
  // The decode failure leaves no proxy, and whatever the decoder wrote stays unlisted.
  EXPECT_FALSE(exists_in_recordings("00000000-0000-4000-8000-00000000000f.opus"));
  auto manifest = load_manifest("p");
  ASSERT_EQ(manifest.takes.size(), 1u);
  EXPECT_EQ(manifest.takes[0].take_id, "00000000-0000-4000-8000-00000000900d");
}

TEST_F(DownloadSync, AFullRecordingsFolderLeavesNoPartOrTakeFileAndTheNextSyncGetsIt) {
  // The small file system is mounted over the project's recordings folder, so the command meets a
  // really full disk. Where it cannot be mounted the test is skipped with the reason.
  SmallTmpfs small(recordings("p"), 256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  const std::string id = "aaaaaaaa-0000-4000-8000-00000000000a";
  server().put_take("p", "tr", id, 48000, opus_);
  // Room for the proxy, not for the take decoded from it.
  small.fill();
  const fs::path filler = recordings("p") / "filler";
  // Cutting the filler back by 32 KiB leaves a known small gap. The download must get through it
  // so that the failure falls in the decode, as the log line below requires.
  fs::resize_file(filler, fs::file_size(filler) - 32 * 1024);
  std::string log;
  Reply r = call_logged("sync_project_takes", sync_args({"tr"}), log);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["downloaded"], 0);
  EXPECT_THAT(log, HasSubstr("[sync] failed to download take " + id + ": Opus decode failed: "));
  EXPECT_THAT(log, HasSubstr("No space left on device"));
  // Only the filler may be left: no proxy, no hidden part file and no WAV. A leftover would take
  // up room on a disk that is already full.
  for (const auto& e : fs::directory_iterator(recordings("p")))
    EXPECT_EQ(e.path(), filler) << "left behind: " << e.path();
  EXPECT_TRUE(load_manifest("p").takes.empty());

  small.unfill();
  // The failed take did not enter the manifest, so this sync sees it as missing and fetches it
  // from the start.
  r = call_logged("sync_project_takes", sync_args({"tr"}), log);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["downloaded"], 1);
  EXPECT_EQ(probe_wav_info((recordings("p") / (id + ".wav")).string(), 10).sample_rate, 48000u);
  EXPECT_FALSE(exists_in_recordings("." + id + ".wav.part"));
}

// Covers a process that dies between decoding and giving the WAV its final name. Because the
// decode goes to a hidden part file, a file named after the take is never a half-written one at
// that point.
TEST_F(DownloadSync, AHostKilledBeforeItsDecodedTakeIsInPlaceLeavesNoTakeFile) {
  const std::string id = "bbbbbbbb-0000-4000-8000-00000000000b";
  server().put_take("p", "tr", id, 48000, opus_);
  {
    // The crash variable makes the host kill itself at the named step. The inner block ends the
    // host's life before this process works on the same folder.
    HostProcess h({{platform::kUserDataVariable, platform::path_to_utf8(root() / "xdg")},
                   {"SORVANE_AUDIO_HOST", "virtual"},
                   {"SORVANE_CRASH_AT", "download:decoded"}});
    // Sent without waiting for a reply, since the host dies before it can give one. The exit by
    // the kill signal shows that the crash step was reached.
    h.send("download_single_take",
           server_args({{"projectId", "p"}, {"takeId", id}, {"trackId", "tr"}}));
    EXPECT_EQ(h.wait_exit(), kKillSignal);
  }
  // The whole decoded take was there, under its hidden name only.
  EXPECT_TRUE(exists_in_recordings("." + id + ".wav.part"));
  EXPECT_FALSE(exists_in_recordings(id + ".wav"));
  EXPECT_FALSE(exists_in_recordings(id + ".opus"));
  std::string log;
  // The part file of the dead host does not stop the next sync, which writes the take anew and
  // leaves no part file behind.
  Reply r = call_logged("sync_project_takes", sync_args({"tr"}), log);
  ASSERT_TRUE(r.ok) << r.body << log;
  EXPECT_EQ(json::parse(r.body)["downloaded"], 1);
  EXPECT_EQ(probe_wav_info((recordings("p") / (id + ".wav")).string(), 10).sample_rate, 48000u);
  EXPECT_FALSE(exists_in_recordings("." + id + ".wav.part"));
}

// Three tracks whose replies differ: a mixed list, a 500 and a list for another track. The
// expected counts follow from the rules noted at each check below.
TEST_F(DownloadSync, SyncCounts) {
  // Seven distinct local ids over three tracks (one of them twice).
  std::vector<LocalTake> locals;
  // Spreads the ids by remainder: L0, L3 and L6 on t0, L1 and L4 on t1, L2 and L5 on t2. The
  // manifest belongs to the whole project, so none of them needs to be on a track that is synced.
  for (int i = 0; i < 7; ++i)
    locals.push_back(local("L" + std::to_string(i), "t" + std::to_string(i % 3)));
  // The same id again. The upsert replaces by id and does not append, so eight entries passed in
  // leave seven in the manifest.
  locals.push_back(local("L0", "t0"));
  upsert_local_takes("p", locals);
  ASSERT_EQ(load_manifest("p").takes.size(), 7u);

  server().put_take("p", "tr", "00000000-0000-4000-8000-000000000e00", 48000, opus_);
  // One reply for each track in the order asked: seven records for tr, the 500 for bad and one
  // record for tr2. The statuses Ready and "ready " with a space test that the status must match
  // exactly.
  server().script(
      "list",
      json::array({list_reply(json::array(
                       {remote("L1"), remote("L4", "proxy_ready"),
                        remote("00000000-0000-4000-8000-000000000e00"), remote("p1", "pending"),
                        remote("p2", "Ready"), remote("p3", "ready "),
                        remote("00000000-0000-4000-8000-000000000e00", "proxy_ready")})),
                   {{"status", 500}},
                   list_reply(json::array(
                       {remote("00000000-0000-4000-8000-000000000e00", "ready", 48000, "tr2")}))}));
  std::string log;
  Reply r = call_logged("sync_project_takes", sync_args({"tr", "bad", "tr2"}), log);
  ASSERT_TRUE(r.ok) << r.body;
  auto res = json::parse(r.body);
  // Counts the listed records whatever their status, repeats included: 7 for tr, none for the
  // failed track and 1 for tr2.
  EXPECT_EQ(res["total_remote"], 8);
  // This is the size of the manifest at the start, not the number of listed takes found there,
  // which would be 2 (L1 and L4).
  EXPECT_EQ(res["already_local"], 7);
  // The same id is listed three times and downloaded three times. What is local is settled from
  // the manifest before the sync, so a take fetched a moment ago does not count as local yet.
  EXPECT_EQ(res["downloaded"], 3);
  ASSERT_EQ(res["synced_takes"].size(), 3u);
  EXPECT_EQ(res["synced_takes"][2]["track_id"], "tr2");  // the record's own track
  EXPECT_EQ(res["synced_takes"][0]["start_frame"], 96000);
  EXPECT_THAT(log, HasSubstr("[sync] take L1 already local, skipping\n"));
  EXPECT_THAT(log, HasSubstr("[sync] take L4 already local, skipping\n"));
  EXPECT_THAT(log, HasSubstr("[sync] skipping take p1 (status=pending)\n"));
  EXPECT_THAT(log, HasSubstr("[sync] skipping take p2 (status=Ready)\n"));
  EXPECT_THAT(log, HasSubstr("[sync] skipping take p3 (status=ready )\n"));
  EXPECT_THAT(log,
              HasSubstr("[sync] failed to list takes for track bad: 500 Internal Server Error\n"));
  auto manifest = load_manifest("p");
  // Seven entries from before plus one. The three downloads of one id fall together when they are
  // written to the manifest.
  EXPECT_EQ(manifest.takes.size(), 8u);  // one entry for "00000000-0000-4000-8000-000000000e00"
  EXPECT_EQ(std::count_if(manifest.takes.begin(), manifest.takes.end(),
                          [](const LocalTake& t) {
                            return t.take_id == "00000000-0000-4000-8000-000000000e00";
                          }),
            1);

  // No tracks: no request, the counts of the manifest, nothing written.
  server().reset();
  // Taken after the first sync has written the manifest, so an equal time afterwards means that
  // the empty sync left the file alone.
  const auto before = fs::last_write_time(manifest_path("p"));
  r = call("sync_project_takes", sync_args(json::array()));
  res = json::parse(r.body);
  EXPECT_EQ(
      res, json::parse(R"({"synced_takes":[],"total_remote":0,"downloaded":0,"already_local":8})"));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(fs::last_write_time(manifest_path("p")), before);
  // A project without a manifest counts nothing local and creates none.
  r = call("sync_project_takes",
           server_args({{"projectId", "fresh"}, {"trackIds", json::array()}}));
  EXPECT_EQ(json::parse(r.body)["already_local"], 0);
  EXPECT_FALSE(fs::exists(manifest_path("fresh")));
}

// A track that answers with an error status is logged and passed over, as the counts test shows. A
// track that gives no answer at all, or a list that cannot be read, ends the sync with an error.
TEST_F(DownloadSync, ALaterTrackThatCannotBeListedFailsTheWholeSync) {
  server().put_take("p", "tr", "00000000-0000-4000-8000-000000000001", 48000, opus_);
  // The first track is served as usual. Two closes are scripted for the second, because the client
  // may resend once on a reused connection and would otherwise get a real answer.
  server().script(
      "list", json::array({{{"action", "pass"}}, {{"action", "close"}}, {{"action", "close"}}}));
  Reply r = call("sync_project_takes", sync_args({"tr", "tr2"}));
  EXPECT_THAT(r.body, StartsWith("fetch takes: "));
  // The first track's file is already decoded when the second track fails, but the manifest is
  // written after the last track. The WAV therefore stays on disk unlisted.
  EXPECT_TRUE(exists_in_recordings("00000000-0000-4000-8000-000000000001.wav"));
  EXPECT_TRUE(load_manifest("p").takes.empty());

  // The reply is a 200, so this is not the status case that is passed over. The error names the
  // first field found missing.
  server().script("list", json::array({{{"status", 200}, {"body", R"([{"id":"x"}])"}}}));
  EXPECT_EQ(call("sync_project_takes", sync_args({"tr"})).body,
            "parse takes: missing field `track_id`");
}

}  // namespace
}  // namespace sorvane::test
