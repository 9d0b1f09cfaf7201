#include "engine/render.hpp"

#include "engine/mix_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorvane {

namespace {

// Tries a PoisonMutex; a poisoned one is released again and counts as busy.
bool try_lock_clean(PoisonMutex& m) noexcept {
  if (!m.try_lock()) return false;
  if (m.poisoned()) {
    m.unlock();
    return false;
  }
  return true;
}

void add_frame(float* buffer, std::uint16_t channels, std::size_t frame, float l,
               float r) noexcept {
  float* f = buffer + frame * channels;
  f[0] += l;
  if (channels > 1) f[1] += r;
}

// The plain per-frame loop for outputs that are not stereo: L and R onto the first two channels.
void mix_frames_generic(float* buffer, std::uint16_t channels, std::size_t i0, const float* src,
                        std::size_t n, std::uint16_t rc, const GainRamp& g,
                        PeakPair& peak) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = i0 + j;
    const float l = src[j * rc];
    const float r = rc > 1 ? src[j * rc + 1] : l;
    const float f = static_cast<float>(i) / g.frames;
    const float gl = l * (g.start_l + (g.target_l - g.start_l) * f);
    const float gr = r * (g.start_r + (g.target_r - g.start_r) * f);
    add_frame(buffer, channels, i, gl, gr);
    peak.l = std::max(peak.l, std::fabs(gl));
    peak.r = std::max(peak.r, std::fabs(gr));
  }
}

// Mixes ring frames (`rc` samples each, in the ring's one or two runs) onto the buffer from
// buffer frame i0 on. A frame the ring's wrap splits is put together first.
void mix_ring_frames(float* buffer, std::uint16_t channels, std::size_t i0,
                     const SpscConsumer::Runs& runs, std::uint16_t rc, const GainRamp& g,
                     PeakPair& peak) noexcept {
  auto mix = [&](std::size_t at, const float* src, std::size_t n) {
    if (n == 0) return;
    if (channels == 2) {
      mix_frames_stereo(buffer, at, src, n, rc, g, peak);
    } else {
      mix_frames_generic(buffer, channels, at, src, n, rc, g, peak);
    }
  };
  const std::size_t whole = runs.first_n / rc;
  mix(i0, runs.first, whole);
  std::size_t at = i0 + whole;
  const float* second = runs.second;
  std::size_t second_n = runs.second_n;
  const std::size_t part = runs.first_n - whole * rc;
  if (part > 0 && second_n >= rc - part) {
    float frame[2] = {0.0f, 0.0f};
    std::size_t k = 0;
    for (; k < part; ++k) frame[k] = runs.first[whole * rc + k];
    for (std::size_t m = 0; k < rc; ++k, ++m) frame[k] = second[m];
    mix(at, frame, 1);
    ++at;
    second += rc - part;
    second_n -= rc - part;
  }
  mix(at, second, second_n / rc);
}

// Monitored input frames available in the buffer, at most `frames`.
std::size_t monitor_frames(const MixState& mix, std::size_t frames) noexcept {
  const std::uint16_t ich = mix.input_channels;
  if (ich == 0) return 0;
  return std::min(frames, mix.monitor_buffer.size() / ich);
}

void monitor_frame(const MixState& mix, std::size_t k, float& l, float& r) noexcept {
  const std::uint16_t ich = mix.input_channels;
  l = mix.monitor_buffer[k * ich];
  r = ich >= 2 ? mix.monitor_buffer[k * ich + 1] : l;
}

std::uint64_t source_length(const TrackMix& t) noexcept {
  if (const auto* m = std::get_if<MemoryMixSource>(&t.source)) {
    if (m->channels == 0 || !m->samples) return 0;
    return m->samples->size() / m->channels;
  }
  return std::get<DiskMixSource>(t.source).length_frames;
}

void publish_meters(SharedMeters& meters, MixState& mix) noexcept {
  if (!try_lock_clean(meters.mutex)) return;
  std::swap(meters.state.tracks, mix.meter_scratch);
  meters.mutex.unlock();
}

