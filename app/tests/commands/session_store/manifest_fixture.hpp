/*
 * Supplies a filled-in manifest and a place to save it. The sample manifest is built from sample
 * takes, and the fixture saves and loads it under the id "proj", so the two paths it returns are
 * the files those calls work on. A test can therefore damage or delete either file between a save
 * and a load.
 */
#pragma once
// The fixture of the manifest tests: a sample manifest of two takes, and the project's manifest
// and backup files.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/project_store.hpp"
#include "json/strict_reader.hpp"
#include "store_fixture.hpp"
#include "util/store_fs.hpp"

namespace sorvane::test {

using nlohmann::json;

inline LocalTake sample_take(std::string id, std::string track = "t1") {
  LocalTake t;
  t.take_id = std::move(id);
  t.track_id = std::move(track);
  // Reads t.take_id because id has already been moved from.
  t.wav_path = "/rec/" + t.take_id + ".wav";
  t.start_frame = 96000;
  // 48000 frames at 48000 per second last 1000 ms, so the length fields agree.
  t.duration_frames = 48000;
  t.duration_ms = 1000;
  t.sample_rate = 48000;
  t.peaks = {0.5f, 1.0f, 0.25f};
  t.peaks_l = {0.5f};
  t.peaks_r = {};
  t.channels = 2;
  return t;
}

inline ProjectManifest sample_manifest() {
  ProjectManifest m;
  m.project_name = "My Song";
  m.project_dir = "/music/My-Song";
  m.bpm = 96;
  m.time_sig = "6/4";
  m.sample_rate = 48000;
  m.takes = {sample_take("a"), sample_take("b", "t2")};
  m.view_state.position_frames = 4800;
  m.view_state.master_volume = 2.5;
  m.view_state.muted_tracks = {{"t1", true}};
  // Channel 65535 is the top of the accepted range; the reader refuses 65536.
  m.view_state.track_input_assignment = {{"t1", InputAssignment::stereo(0, 1)},
                                         {"t2", InputAssignment::mono(65535)}};
  m.view_state.mixer_height = 240.5;
  m.pending_take_downloads = {{"p", "t3"}};
  return m;
}

class ManifestTest : public StoreTest {
 protected:
  fs::path manifest() const { return data_dir() / "proj.json"; }
  fs::path backup() const { return data_dir() / "proj.json.bak"; }
  void save(const ProjectManifest& m) { save_manifest("proj", m); }
  // Replaces err with only what this one load printed to stderr.
  ProjectManifest load_capturing(std::string& err) {
    ::testing::internal::CaptureStderr();
    ProjectManifest m = load_manifest("proj");
    err = ::testing::internal::GetCapturedStderr();
    return m;
  }
};

}  // namespace sorvane::test
