// The sync module's command table entries: they decode the arguments and call the bodies of
// take_sync.hpp.
#include "commands/sync/sync_commands.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "commands/sync/take_sync.hpp"
#include "json/args.hpp"
#include "json/writer.hpp"

namespace sorvane {

namespace {
// The server and sign-in every take command talks to. Read after the command's own arguments
// (in this order), so the first argument missing is still the one named.
struct ServerLogin {
  std::string api_url;
  std::string auth_token;
};
// Throws on the first of the two that is missing, so the order of these reads decides which name
// the page sees.
ServerLogin read_server_login(const nlohmann::json& args) {
  ServerLogin s;
  s.api_url = json::req_string(args, "apiUrl");
  s.auth_token = json::req_string(args, "authToken");
  return s;
}
}  // namespace

// Each handler decodes its arguments in full before calling its body, so a bad argument ends the
// command before any work starts. Handlers catch nothing: an exception from decoding or from the
// body passes to whoever runs the command. Each answers with JSON text.
void register_sync_commands(CommandTable& t) {
  t.add("download_single_take", CommandKind::Async,
        [](CommandContext& ctx, const nlohmann::json& args) -> std::string {
          auto project_id = json::req_string(args, "projectId");
          auto take_id = json::req_string(args, "takeId");
          auto track_id = json::req_string(args, "trackId");
          auto login = read_server_login(args);
          return local_take_json(download_single_take(ctx.state, project_id, take_id, track_id,
                                                      login.api_url, login.auth_token));
        });
  // Takes a list of track ids where the single download takes one id, and answers with a sync
  // result in place of one take.
  t.add("sync_project_takes", CommandKind::Async,
        [](CommandContext& ctx, const nlohmann::json& args) -> std::string {
          auto project_id = json::req_string(args, "projectId");
          auto track_ids = json::req_string_list(args, "trackIds");
          auto login = read_server_login(args);
          return sync_result_json(sync_project_takes(ctx.state, project_id, track_ids,
                                                     login.api_url, login.auth_token));
        });
  // Leaves the context unnamed because the export works from its arguments alone, without the
  // engine state or the dialogs.
  t.add("export_take", CommandKind::Async,
        [](CommandContext&, const nlohmann::json& args) -> std::string {
          ExportArgs a;
          a.project_id = json::req_string(args, "projectId");
          a.take_id = json::req_string(args, "takeId");
          a.track_name = json::req_string(args, "trackName");
          a.track_number = json::req_u32(args, "trackNumber");
          a.project_name = json::req_string(args, "projectName");
          a.bpm = json::req_u32(args, "bpm");
          a.beats_per_bar = json::req_u32(args, "beatsPerBar");
          a.sample_rate = json::req_u32(args, "sampleRate");
          a.start_frame = json::req_u64(args, "startFrame");
          a.comp_pass = json::req_u32(args, "compPass");
          // Read before useFlac, unlike the other commands where the login comes last: when both
          // apiUrl and useFlac are missing, apiUrl is the one reported. Moving this line changes
          // that.
          auto login = read_server_login(args);
          a.api_url = std::move(login.api_url);
          a.auth_token = std::move(login.auth_token);
          a.use_flac = json::req_bool(args, "useFlac");
          // The body's result is a bare value, so the writer turns it into JSON here; the take and
          // sync commands have their own functions for that.
          json::Writer w;
          w.value(export_take(a));
          return w.take();
        });
  t.add("save_file_from_url", CommandKind::Async,
        [](CommandContext& ctx, const nlohmann::json& args) -> std::string {
          // The login is read by hand because its two parts stand apart here, with takeId and
          // format between them. Using read_server_login would change which missing argument is
          // named first.
          auto api_url = json::req_string(args, "apiUrl");
          auto take_id = json::req_string(args, "takeId");
          auto format = json::req_string(args, "format");
          auto token = json::req_string(args, "authToken");
          auto default_name = json::req_string(args, "defaultName");
          json::Writer w;
          // Needs the dialogs from the context, not the engine state. Note that format goes before
          // token in this call, and both are strings, so the compiler would not catch a swap.
          w.value(save_file_from_url(ctx.dialogs, api_url, take_id, format, token, default_name));
          return w.take();
        });
}

}  // namespace sorvane
