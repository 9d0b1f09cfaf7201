/*
 * Turns the bridge's records into JSON by appending to a caller's writer, with one overload of
 * write per record type. A record that holds others opens an array and calls the element's
 * overload for each entry, so an object has the same shape nested or on its own. Key order is the
 * order of the calls here. Records with entries in common get them from helpers that leave the
 * braces to the caller.
 */
#include "bridge/records.hpp"

#include "util/sat_cast.hpp"

namespace sorvane {

void write(json::Writer& w, const TrackMeter& r) {
  w.begin_object()
      .field("track_id", r.track_id.to_string())
      .field("peak_l", r.peak_l)
      .field("peak_r", r.peak_r)
      .end_object();
}

void write(json::Writer& w, const TransportPosition& r) {
  w.begin_object().field("position_frames", r.position_frames).field("playing", r.playing);
  // With no meters the key is still written, with an empty array.
  w.key("track_meters").begin_array();
  for (const auto& m : r.track_meters) write(w, m);
  w.end_array();
  w.field("rec_peaks", r.rec_peaks).end_object();
}

void write(json::Writer& w, const TransportStatus& r) {
  w.begin_object()
      .field("playing", r.playing)
      .field("position_frames", r.position_frames)
      .end_object();
}

void write(json::Writer& w, const LatencyInfo& r) {
  w.begin_object()
      .field("compensation_frames", r.compensation_frames)
      .field("compensation_ms", r.compensation_ms)
      .end_object();
}

void write(json::Writer& w, const AudioFileInfo& r) {
  w.begin_object()
      .field("sample_rate", r.sample_rate)
      .field("channels", r.channels)
      .field("duration_frames", r.duration_frames)
      .end_object();
}

namespace {
// The waveform and length entries that a loaded file and an imported take share, in their order.
template <class R>
void write_audio_entries(json::Writer& w, const R& r) {
  // No braces are written here, so a caller can put its own keys before and after these within one
  // object, as the imported take does with take_id and wav_path.
  w.field("peaks", r.peaks)
      .field("peaks_l", r.peaks_l)
      .field("peaks_r", r.peaks_r)
      .field("duration_ms", r.duration_ms)
      .field("duration_frames", r.duration_frames)
      .field("sample_rate", r.sample_rate)
      .field("channels", r.channels);
}
}  // namespace

void write(json::Writer& w, const LoadedAudio& r) {
  w.begin_object();
  write_audio_entries(w, r);
  w.end_object();
}

void write(json::Writer& w, const ImportedTake& r) {
  w.begin_object().field("take_id", r.take_id);
  write_audio_entries(w, r);
  w.field("wav_path", r.wav_path).end_object();
}

void write(json::Writer& w, const RecordingStarted& r) {
  w.begin_object().field("take_id", r.take_id).field("track_id", r.track_id).end_object();
}

namespace {
// The entries of one recorded pass, in their order; the summary writes them before its "takes".
void write_pass_entries(json::Writer& w, const RecordedPass& r) {
  w.field("take_id", r.take_id)
      .field("track_id", r.track_id)
      .field("duration_frames", r.duration_frames)
      .field("start_frame", r.start_frame)
      .field("wav_path", r.wav_path)
      .field("channels", r.channels);
}
}  // namespace

void write(json::Writer& w, const RecordedPass& r) {
  w.begin_object();
  write_pass_entries(w, r);
  w.end_object();
}

void write(json::Writer& w, const RecordingSummary& r) {
  w.begin_object();
  // The summary derives from RecordedPass and binds to the helper as its base, so the keys for the
  // whole recording match those of each entry in takes.
  write_pass_entries(w, r);
  w.key("takes").begin_array();
  for (const auto& p : r.takes) write(w, p);
  w.end_array();
  // Only a take that lost input says so: an ordinary stop answers exactly as it always has.
  if (r.lost_frames > 0) w.field("lost_frames", r.lost_frames);
  w.end_object();
}

void write(json::Writer& w, const AudioDeviceInfo& r) {
  w.begin_object()
      .field("id", r.id)
      .field("name", r.name)
      .field("is_default", r.is_default)
      .field("channel_count", r.channel_count)
      .end_object();
}

void write(json::Writer& w, const AudioDeviceList& r) {
  w.begin_object().key("inputs").begin_array();
  for (const auto& d : r.inputs) write(w, d);
  w.end_array().key("outputs").begin_array();
  for (const auto& d : r.outputs) write(w, d);
  w.end_array().end_object();
}

std::uint64_t duration_ms(std::uint64_t frames, std::uint32_t sample_rate) {
  // A zero rate would make the division below infinite or NaN, so it is answered first.
  if (sample_rate == 0) return 0;
  // Working in double keeps frames * 1000 from wrapping around in 64 bits. For example, 1000
  // frames at 44100 give about 22.68, cut to 22.
  return sat_cast<std::uint64_t>(static_cast<double>(frames) / static_cast<double>(sample_rate) *
                                 1000.0);
}

}  // namespace sorvane