// The render_* steps return false when the buffer stayed silent because the mix was busy.
bool render_stopped(OutputBinding& b, float* buffer, std::size_t frames,
                    bool monitor_active) noexcept {
  if (!monitor_active) {
    if (try_lock_clean(b.meters->mutex)) {
      for (auto& m : b.meters->state.tracks) m.peak_l = m.peak_r = 0.0f;
      b.meters->mutex.unlock();
    }
    return true;
  }
  if (!try_lock_clean(b.mix->mutex)) return false;
  MixState& mix = b.mix->state;
  mix.monitor_feed.drain_into(mix.monitor_buffer,
                              monitor_backlog_samples(frames, mix.input_channels));
  const std::size_t m = monitor_frames(mix, frames);
  float peak_l = 0.0f, peak_r = 0.0f;
  for (std::size_t k = 0; k < m; ++k) {
    float l, r;
    monitor_frame(mix, k, l, r);
    add_frame(buffer, b.channels, k, l, r);
    peak_l = std::max(peak_l, std::fabs(l));
    peak_r = std::max(peak_r, std::fabs(r));
  }
  mix.monitor_buffer.consume(m * mix.input_channels);
  mix.meter_scratch.clear();
  for (const auto& t : mix.tracks) {
    mix.meter_scratch.push_back(t.monitor ? TrackMeter{t.track_id, peak_l, peak_r}
                                          : TrackMeter{t.track_id, 0.0f, 0.0f});
  }
  publish_meters(*b.meters, mix);
  b.mix->mutex.unlock();
  return true;
}

bool render_count_in(OutputBinding& b, float* buffer, std::size_t frames, std::uint64_t remaining,
                     bool punch_valid) noexcept {
  if (!try_lock_clean(b.mix->mutex)) return false;
  MixState& mix = b.mix->state;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, frames));
  const std::uint64_t length = mix.click.count_in_length();
  // Settings changed under a pending count-in can make the length shorter than what remains;
  // the clicks then start again from the count-in's beginning.
  const std::uint64_t elapsed = length > remaining ? length - remaining : 0;
  mix.click.render_count_in(buffer, n, b.channels, elapsed);
  std::uint64_t expected = remaining;
  // A count-in armed by a command meanwhile wins over this buffer's count-down.
  if (b.transport->count_in_remaining.compare_exchange_strong(expected, remaining - n) &&
      remaining <= frames && !punch_valid) {
    mix.capture_lead->store(frames);  // playback starts with the next buffer
    mix.capture->store(true);
  }
  b.mix->mutex.unlock();
  return true;
}

}  // namespace

TrackWindow track_window(std::uint64_t pos, std::size_t frames, std::uint64_t start_frame,
                         std::uint64_t length_frames) noexcept {
  TrackWindow w;
  std::size_t avail;  // buffer frames at or after the track's start
  if (pos >= start_frame) {
    w.off = pos - start_frame;
    w.first = 0;
    avail = frames;
  } else {
    const std::uint64_t gap = start_frame - pos;
    if (gap >= frames) return w;
    w.first = static_cast<std::size_t>(gap);
    avail = frames - w.first;
  }
  if (length_frames > w.off) {
    w.count = static_cast<std::size_t>(std::min<std::uint64_t>(length_frames - w.off, avail));
  }
  return w;
}

DiskPlan plan_disk_samples(DiskMixSource& d, std::uint64_t pos, std::size_t frames,
                           std::uint64_t start_frame) noexcept {
  DiskPlan p;
  DiskTrackCells& cells = *d.cells;
  if (cells.flush_pending()) {
    const std::uint32_t raised = cells.flush_raised.load(std::memory_order_acquire);
    d.consumer.clear();
    d.head_frame = cells.flushed_frame.load(std::memory_order_acquire);
    cells.flush_taken.store(raised, std::memory_order_release);
    return p;
  }
  if (cells.seek_pending()) return p;
  const TrackWindow w = track_window(pos, frames, start_frame, d.length_frames);
  const std::uint16_t rc = d.ring_channels;
  if (rc == 0) return p;
  // Drop what lies behind the window (buffers the track missed), as far as the ring has it.
  if (d.head_frame < w.off) {
    const std::uint64_t behind = w.off - d.head_frame;
    const std::uint64_t have = d.consumer.size() / rc;
    const std::uint64_t drop = std::min(behind, have);
    d.consumer.discard(static_cast<std::size_t>(drop * rc));
    d.head_frame += drop;
  }
  if (w.count == 0) return p;
  p.first = w.first;
  if (d.head_frame < w.off) return p;  // still behind: the ring has not caught up yet
  p.lead = static_cast<std::size_t>(std::min<std::uint64_t>(d.head_frame - w.off, w.count));
  const std::uint64_t want = w.count - p.lead;
  const std::uint64_t have = d.consumer.size() / rc;
  p.take = static_cast<std::size_t>(std::min(want, have));
  return p;
}

