#pragma once
// The engine's output callback: mixes the tracks, the click, the received live stream and the
// monitored input into one interleaved stereo buffer, feeds the sender's tap, publishes the meters
// and moves the transport (count-in, punch, loop wrap, automatic stop).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/engine_state.hpp"

namespace sorvane {

// What the output callback is bound to when the output stream opens.
struct OutputBinding {
  std::shared_ptr<TransportState> transport;
  std::shared_ptr<SharedMix> mix;
  std::shared_ptr<SharedMeters> meters;
  std::uint16_t channels = 2;
};

// Fills `buffer` (`samples` floats, `binding.channels` per frame). Real-time safe: never waits for
// the mix or meter lock, never allocates with the buffers preallocated on the control side, never
// logs or throws. The only locks it waits for are the jitter buffer's and the sender tap's.
void render_output(OutputBinding& binding, float* buffer, std::size_t samples) noexcept;

// File frames of a disk track's window for the buffer starting at timeline frame `pos`: the first
// file frame due (`off`) and how many frames of the buffer fall inside the take (`count`), with
// the buffer frame at which they begin (`first`).
struct TrackWindow {
  std::uint64_t off = 0;
  std::size_t first = 0;
  std::size_t count = 0;
};
TrackWindow track_window(std::uint64_t pos, std::size_t frames, std::uint64_t start_frame,
                         std::uint64_t length_frames) noexcept;

// Which of a disk track's ring frames play in the buffer starting at `pos`: `take` frames from
// the ring's head sound at buffer frames first + lead onward; the frames of the track's window
// before them (the ring is ahead) and after them (the ring ran short) are silent.
struct DiskPlan {
  std::size_t first = 0;
  std::size_t lead = 0;
  std::size_t take = 0;
};

// Keeps a disk track's ring aligned with the transport and plans its buffer: a pending flush
// empties the ring (nothing plays), a pending seek plays nothing, else frames behind the window
// are dropped. The planned frames stay in the ring, to be mixed straight from it, until
// finish_disk_samples consumes them (also for a track that is not heard).
DiskPlan plan_disk_samples(DiskMixSource& d, std::uint64_t pos, std::size_t frames,
                           std::uint64_t start_frame) noexcept;
void finish_disk_samples(DiskMixSource& d, const DiskPlan& p) noexcept;

// Whether every disk track's ring holds its part of the `frames` frames from timeline frame `pos`
// (or the rest of its take), with no seek or flush pending. Takes a pending flush itself, as the
// output callback would. Mix lock held.
bool disk_tracks_ready(MixState& mix, std::uint64_t pos, std::size_t frames) noexcept;

// render_output for a host that runs a period late rather than short (HostOutputWholeFn), not
// for a device's callback: renders the buffer whole and returns true, or returns false with the
// transport and the tracks' rings as they were (a pending flush taken, as any render takes it)
// when the mix is busy or, while the transport plays, a disk track is not read ahead for it. The
// question and the render are one step under one try of the mix lock. Never waits for the mix.
bool render_output_whole(OutputBinding& binding, float* buffer, std::size_t samples) noexcept;

}  // namespace sorvane
