#pragma once
// Test-only queries of the bridge host about its virtual audio host: what was played, what the
// input hears, which devices exist and which operations fail.
//
//   "audio-frame"                                   {"frame": host frame of the next period}
//   "tape" {"last"?: N}                             {"frame", "frames", "channels":
//   [{"peak","rms"}]}
//                                                   over the last N frames kept (all when absent)
//   "clear-tape"                                    null
//   "tape-onsets" {"threshold", "channel"?: 0, "from"?: 0, "hold"?: 480}
//                                                   {"frames": host frames where the channel
//                                                   rises to the threshold after `hold` quiet
//                                                   frames, "frame": end of the tape}
//   "frame-times" {"frames": [host frames]}         {"ns": [steady-clock ns of each, or null
//                                                   when its tick is no longer remembered]}
//   "input-source" {"channel", "source": {"kind": "silence" | "constant" (value) |
//        "impulses" (frames, value?) | "wav" (path, wav_channel?, start_frame?) |
//        "loopback" (tape_channel, delay)}}         null; a WAV starts at the next period unless
//                                                   start_frame (a host frame) is given
//   "devices" {"devices": [{"name", "inputs", "outputs"}], "default_input"?, "default_output"?}
//                                                   null; the defaults are indexes or null
//   "fail" {"what": "enumerate" | "build" | "start", "direction"?: "input" | "output",
//           "message": text or null (clears)}       null
//   "io-latency" {"direction", "seconds"}           null
//   "streams"                                       {"input": {"running","built"}, "output": ...}
//
// Every engine of the bridge host runs on the one virtual host these queries see.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "bridge/dispatcher.hpp"

namespace sorvane {
class VirtualHost;
}

namespace sorvane::bridge_host {

// The answer of an audio query, or nullopt when `name` is not one.
std::optional<Reply> audio_query(VirtualHost& host, const std::string& name,
                                 const nlohmann::json& message);

}  // namespace sorvane::bridge_host
