#include "engine/disk_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "engine/engine.hpp"
#include "engine/engine_internal.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/thread_name.hpp"
#include "util/audio_error.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace sorvane {

namespace {

constexpr std::size_t kReadBuffer = 8192;
// Samples read from the file per step of a refill (a file with many channels reads few frames).
constexpr std::size_t kReadStepSamples = 8192;

// The system's text when the file cannot be opened for reading, else nothing. Opened without
// waiting and looked at: a named pipe in a take's place would hold the open until a writer came
// (the disk thread, and every load behind it, for good), and only a regular file is a take.
std::optional<std::string> open_error(const std::string& path) {
  const int fd = platform::open_file(platform::path_from_utf8(path), platform::kNonBlock);
  if (fd < 0) return last_os_error_text();
  const auto info = platform::file_info(fd);
  platform::close_file(fd);
  if (!info || !info->regular) return std::string("not a regular file");
  return std::nullopt;
}

}  // namespace

bool DiskWorker::handle(DiskCommand cmd) {
  if (auto* o = std::get_if<DiskCommand::OpenPlayback>(&cmd.v)) {
    open_playback(*o);
  } else if (auto* c = std::get_if<DiskCommand::CloseSlot>(&cmd.v)) {
    slots_.erase(c->slot);
  } else if (auto* u = std::get_if<DiskCommand::UpdateSlotPath>(&cmd.v)) {
    auto it = slots_.find(u->slot);
    if (it != slots_.end()) it->second.path = std::move(u->path);
  } else {
    log_line("[disk-io] shutdown requested");
    slots_.clear();
    return false;
  }
  return true;
}

void DiskWorker::open_playback(DiskCommand::OpenPlayback& cmd) {
  auto fail = [&](const std::string& cause) {
    replies_->send(DiskResponse{DiskResponse::Error{
        cmd.slot, fmt::format("failed to open playback stream for slot {}: {}", cmd.slot, cause)}});
  };
  if (auto err = open_error(cmd.path)) return fail(fmt::format("open file: {}", *err));
  std::optional<WavReader> reader;
  try {
    reader.emplace(WavReader::open(platform::path_from_utf8(cmd.path), kReadBuffer));
  } catch (const WavError& e) {
    return fail(fmt::format("read WAV header: {}", e.what()));
  }
  PlaybackSlot s;
  s.slot = cmd.slot;
  s.path = cmd.path;
  s.reader = std::move(reader);
  s.channels = s.reader->spec().channels;
  // Only the channels the mixer plays go into the ring, so a header claiming thousands of channels
  // cannot make it huge.
  s.ring_channels = std::min<std::uint16_t>(cmd.channels, kMaxPlayedChannels);
  auto [producer, consumer] =
      SpscRing::create(std::uint64_t{s.ring_channels} * kPlaybackRingFrames);
  s.producer = std::move(producer);
  s.cells = std::make_shared<DiskTrackCells>();
  s.length_frames = cmd.length_frames;
  s.start_frame = cmd.start_frame;
  s.read_frame = 0;
  log_line(fmt::format("[disk-io] opened playback stream slot={} ch={} frames={} path={}",
                       static_cast<unsigned>(cmd.slot), static_cast<unsigned>(cmd.channels),
                       static_cast<unsigned long long>(cmd.length_frames), cmd.path.c_str()));
  replies_->send(DiskResponse{DiskResponse::PlaybackOpened{
      cmd.channels, cmd.slot, cmd.length_frames, cmd.start_frame, std::move(consumer), s.cells}});
  slots_.insert_or_assign(cmd.slot, std::move(s));
}

DiskWorker::Cycle DiskWorker::refill_cycle() {
  bool worked = false, awaiting = false;
  for (auto& [n, s] : slots_) {
    if (s.cells->seek_pending()) {
      seek(s);
      worked = true;
      continue;
    }
    if (s.cells->flush_pending()) {
      awaiting = true;  // the consumer still holds samples from before a seek
      continue;
    }
    worked = refill(s) || worked;
  }
  return worked ? Cycle::Worked : awaiting ? Cycle::AwaitingFlush : Cycle::Idle;
}

