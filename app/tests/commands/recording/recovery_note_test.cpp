// Recording notes that point outside their own take, are huge, or belong to another project.
#include <gtest/gtest.h>

#include "recovery_fixture.hpp"

namespace sorvane::test {
namespace {

// Each case bends a note its own way, then all the notes are left in one recordings folder and a
// single reopen goes through them together. Nothing may be recovered: the bytes of the three
// bystander files, the manifest's first take and the notes themselves must come out unchanged.
TEST_F(RecoveryTest, ACraftedNoteReachesNothingOutsideItsOwnTake) {
  const ProjectManifest before = load_manifest("proj");
  const LocalTake& first = before.takes[0];
  // A downloaded take at the top of the recordings folder.
  const std::string downloaded = Uuid::new_v4().to_string();
  // The name is the take id plus ".wav" at the top of the folder, the same form as a stopped take
  // waiting for its save, so a note can point at this file by id alone.
  write_test_wav(rec_dir() / (downloaded + ".wav"), 2400);
  {
    LocalTake d;
    d.take_id = downloaded;
    d.track_id = Uuid::new_v4().to_string();
    d.wav_path = (rec_dir() / (downloaded + ".wav")).string();
    d.sample_rate = kRate;
    upsert_local_take("proj", d);
  }
  const fs::path outside = root() / "outside.wav";
  write_test_wav(outside, 4800);
  // Contents are read before any case runs, since a write through a hard or symbolic link would
  // change them without changing the path.
  const std::string outside_bytes = read_file(outside);
  const std::string first_bytes = read_file(first.wav_path);
  const std::string downloaded_bytes = read_file(rec_dir() / (downloaded + ".wav"));

  // craft gets the note before it is written and may change any field, the take id included; it
  // also puts down whatever files its case needs.
  struct Case {
    const char* what;
    std::function<void(RecordingNote&)> craft;
  };
  // The cases about a destination write no take file themselves, yet the place they name already
  // exists, which is also how things look after a save killed just past its move.
  std::vector<Case> cases = {
      {"destination outside the tree", [&](RecordingNote& n) { n.filed_path = outside.string(); }},
      {"a batch's list of moves names a destination outside the tree",
       [&](RecordingNote& n) {
         // Here the destination comes from a separate list under an id of its own, and the note's
         // filed_path is left alone.
         write_take_moves(rec_dir() / (Uuid::new_v4().to_string() + kTakeMovesExtension),
                          {{n.take_id, outside.string()}});
       }},
      {"destination through the parent folder",
       [&](RecordingNote& n) { n.filed_path = (rec_dir() / ".." / "outside.wav").string(); }},
      {"destination is another take's file",
       [&](RecordingNote& n) { n.filed_path = first.wav_path; }},
      {"a pass names a downloaded take",
       [&](RecordingNote& n) {
         n.stage = RecordingNote::Stage::Split;
         // One second of audio over a loop of a fifth of a second makes five passes, and the loop
         // is above the 100 ms under which a recording is not cut. The listed pass id is that of a
         // take already in the manifest.
         n.passes = {downloaded};
         n.loop_enabled = true;
         n.loop_start = 0;
         n.loop_end = kRate / 5;
         n.frames = kRate;
         write_test_wav(rec_dir() / (n.take_id + ".wav"), kRate);
       }},
      {"take file is a hard link to a file outside",
       [&](RecordingNote& n) {
         n.stage = RecordingNote::Stage::Capture;
         write_test_wav(rec_dir() / (n.take_id + ".capture.wav"), 4800, 1, kRate, 32,
                        WavSampleFormat::Float);
         // Both names now share one file, so writing the finished take in place under its own name
         // would overwrite outside.wav.
         fs::create_hard_link(outside, rec_dir() / (n.take_id + ".wav"));
       }},
      {"a pass file is a hard link to a file outside",
       [&](RecordingNote& n) {
         n.stage = RecordingNote::Stage::Split;
         n.passes = {Uuid::new_v4().to_string()};
         n.loop_enabled = true;
         n.loop_start = 0;
         n.loop_end = kRate / 5;
         n.frames = kRate;
         write_test_wav(rec_dir() / (n.take_id + ".wav"), kRate);
         fs::create_hard_link(outside, rec_dir() / (n.passes[0] + ".wav"));
       }},
      {"the note is the downloaded take's", [&](RecordingNote& n) {
         n.stage = RecordingNote::Stage::Capture;
         // Replacing the id also moves the note and the capture to the downloaded take's names.
         n.take_id = downloaded;
         write_test_wav(rec_dir() / (downloaded + ".capture.wav"), 4800, 1, kRate, 32,
                        WavSampleFormat::Float);
       }}};
  // Symbolic links, where this system lets the test make them (Windows asks for a right).
  if (make_symlink(outside, root() / "probe.link")) {
    cases.push_back({"its lock file is a link", [&](RecordingNote& n) {
                       write_test_wav(rec_dir() / (n.take_id + ".wav"), 4800);
                       ASSERT_TRUE(
                           make_symlink(outside, rec_dir() / (n.take_id + ".recording.lock")));
                     }});
    cases.push_back({"take file is a link out", [&](RecordingNote& n) {
                       ASSERT_TRUE(make_symlink(outside, rec_dir() / (n.take_id + ".wav")));
                     }});
  } else {
    std::cerr << "symbolic links cannot be made here: the two cases of links are left out\n";
  }
  std::vector<fs::path> notes;
  for (const Case& c : cases) {
    RecordingNote n = take_stage_note(track_, 4800);
    c.craft(n);
    // The path is taken after craft because a case may have replaced take_id. Notes are pushed in
    // case order, so notes[i] belongs to cases[i] below.
    notes.push_back(recording_note_path(rec_dir(), n.take_id));
    write_recording_note(notes.back(), n);
  }
  ::testing::internal::CaptureStderr();
  const json recovered = reopen()["recovered"];
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(recovered.empty()) << recovered.dump(1) << err;
  EXPECT_EQ(read_file(outside), outside_bytes);
  EXPECT_EQ(read_file(first.wav_path), first_bytes);
  EXPECT_EQ(read_file(rec_dir() / (downloaded + ".wav")), downloaded_bytes);
  const ProjectManifest after = load_manifest("proj");
  // Two takes are the filed one and the downloaded one; a third would mean a note had been filed.
  ASSERT_EQ(after.takes.size(), 2u);
  EXPECT_EQ(after.takes[0], first);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(fs::exists(notes[i]));
    // Only the start of the log line is compared, as the reason after the path differs between
    // cases.
    EXPECT_NE(err.find(fmt::format("[recovery] leaving {}", notes[i].string())), std::string::npos)
        << err;
  }
}

// Both notes must survive the load, each with its own reason logged in full.
TEST_F(RecoveryTest, AHugeNoteOrOneOfAnotherProjectIsLoggedAndLeft) {
  fs::create_directories(rec_dir());
  const fs::path huge = rec_dir() / (Uuid::new_v4().to_string() + ".recording");
  {
    // 3 GiB, nearly all of it a hole: reading it whole would hold 3 GiB.
    std::FILE* f = platform::open_stream(huge, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("sorvane-recording-note 1\n", f);
    std::fclose(f);
    // The stream is closed first so the header line is on disk, then the file is extended with
    // zero bytes to 3 * 2^30 = 3,221,225,472. The ull suffix is needed because that value does not
    // fit a 32-bit int.
    fs::resize_file(huge, 3ull << 30);
  }
  RecordingNote other;
  other.take_id = Uuid::new_v4().to_string();
  other.project_id = "another";
  // Track and rate are the fixture's own, which leaves the project id as the mismatch the expected
  // message names.
  other.track_id = track_.to_string();
  other.sample_rate = kRate;
  const fs::path other_path = recording_note_path(rec_dir(), other.take_id);
  write_recording_note(other_path, other);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reopen()["recovered"].empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("[recovery] leaving {} as it is: not a readable recording note",
                                 huge.string())),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(fmt::format("[recovery] leaving {} as it is: the note belongs to project "
                                 "another",
                                 other_path.string())),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::exists(huge));
  EXPECT_TRUE(fs::exists(other_path));
}

}  // namespace
}  // namespace sorvane::test
