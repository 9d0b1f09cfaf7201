#pragma once
// The take upload in two phases: upload_take_opus (register, encode the Opus proxy, upload it,
// mark "proxy_ready") and upload_take_flac (register again for the master's URL, encode the FLAC
// master, upload it, mark "ready"), with their "upload-progress" events.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/file_io.hpp"  // sibling_with_extension, the proxy and master beside the WAV

namespace sorvane {

class EventSink;

// What both phases need: the take, where it goes and the sign-in to send.
struct UploadTakeArgs {
  std::string take_id;
  std::string track_id;
  std::string project_id;
  std::string wav_path;
  std::string api_url;
  std::string auth_token;
  std::uint32_t sample_rate = 0;
};

// The Opus phase also registers the take's length and place on the timeline.
struct UploadOpusArgs : UploadTakeArgs {
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> start_frame;
};

// Whether this participant sends live audio now. While it does, a take's file goes up at the
// live upload rate, so the stream is not queued behind it on the uplink; the pace begins and
// ends with the stream, also during an upload.
using SendsLive = std::function<bool()>;

// The command bodies after argument decoding; throw std::runtime_error with the command's text.
void upload_take_opus(EventSink& events, const UploadOpusArgs& args, const SendsLive& live = {});
void upload_take_flac(EventSink& events, const UploadTakeArgs& args, const SendsLive& live = {});

}  // namespace sorvane
