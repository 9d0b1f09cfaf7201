#pragma once
// The result records of the command bridge and the "transport-position" payload. Each writer
// appends one compact object with snake_case keys in the listed order, every key present; f32 as
// f32 (0.1f is 0.1), non-finite floats as null. Track meters and device entries are the engine's
// own types; a meter's track id is written as hyphenated lower-case text.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/device_backend.hpp"  // AudioDeviceInfo
#include "engine/engine_state.hpp"    // TrackMeter
#include "json/writer.hpp"

namespace sorvane {

// Payload of "transport-position".
struct TransportPosition {
  std::uint64_t position_frames = 0;
  bool playing = false;
  std::vector<TrackMeter> track_meters;
  std::vector<float> rec_peaks;
};

// Reply of get_transport_state (note: playing first).
struct TransportStatus {
  bool playing = false;
  std::uint64_t position_frames = 0;
};

struct LatencyInfo {
  std::uint64_t compensation_frames = 0;
  double compensation_ms = 0;
};

struct AudioFileInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t duration_frames = 0;
};

struct LoadedAudio {
  std::vector<float> peaks;
  std::vector<float> peaks_l;
  std::vector<float> peaks_r;
  std::uint64_t duration_ms = 0;
  std::uint64_t duration_frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

struct ImportedTake {
  std::string take_id;
  std::vector<float> peaks;
  std::vector<float> peaks_l;
  std::vector<float> peaks_r;
  std::uint64_t duration_ms = 0;
  std::uint64_t duration_frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::string wav_path;
};

struct RecordingStarted {
  std::string take_id;
  std::string track_id;
};

struct RecordedPass {
  std::string take_id;
  std::string track_id;
  std::uint64_t duration_frames = 0;
  std::uint64_t start_frame = 0;
  std::string wav_path;
  std::uint16_t channels = 0;
};

// The whole recording as one pass, plus the loop passes cut from it (empty without a loop).
struct RecordingSummary : RecordedPass {
  std::vector<RecordedPass> takes;
  // Frames of input lost to a disk that held the capture: silence in the take in their place.
  std::uint64_t lost_frames = 0;
};

struct AudioDeviceList {
  std::vector<AudioDeviceInfo> inputs;
  std::vector<AudioDeviceInfo> outputs;
};

void write(json::Writer& w, const TrackMeter& r);
void write(json::Writer& w, const TransportPosition& r);
void write(json::Writer& w, const TransportStatus& r);
void write(json::Writer& w, const LatencyInfo& r);
void write(json::Writer& w, const AudioFileInfo& r);
void write(json::Writer& w, const LoadedAudio& r);
void write(json::Writer& w, const ImportedTake& r);
void write(json::Writer& w, const RecordingStarted& r);
void write(json::Writer& w, const RecordedPass& r);
void write(json::Writer& w, const RecordingSummary& r);
void write(json::Writer& w, const AudioDeviceInfo& r);
void write(json::Writer& w, const AudioDeviceList& r);

// Compact text of any record above.
template <class Record>
std::string to_json(const Record& r) {
  json::Writer w;
  write(w, r);
  return std::move(w).str();
}

// duration_ms of a take: frames / rate * 1000 in f64, truncated toward zero (saturating); 0 when
// the rate is 0.
std::uint64_t duration_ms(std::uint64_t frames, std::uint32_t sample_rate);

}  // namespace sorvane