void finish_disk_samples(DiskMixSource& d, const DiskPlan& p) noexcept {
  if (p.take == 0) return;
  d.consumer.discard(p.take * d.ring_channels);
  d.head_frame += p.take;
}

bool disk_tracks_ready(MixState& mix, std::uint64_t pos, std::size_t frames) noexcept {
  for (TrackMix& t : mix.tracks) {
    auto* d = std::get_if<DiskMixSource>(&t.source);
    if (!d) continue;
    if (d->cells->flush_pending()) plan_disk_samples(*d, pos, 0, t.start_frame);
    if (d->cells->seek_pending() || d->cells->flush_pending()) return false;
    if (d->ring_channels == 0) continue;
    // The ring holds file frames from head_frame on; the window needs them up to its end.
    const TrackWindow w = track_window(pos, frames, t.start_frame, d->length_frames);
    const std::uint64_t end = w.off + w.count;
    if (w.count == 0 || d->head_frame >= end) continue;
    if (d->consumer.size() / d->ring_channels < end - d->head_frame) return false;
  }
  return true;
}

namespace {

// render_output, and with `whole` render_output_whole: a period it cannot render whole is then
// declined before anything moves on.
bool render(OutputBinding& b, float* buffer, std::size_t samples, bool whole) noexcept {
  const std::uint16_t channels = b.channels;
  if (samples > 0) std::memset(buffer, 0, samples * sizeof(float));
  const std::size_t frames = channels ? samples / channels : 0;
  TransportState& tr = *b.transport;
  const bool playing = tr.playing.load();
  const bool monitor_active = tr.monitor_active.load();
  const std::uint64_t pos = tr.position.load();
  const bool recording = tr.recording.load();
  const bool loop_enabled = tr.loop_enabled.load();
  const std::uint64_t loop_start = tr.loop_start.load();
  const std::uint64_t loop_end = tr.loop_end.load();
  const std::uint64_t count_in = tr.count_in_remaining.load();
  const bool punch_enabled = tr.punch_enabled.load();
  const std::uint64_t punch_in = tr.punch_in.load();
  const std::uint64_t punch_out = tr.punch_out.load();

  if (!playing) return render_stopped(b, buffer, frames, monitor_active);
  if (count_in > 0) {
    return render_count_in(b, buffer, frames, count_in, punch_enabled && punch_in < punch_out);
  }

  const std::uint64_t end_pos = pos + frames;
  if (!try_lock_clean(b.mix->mutex)) {
    if (whole) return false;
    // The control side holds the mix: silence, but the transport keeps time. A position a command
    // stored meanwhile wins.
    std::uint64_t expected = pos;
    tr.position.compare_exchange_strong(expected, end_pos);
    return false;
  }
  MixState& mix = b.mix->state;
  // Asked under the lock the render holds: nothing can make the period short after the answer.
  if (whole && !disk_tracks_ready(mix, pos, frames)) {
    b.mix->mutex.unlock();
    return false;
  }
  mix.monitor_feed.drain_into(mix.monitor_buffer,
                              monitor_backlog_samples(frames, mix.input_channels));

  // Punch switching.
  if (punch_enabled && recording && punch_in < punch_out) {
    auto& capture = *mix.capture;
    if (pos < punch_in && punch_in <= end_pos && !capture.load()) {
      mix.capture_lead->store(punch_in - pos);
      capture.store(true);
    } else if (end_pos >= punch_out && capture.load()) {
      capture.store(false);
      tr.recording.store(false);
    }
  }

  const bool stream_only = tr.stream_only.load();
  bool solo_active = false;
  for (const auto& t : mix.tracks) solo_active = solo_active || t.solo;

  mix.meter_scratch.clear();
  const float frames_f = static_cast<float>(frames);
  std::uint64_t project_end = 0;
  for (auto& t : mix.tracks) {
    const std::uint64_t len = source_length(t);
    project_end = std::max(project_end, t.start_frame + len);
    const bool audible = !stream_only && !t.mute && !t.recording && (!solo_active || t.solo);
    DiskMixSource* disk = std::get_if<DiskMixSource>(&t.source);
    DiskPlan plan;
    if (disk) plan = plan_disk_samples(*disk, pos, frames, t.start_frame);
    // A switch that silences a track (mute, solo elsewhere, stream-only, recording) ramps its
    // gains down across this buffer like a fader would, and one that brings it back ramps up from
    // silence: the target of a silent track is 0 on both sides.
    const float tl = audible ? t.volume * (1.0f - std::max(t.pan, 0.0f)) : 0.0f;
    const float trr = audible ? t.volume * (1.0f + std::min(t.pan, 0.0f)) : 0.0f;
    float sl = tl, sr = trr;
    if (t.prev && t.prev->stored) {
      sl = t.prev->left;
      sr = t.prev->right;
    }
    if (!audible && sl == 0.0f && sr == 0.0f) {
      // Silent tracks are read like audible ones, so their streams stay aligned.
      if (disk) finish_disk_samples(*disk, plan);
      mix.meter_scratch.push_back({t.track_id, 0.0f, 0.0f});
      if (t.prev) *t.prev = PrevGain{0.0f, 0.0f, true};
      continue;
    }
    float peak_l = 0.0f, peak_r = 0.0f;
    if (disk) {
      if (plan.take > 0) {
        // Straight from the ring: frames the ring cannot give yet (before `lead`, after `take`)
        // would add silence and are skipped.
        const GainRamp g{sl, tl, sr, trr, frames_f, sl == tl && sr == trr};
        PeakPair peak;
        mix_ring_frames(buffer, channels, plan.first + plan.lead,
                        disk->consumer.peek(plan.take * disk->ring_channels), disk->ring_channels,
                        g, peak);
        peak_l = peak.l;
        peak_r = peak.r;
      }
      finish_disk_samples(*disk, plan);
    } else {
      const TrackWindow w = track_window(pos, frames, t.start_frame, len);
      const auto& m = std::get<MemoryMixSource>(t.source);
      const std::vector<float>* s = m.samples.get();
      const std::size_t ch = t.channels;
      for (std::size_t j = 0; s && ch && j < w.count; ++j) {
        const std::size_t i = w.first + j;
        const std::size_t idx = static_cast<std::size_t>(w.off + j) * ch;
        if (idx >= s->size()) break;
        const float l = (*s)[idx];
        const float r = ch >= 2 && idx + 1 < s->size() ? (*s)[idx + 1] : l;
        const float f = static_cast<float>(i) / frames_f;
        const float gl = l * (sl + (tl - sl) * f);
        const float gr = r * (sr + (trr - sr) * f);
        add_frame(buffer, channels, i, gl, gr);
        peak_l = std::max(peak_l, std::fabs(gl));
        peak_r = std::max(peak_r, std::fabs(gr));
      }
    }
    // A track fading out is not heard any more: its meter shows nothing.
    if (!audible) peak_l = peak_r = 0.0f;
    mix.meter_scratch.push_back({t.track_id, peak_l, peak_r});
    if (t.prev) *t.prev = PrevGain{tl, trr, true};
  }

  const std::size_t mon = monitor_frames(mix, frames);
  if (monitor_active) {
    float pl = 0.0f, pr = 0.0f;
    for (std::size_t k = 0; k < mon; ++k) {
      float l, r;
      monitor_frame(mix, k, l, r);
      pl = std::max(pl, std::fabs(l));
      pr = std::max(pr, std::fabs(r));
    }
    for (std::size_t i = 0; i < mix.tracks.size() && i < mix.meter_scratch.size(); ++i) {
      if (!mix.tracks[i].monitor) continue;
      auto& me = mix.meter_scratch[i];
      me.peak_l = std::max(me.peak_l, pl);
      me.peak_r = std::max(me.peak_r, pr);
    }
  }

  if (!stream_only) mix.click.render(buffer, samples, pos, channels);

  if (mix.receiver) {
    ReceiverJitter& rx = *mix.receiver;
    // Packets are copied into the staging list's reserved room: nothing is allocated or freed.
    fill_from_jitter(rx, mix.rx_staging, samples);
    const std::size_t n = std::min(samples, mix.rx_staging.size());
    float peak = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const float v = mix.rx_staging[k];
      buffer[k] += v;
      peak = std::max(peak, std::fabs(v));
    }
    // The reader takes the peak away with an exchange; a larger one is put in its place.
    float held = mix.stream_peak.load();
    while (peak > held && !mix.stream_peak.compare_exchange_weak(held, peak)) {
    }
    mix.rx_samples_played.fetch_add(n);
    mix.rx_staging.erase(mix.rx_staging.begin(),
                         mix.rx_staging.begin() + static_cast<std::ptrdiff_t>(n));
  }

