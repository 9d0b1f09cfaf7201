#include "commands/audio/device_commands.hpp"

#include <fmt/format.h>

#include "bridge/dialogs.hpp"
#include "bridge/records.hpp"
#include "codecs/wav.hpp"
#include "commands/audio/audio_commands.hpp"
#include "json/args.hpp"
#include "json/writer.hpp"
#include "platform/paths.hpp"
#include "util/audio_error.hpp"
#include "util/log.hpp"

namespace sorvane {

using Json = nlohmann::json;

std::string list_audio_devices(CommandContext&, const Json&) {
  log_line("[audio] list_audio_devices called");
  // A backend of its own, never the engine's: no stream is opened and the engine is not waited
  // for.
  auto backend = make_bridge_device_backend();
  AudioDeviceList list;
  try {
    list.inputs = backend->list_input_devices();
  } catch (const std::runtime_error& e) {
    log_line(fmt::format("[audio] enumerate_input_devices error: {}", e.what()));
    throw;
  }
  log_line(fmt::format("[audio] found {} input devices", list.inputs.size()));
  try {
    list.outputs = backend->list_output_devices();
  } catch (const std::runtime_error& e) {
    log_line(fmt::format("[audio] enumerate_output_devices error: {}", e.what()));
    throw;
  }
  log_line(fmt::format("[audio] found {} output devices", list.outputs.size()));
  return to_json(list);
}

std::string get_audio_file_info(CommandContext&, const Json& a) {
  const std::string path = json::req_string(a, "filePath");
  AudioFileInfo info;
  try {
    // Only the header is read.
    WavReader reader = WavReader::open(platform::path_from_utf8(path));
    const WavSpec& spec = reader.spec();
    require_playable_rate(spec.sample_rate);
    // The first frame read as a load reads it: a layout the header allows but no reader here
    // decodes (48-bit samples) is refused now, not after the file was chosen.
    std::vector<float> first(spec.channels);
    reader.read_f32(first);
    log_if_shorter_than_header(path, reader.header());
    info.sample_rate = spec.sample_rate;
    info.channels = spec.channels;
    // Samples of all channels divided by the channel count once: the number of frames.
    info.duration_frames = spec.channels ? reader.len() / spec.channels : 0;
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(e.what());
  }
  return to_json(info);
}

std::string pick_audio_file(CommandContext& c, const Json&) {
  const auto chosen = c.dialogs.open_file("", {FileFilter{"WAV Audio", {"wav"}}});
  if (!chosen) return "null";
  json::Writer w;
  w.value(*chosen);  // text that is not valid UTF-8 becomes U+FFFD
  return std::move(w).str();
}

}  // namespace sorvane
