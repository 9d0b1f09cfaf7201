/*
 * Turns JSON queries from a test into calls on the virtual audio host and its state back into JSON
 * text. audio_query picks the branch by name; the helpers above it parse arguments or build the
 * longer answers. Parsing helpers and the JSON library report bad input by throwing, and the one
 * catch in audio_query turns that into a failed Reply. Queries that only change the host answer
 * "null".
 */
#include "audio_queries.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/virtual_host.hpp"
#include "json/writer.hpp"

namespace sorvane::bridge_host {
namespace {

using Json = nlohmann::json;

StreamDirection direction_of(const Json& m) {
  const std::string d = m.at("direction").get<std::string>();
  if (d == "input") return StreamDirection::Input;
  if (d == "output") return StreamDirection::Output;
  throw std::runtime_error("direction must be input or output, not " + d);
}

// Three cases stay distinct: a missing key gives 0 channels, an explicit null gives nullopt, and a
// number gives that count.
std::optional<std::uint16_t> channels_of(const Json& d, const char* key) {
  const auto it = d.find(key);
  if (it == d.end()) return 0;
  if (it->is_null()) return std::nullopt;  // present, configuration unreadable
  return it->get<std::uint16_t>();
}

// Unlike channels_of, a missing key and an explicit null mean the same here: no index.
std::optional<std::size_t> index_of(const Json& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::nullopt;
  return it->get<std::size_t>();
}

InputSource source_of(VirtualHost& host, const Json& s) {
  const std::string kind = s.at("kind").get<std::string>();
  if (kind == "silence") return InputSource::silence();
  if (kind == "constant") return InputSource::constant(s.at("value").get<float>());
  if (kind == "impulses") {
    return InputSource::impulses(s.at("frames").get<std::vector<std::uint64_t>>(),
                                 s.value("value", 1.0f));
  }
  // Without start_frame the file is lined up with the host frame read at this moment, so its
  // position depends on when the query is handled.
  if (kind == "wav") {
    return InputSource::wav_file(s.at("path").get<std::string>(),
                                 s.value<std::uint16_t>("wav_channel", 0),
                                 s.value<std::uint64_t>("start_frame", host.frame()));
  }
  if (kind == "loopback") {
    return InputSource::loopback(s.at("tape_channel").get<std::uint16_t>(),
                                 s.value<std::int64_t>("delay", 0));
  }
  throw std::runtime_error("unknown input source kind " + kind);
}

// Peak and RMS are taken per channel over the tail of the tape. With last = 480 and 48000 samples
// kept, the loop covers 47520 to 47999; a constant 0.5 there gives peak 0.5 and rms 0.5.
std::string tape_summary(VirtualHost& host, const Json& m) {
  // 0: the whole tape that is kept.
  const std::uint64_t last = m.contains("last") ? m.at("last").get<std::uint64_t>() : 0;
  json::Writer w;
  w.begin_object().field("frame", host.frame());
  w.key("channels").begin_array();
  std::uint64_t frames = 0;
  for (std::uint16_t c = 0; c < host.output_tape_channels(); ++c) {
    const std::vector<float> tape = host.output_tape_channel(c);
    // Capping at the tape's size keeps the start index below from wrapping under zero when more
    // frames are asked for than are kept.
    const std::size_t n = last ? std::min<std::size_t>(last, tape.size()) : tape.size();
    double peak = 0.0;
    double sum = 0.0;
    for (std::size_t i = tape.size() - n; i < tape.size(); ++i) {
      peak = std::max(peak, std::fabs(static_cast<double>(tape[i])));
      sum += static_cast<double>(tape[i]) * tape[i];
    }
    // One count is reported for the whole answer, taken from the last channel visited; it stays 0
    // when there are no channels.
    frames = n;
    w.begin_object()
        .field("peak", peak)
        .field("rms", n ? std::sqrt(sum / static_cast<double>(n)) : 0.0)
        .end_object();
  }
  w.end_array().field("frames", frames).end_object();
  return std::move(w).str();
}

// Host frames from `from` on where channel `channel` of the output tape rises to `threshold` or
// above (in magnitude) after at least `hold` frames below it: where each impulse arrived.
std::string tape_onsets(VirtualHost& host, const Json& m) {
  const auto channel = m.value<std::uint16_t>("channel", 0);
  const auto from = m.value<std::uint64_t>("from", 0);
  const float threshold = m.at("threshold").get<float>();
  const auto hold = m.value<std::uint64_t>("hold", 480);
  const std::vector<float> tape = host.output_tape_channel(channel);
  json::Writer w;
  w.begin_object().key("frames").begin_array();
  // Starting as if `hold` quiet frames had passed lets a loud first sample count as an onset. With
  // hold 3 and threshold 0.5, the samples 0.9, 0, 0, 0.9, 0, 0, 0, 0.9 give frames 0 and 7: the
  // one at 3 follows only two quiet frames.
  std::uint64_t quiet = hold;
  for (std::uint64_t f = from; f < tape.size(); ++f) {
    if (std::fabs(tape[f]) >= threshold) {
      if (quiet >= hold) w.value(f);
      // Reset on every loud sample, reported or not, so a sustained sound yields a single onset
      // and the quiet run is counted from its last loud sample.
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  // Here "frame" is the length of the tape that was scanned, whereas tape_summary puts
  // host.frame() under that key.
  w.end_array().field("frame", static_cast<std::uint64_t>(tape.size())).end_object();
  return std::move(w).str();
}

// The steady-clock instant (ns) of each host frame asked for; null when no longer known.
std::string frame_times(VirtualHost& host, const Json& m) {
  json::Writer w;
  w.begin_object().key("ns").begin_array();
  for (const Json& f : m.at("frames")) {
    if (const auto ns = host.frame_time_ns(f.get<std::uint64_t>())) {
      w.value(*ns);
    } else {
      // A null holds the place of an unknown frame, so ns[i] still belongs to frames[i].
      w.null();
    }
  }
  w.end_array().end_object();
  return std::move(w).str();
}

}  // namespace

// An empty result means the name matched no branch, which is different from a failed Reply: the
// caller in main.cpp then answers that the query is unknown.
std::optional<Reply> audio_query(VirtualHost& host, const std::string& name, const Json& m) {
  try {
    if (name == "audio-frame") {
      json::Writer w;
      w.begin_object().field("frame", host.frame()).end_object();
      return Reply{true, std::move(w).str()};
    }
    if (name == "tape") return Reply{true, tape_summary(host, m)};
    if (name == "tape-onsets") return Reply{true, tape_onsets(host, m)};
    if (name == "frame-times") return Reply{true, frame_times(host, m)};
    if (name == "clear-tape") {
      host.clear_output_tape();
      return Reply{true, "null"};
    }
    if (name == "input-source") {
      // Both arguments are parsed before the call, so a malformed source throws without
      // set_input_source having run.
      host.set_input_source(m.at("channel").get<std::uint16_t>(), source_of(host, m.at("source")));
      return Reply{true, "null"};
    }
    if (name == "devices") {
      // The list is completed before set_devices is called; a bad entry throws first and the
      // host's devices are left as they were.
      std::vector<VirtualDeviceSpec> devices;
      for (const Json& d : m.at("devices")) {
        VirtualDeviceSpec spec;
        if (const auto it = d.find("name"); it != d.end() && !it->is_null())
          spec.name = it->get<std::string>();
        spec.input_channels = channels_of(d, "inputs");
        spec.output_channels = channels_of(d, "outputs");
        devices.push_back(std::move(spec));
      }
      host.set_devices(std::move(devices), index_of(m, "default_input"),
                       index_of(m, "default_output"));
      return Reply{true, "null"};
    }
    if (name == "fail") {
      const std::string what = m.at("what").get<std::string>();
      std::optional<std::string> message;
      // The key is required, since at() throws when it is missing; an explicit null leaves the
      // message empty, which clears the failure.
      if (!m.at("message").is_null()) message = m.at("message").get<std::string>();
      if (what == "enumerate") {
        host.fail_enumerate(std::move(message));
      } else if (what == "build") {
        // The direction is read only for build and start, so an enumerate failure needs none.
        host.fail_build(direction_of(m), std::move(message));
      } else if (what == "start") {
        host.fail_start(direction_of(m), std::move(message));
      } else {
        throw std::runtime_error("what must be enumerate, build or start, not " + what);
      }
      return Reply{true, "null"};
    }
    if (name == "io-latency") {
      host.set_io_latency(direction_of(m), m.at("seconds").get<double>());
      return Reply{true, "null"};
    }
    if (name == "streams") {
      json::Writer w;
      w.begin_object();
      for (const auto& [key, d] : {std::pair{"input", StreamDirection::Input},
                                   std::pair{"output", StreamDirection::Output}}) {
        w.key(key)
            .begin_object()
            .field("running", static_cast<std::uint64_t>(host.running_streams(d)))
            .field("built", static_cast<std::uint64_t>(host.streams_built(d)))
            .end_object();
      }
      w.end_object();
      return Reply{true, std::move(w).str()};
    }
  } catch (const std::exception& e) {
    // The query's name is put in front of the cause, as in "host query fail: direction must be
    // input or output, not left".
    return Reply{false, "host query " + name + ": " + e.what()};
  }
  return std::nullopt;
}

}  // namespace sorvane::bridge_host