void DiskWorker::seek(PlaybackSlot& s) {
  DiskTrackCells& cells = *s.cells;
  const std::uint32_t request = cells.seek_requested.load(std::memory_order_acquire);
  const std::uint64_t target = cells.seek_target.load(std::memory_order_relaxed);
  std::uint64_t pos = target >= s.start_frame ? target - s.start_frame : 0;
  pos = std::min(pos, s.length_frames);
  s.read_frame = pos;
  s.read_failed = false;
  // Reopen at the slot's path (it may have moved); if that fails, go on with the file that is open.
  try {
    WavReader fresh = WavReader::open(platform::path_from_utf8(s.path), kReadBuffer);
    s.channels = fresh.spec().channels;
    s.reader = std::move(fresh);
  } catch (const WavError&) {
  }
  if (s.reader) {
    try {
      s.reader->seek_frame(pos);  // by byte offset, whatever the target
    } catch (const WavError&) {
      // Reads at the wrong place fail or run short, and those samples become silence.
    }
  }
  cells.flushed_frame.store(pos, std::memory_order_relaxed);
  cells.flush_raised.fetch_add(1, std::memory_order_release);
  cells.seek_served.store(request, std::memory_order_release);
}

bool DiskWorker::refill(PlaybackSlot& s) {
  const std::uint16_t rc = s.ring_channels;
  if (rc == 0) return false;
  const std::uint64_t room = s.producer.free_space();
  if (room < rc) return false;
  if (s.read_frame >= s.length_frames) return false;
  const std::uint64_t n = std::min(room, kRefillChunk);
  std::uint64_t frames = std::min(s.length_frames - s.read_frame, n / rc);
  const std::size_t ch = std::max<std::size_t>(s.channels, 1);
  const std::size_t step_frames = std::max<std::size_t>(1, kReadStepSamples / ch);
  frame_buf_.resize(step_frames * ch);
  push_buf_.resize(step_frames * rc);
  std::string error;
  while (frames > 0) {
    const std::size_t f = static_cast<std::size_t>(std::min<std::uint64_t>(frames, step_frames));
    const std::size_t want = f * ch;
    std::size_t got = 0;
    if (s.reader && !s.read_failed) {
      got = s.reader->read_f32_some(std::span<float>(frame_buf_.data(), want), error);
      // A read error or data that ends before the stated length: the rest is silence.
      if (!error.empty() || got < want) s.read_failed = true;
    }
    std::fill(frame_buf_.begin() + static_cast<std::ptrdiff_t>(got),
              frame_buf_.begin() + static_cast<std::ptrdiff_t>(want), 0.0f);
    for (std::size_t i = 0; i < f; ++i) {
      for (std::uint16_t c = 0; c < rc; ++c) {
        push_buf_[i * rc + c] = c < ch && c < s.channels ? frame_buf_[i * ch + c] : 0.0f;
      }
    }
    s.producer.push_all(push_buf_.data(), f * rc);
    s.read_frame += f;
    frames -= f;
  }
  return true;
}

void disk_io_thread_main(std::shared_ptr<DiskCommandChannel> commands,
                         std::shared_ptr<DiskResponseChannel> replies,
                         std::shared_ptr<const TransportState> transport) {
  log_line("[disk-io] thread started");
  try {
    DiskWorker worker(replies);
    for (;;) {
      DiskCommand cmd{DiskCommand::Shutdown{}};
      if (commands->try_recv(cmd) == DiskCommandChannel::Recv::Ok) {
        if (!worker.handle(std::move(cmd))) break;
        continue;
      }
      const DiskWorker::Cycle cycle = worker.refill_cycle();
      const bool stopped = transport && !transport->playing.load();
      const auto now = std::chrono::steady_clock::now();
      if (!stopped || cycle == DiskWorker::Cycle::Worked) {
        commands->wait_until(now + std::chrono::milliseconds(5));
      } else if (cycle == DiskWorker::Cycle::AwaitingFlush) {
        // A consumer may take the flush without playing (nothing wakes the thread for that).
        commands->wait_until(now + std::chrono::milliseconds(50));
      } else {
        // Stopped with every ring full or at its end: only a command, a seek or a start (each
        // of which wakes the channel) can give the thread work, so it sleeps until then.
        commands->wait_until(std::nullopt);
      }
    }
  } catch (const std::exception& e) {
    // Out of memory or the like: the thread ends, and the engine sees its channels disconnect.
    log_line(fmt::format("[disk-io] thread failed: {}", e.what()));
  }
  commands->close_receiver();
  replies->drop_sender();
}