  const bool sender = mix.sender_tap != nullptr;
  if (sender || monitor_active) {
    if (sender) {
      mix.send_scratch.assign(buffer, buffer + samples);
    } else {
      mix.send_scratch.clear();
    }
    for (std::size_t k = 0; k < mon; ++k) {
      float l, r;
      monitor_frame(mix, k, l, r);
      if (monitor_active) add_frame(buffer, channels, k, l, r);
      if (sender) add_frame(mix.send_scratch.data(), channels, k, l, r);
    }
    mix.monitor_buffer.consume(mon * mix.input_channels);
    if (sender) {
      SenderTap& tap = *mix.sender_tap;
      tap.mutex.lock();
      if (!tap.mutex.poisoned()) {
        // A stalled sender must not make this thread allocate: past the reserved room the oldest
        // samples go. The sender keeps only the newest 48,000 anyway, far less than the room.
        auto& v = tap.samples;
        const std::size_t n = mix.send_scratch.size();
        if (v.size() + n > v.capacity() && n <= v.capacity()) {
          const std::size_t drop = std::min(v.size(), v.size() + n - v.capacity());
          v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        v.insert(v.end(), mix.send_scratch.begin(), mix.send_scratch.end());
      }
      tap.mutex.unlock();
    }
  } else {
    mix.monitor_buffer.consume(mon * mix.input_channels);
  }

  if (mix.master_volume < 1.0f) {
    const float g = mix.master_volume;
    for (std::size_t k = 0; k < samples; ++k) buffer[k] *= g;
  }

  const bool click_enabled = mix.click.enabled;
  publish_meters(*b.meters, mix);

  // Advance the transport. Every store is a compare-exchange against the position read at entry,
  // so a seek a command made while this buffer rendered is kept.
  std::uint64_t expected = pos;
  if (loop_enabled && loop_start < loop_end) {
    if (end_pos < loop_end) {
      tr.position.compare_exchange_strong(expected, end_pos);
    } else if (tr.position.compare_exchange_strong(expected, loop_start)) {
      for (auto& t : mix.tracks) {
        if (auto* d = std::get_if<DiskMixSource>(&t.source)) d->cells->request_seek(loop_start);
      }
    }
  } else {
    // Stream-only, the transport follows another participant's recording, which runs on past
    // the takes held here: it keeps going, and so does the live audio it plays.
    const bool auto_stop = !recording && !punch_enabled && !stream_only && !mix.tracks.empty() &&
                           end_pos >= project_end && !click_enabled;
    if (tr.position.compare_exchange_strong(expected, auto_stop ? project_end : end_pos) &&
        auto_stop) {
      tr.playing.store(false);
    }
  }
  b.mix->mutex.unlock();
  return true;
}

}  // namespace

void render_output(OutputBinding& b, float* buffer, std::size_t samples) noexcept {
  render(b, buffer, samples, false);
}

bool render_output_whole(OutputBinding& b, float* buffer, std::size_t samples) noexcept {
  return render(b, buffer, samples, true);
}

}  // namespace sorvane
