// The recording module's command table entries: they decode the arguments and call the bodies of
// take_recording.hpp and take_upload.hpp.
#include "commands/recording/recording_commands.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "bridge/events.hpp"
#include "bridge/records.hpp"
#include "commands/recording/take_recording.hpp"
#include "commands/recording/take_upload.hpp"
#include "json/args.hpp"
#include "streaming/streaming_commands.hpp"

namespace sorvane {

namespace {
// The arguments both upload phases take, read in this order (the first one missing is named).
void read_upload_args(const nlohmann::json& args, UploadTakeArgs& a) {
  a.take_id = json::req_string(args, "takeId");
  a.track_id = json::req_string(args, "trackId");
  a.project_id = json::req_string(args, "projectId");
  a.wav_path = json::req_string(args, "wavPath");
  a.api_url = json::req_string(args, "apiUrl");
  a.auth_token = json::req_string(args, "authToken");
  a.sample_rate = json::req_u32(args, "sampleRate");
}
}  // namespace

// Each handler turns its JSON arguments into plain values, calls one body and answers with JSON
// text. The entries that start, stop or discard a recording are Sync; the uploads, which encode a
// file and wait on the network, are Async.
void register_recording_commands(CommandTable& t) {
  t.add("start_recording", CommandKind::Sync, [](CommandContext& ctx, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    return to_json(start_recording(ctx.state, ctx.events, project_id));
  });
  t.add("stop_recording", CommandKind::Sync, [](CommandContext& ctx, const nlohmann::json&) {
    return to_json(stop_recording(ctx.state));
  });
  t.add("discard_recording", CommandKind::Sync, [](CommandContext& ctx, const nlohmann::json&) {
    // The result is written by hand as the JSON literal true or false, since a bool needs no
    // record.
    return std::string(discard_recording(ctx.state) ? "true" : "false");
  });

  t.add("upload_take_opus", CommandKind::Async,
        [](CommandContext& ctx, const nlohmann::json& args) -> std::string {
          UploadOpusArgs a;
          // UploadOpusArgs derives from UploadTakeArgs, so the shared reader fills its base part
          // and only the two optional fields are left to read here.
          read_upload_args(args, a);
          a.duration_ms = json::opt_u64(args, "durationMs");
          // A missing startFrame is no error: upload_take_opus registers frame 0 in its place.
          a.start_frame = json::opt_u64(args, "startFrame");
          // The lambda holds a reference to the state instead of a value read now, so the upload
          // can ask again while the file goes up. The state must therefore outlive this call.
          upload_take_opus(ctx.events, a, [&state = ctx.state] { return sends_live(state); });
          return "null";
        });
  t.add("upload_take_flac", CommandKind::Async,
        [](CommandContext& ctx, const nlohmann::json& args) -> std::string {
          UploadTakeArgs a;
          read_upload_args(args, a);
          upload_take_flac(ctx.events, a, [&state = ctx.state] { return sends_live(state); });
          return "null";
        });
}

}  // namespace sorvane