void spawn_disk_io_thread(DiskIoHandle& out, std::shared_ptr<const TransportState> transport) {
  out.commands_ = std::make_shared<DiskCommandChannel>();
  out.replies_ = std::make_shared<DiskResponseChannel>();
  try {
    out.thread_.emplace(disk_io_thread_main, out.commands_, out.replies_, std::move(transport));
  } catch (const std::system_error&) {
    log_line("failed to spawn disk I/O thread");
    std::abort();
  }
  platform::name_thread(*out.thread_, "disk-io");
}

void DiskIoHandle::shutdown() noexcept {
  if (!thread_) return;
  try {
    commands_->send(DiskCommand{DiskCommand::Shutdown{}});
    if (thread_->joinable()) thread_->join();
  } catch (...) {
  }
  thread_.reset();
  commands_->drop_sender();
}

void AudioEngine::load_track_file(const TrackId& track, const std::string& path,
                                  std::uint64_t start_frame) {
  TrackState settings = default_track_state();
  if (const TrackState* old = this->track(track)) settings = *old;
  remove_track_slot(track);

  if (auto err = open_error(path)) throw AudioError::other(fmt::format("open WAV: {}", *err));
  std::uint16_t channels = 0;
  std::uint64_t length_frames = 0;
  try {
    WavReader reader = WavReader::open(platform::path_from_utf8(path), kReadBuffer);
    channels = reader.spec().channels;
    length_frames = reader.header().num_frames();
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(fmt::format("read WAV header: {}", e.what()));
  }
  if (channels == 0) {
    throw AudioError::invalid_wav(
        "read WAV header: Ill-formed WAVE file: file contains zero channels");
  }

  const std::uint32_t slot = next_slot_++;
  if (!disk_.send(DiskCommand{
          DiskCommand::OpenPlayback{path, length_frames, start_frame, slot, channels}})) {
    throw AudioError::other("send to disk thread: sending on a disconnected channel");
  }

  // Replies are matched by slot: one that arrives after an earlier load gave up waiting belongs to
  // nobody, and its slot is closed again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  DiskResponse::PlaybackOpened opened;
  for (;;) {
    DiskResponse reply{DiskResponse::Error{}};
    const auto r = disk_.replies().recv_until(reply, deadline);
    if (r == DiskResponseChannel::Recv::Timeout) {
      throw AudioError::other(
          "disk thread response timeout: timed out waiting on receive operation");
    }
    if (r != DiskResponseChannel::Recv::Ok) {
      throw AudioError::other("disk thread response timeout: channel is empty and disconnected");
    }
    if (auto* err = std::get_if<DiskResponse::Error>(&reply.v)) {
      if (err->slot != slot) continue;
      throw AudioError::other(err->text);
    }
    auto& ok = std::get<DiskResponse::PlaybackOpened>(reply.v);
    if (ok.slot != slot) {
      disk_.send(DiskCommand{DiskCommand::CloseSlot{ok.slot}});
      continue;
    }
    opened = std::move(ok);
    break;
  }

  TrackState entry{.source = DiskTrackSource{channels, slot, length_frames, opened.cells},
                   .start_frame = start_frame,
                   .volume = settings.volume,
                   .pan = settings.pan,
                   .input_trim_db = settings.input_trim_db,
                   .input = settings.input,
                   .channels = channels,
                   .mute = settings.mute,
                   .solo = settings.solo,
                   .recording = false,
                   .monitor = settings.monitor};
  const TrackState& stored = tracks_.insert_or_assign(track, std::move(entry)).first->second;

  DiskMixSource src;
  src.ring_channels = std::min<std::uint16_t>(channels, kMaxPlayedChannels);
  src.consumer = std::move(opened.consumer);
  src.cells = opened.cells;
  src.length_frames = length_frames;
  src.head_frame = 0;
  std::vector<TrackMix> added(1);
  TrackMix& tm = added.front();
  tm.source = std::move(src);
  tm.track_id = track;
  tm.start_frame = start_frame;
  tm.volume = stored.volume;
  tm.pan = stored.pan;
  tm.input_trim_db = stored.input_trim_db;
  tm.channels = channels;
  tm.mute = stored.mute;
  tm.solo = stored.solo;
  tm.recording = false;
  tm.monitor = stored.monitor;
  install_mix_tracks(std::move(added));

  // The slot starts at the file's first frame; bring it to the transport when that stands past
  // the track's start.
  const std::uint64_t now = transport_->position.load();
  if (now > start_frame) {
    opened.cells->request_seek(now);
    disk_.wake();
  }
}

}  // namespace sorvane
