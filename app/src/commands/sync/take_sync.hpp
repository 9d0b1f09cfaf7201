#pragma once
// Takes coming down from the server: the per-take download shared by download_single_take and
// sync_project_takes, the project take sync, the export of a take into its track folder, and the
// save of a take's server file to a path the user chooses.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/session_store/project_store.hpp"
#include "http/http_client.hpp"
#include "http/server_records.hpp"

namespace sorvane {

class CommandTable;
class Dialogs;
struct AudioState;

// The rates a downloaded proxy may be decoded at; a server record outside them fails its
// download before anything is fetched.
inline constexpr std::int32_t kMinTakeRate = 8000;
inline constexpr std::int32_t kMaxTakeRate = 384000;

// Downloads the take's Opus proxy (one retry on a fresh URL after a failing status), decodes it
// to "{id}.wav" at the record's rate at the top of the project's recordings folder, and probes it.
// `receive_pace` (bytes/s, 0: none) is the pace the proxy is read at for now.
LocalTake download_take_to_wav(const std::string& project_id, transfer::HttpClient& client,
                               const std::string& api_url, const std::string& token,
                               const transfer::RemoteTake& record,
                               const std::function<std::uint64_t()>& receive_pace = {});

struct SyncResult {
  std::vector<LocalTake> synced_takes;
  std::uint64_t total_remote = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t already_local = 0;
};
std::string sync_result_json(const SyncResult& r);

LocalTake download_single_take(AudioState& state, const std::string& project_id,
                               const std::string& take_id, const std::string& track_id,
                               const std::string& api_url, const std::string& token);

SyncResult sync_project_takes(AudioState& state, const std::string& project_id,
                              const std::vector<std::string>& track_ids, const std::string& api_url,
                              const std::string& token);

struct ExportArgs {
  std::string project_id;
  std::string take_id;
  std::string track_name;
  std::uint32_t track_number = 0;
  std::string project_name;
  std::uint32_t bpm = 0;
  std::uint32_t beats_per_bar = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t start_frame = 0;
  std::uint32_t comp_pass = 0;
  std::string api_url;
  std::string auth_token;
  bool use_flac = false;
};
// Answers the destination's path text.
std::string export_take(const ExportArgs& args);

// nullopt when the file's first bytes are the audio `format` names, with a header that reads: a
// FLAC stream and its STREAMINFO for "flac", an Ogg stream opening with an Opus identification
// header for "opus", either for another format. Else the error text that refuses it.
std::optional<std::string> not_the_audio_asked_for(const std::filesystem::path& file,
                                                   std::string_view format);

// Answers the chosen path's text.
std::string save_file_from_url(Dialogs& dialogs, const std::string& api_url,
                               const std::string& take_id, const std::string& format,
                               const std::string& token, const std::string& default_name);

}  // namespace sorvane
