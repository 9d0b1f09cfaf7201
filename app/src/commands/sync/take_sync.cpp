// Takes coming down from the server: the per-take download, download_single_take and the project
// take sync. The export of a take is take_export.cpp, the save to a chosen path take_save_as.cpp.
#include "commands/sync/take_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <unordered_set>

#include "bridge/engine_access.hpp"
#include "codecs/blocking_pool.hpp"
#include "codecs/wav.hpp"
#include "commands/sync/file_download.hpp"
#include "engine/recording_note.hpp"
#include "http/api_requests.hpp"
#include "json/writer.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "streaming/streaming_commands.hpp"
#include "util/audio_error.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using namespace transfer;

// The pace of a take's download: the live download rate while this participant listens to a
// live stream, so the download leaves the stream its share of the downlink.
std::function<std::uint64_t()> live_download_pace(AudioState& state) {
  return [&state]() -> std::uint64_t {
    if (!receives_live(state)) return 0;
    const TransferTimings t = transfer_timings();
    return std::max(t.live_download_rate, t.download_min_rate);
  };
}

// Downloads the take's proxy into `proxy`, asking once more for a fresh URL after a failing
// status.
void download_opus_with_retry(HttpClient& client, const std::string& api_url,
                              const std::string& token, const RemoteTake& record,
                              const fs::path& proxy,
                              const std::function<std::uint64_t()>& receive_pace) {
  const std::uint64_t cap = proxy_cap(record.duration_ms);
  const StreamTexts first{"download Opus: {}", "write Opus: {}", "read Opus bytes: {}",
                          "write Opus: {}", "write Opus: {}"};
  const StreamTexts retry{"download Opus (retry): {}", "write Opus: {}",
                          "read Opus bytes (retry): {}", "write Opus: {}", "write Opus: {}"};
  StreamedFile got = stream_to_file(client, fetch_download_url(client, api_url, token, record.id),
                                    proxy, first, cap, receive_pace);
  if (!got.failing) {
    log_line(fmt::format("[sync] downloaded Opus ({} bytes), decoding to WAV", got.count));
    return;
  }
  log_line(fmt::format("[sync] Opus download returned {}, retrying with fresh URL",
                       status_text(got.failing)));
  got = stream_to_file(client, fetch_download_url(client, api_url, token, record.id), proxy, retry,
                       cap, receive_pace);
  if (got.failing)
    throw std::runtime_error(
        fmt::format("Opus download failed after retry ({})", status_text(got.failing)));
  log_line(fmt::format("[sync] downloaded Opus ({} bytes), decoding to WAV", got.count));
}

std::vector<RemoteTake> parse_list_or_throw(const Response& resp) {
  if (resp.body_error) throw std::runtime_error(*resp.body_error);
  return read_remote_take_list(resp.body);
}

}  // namespace

// ---- the per-take download -------------------------------------------------------------------

LocalTake download_take_to_wav(const std::string& project_id, HttpClient& client,
                               const std::string& api_url, const std::string& token,
                               const RemoteTake& record,
                               const std::function<std::uint64_t()>& receive_pace) {
  check_take_id(record.id);
  if (record.sample_rate < kMinTakeRate || record.sample_rate > kMaxTakeRate) {
    throw std::runtime_error(
        fmt::format("take {} has an unsupported sample rate: {}", record.id, record.sample_rate));
  }
  const auto rate = static_cast<std::uint32_t>(record.sample_rate);
  log_line(fmt::format("[sync] downloading take {} for track {}", record.id, record.track_id));

  // Two downloads of one take would write, and one remove, the same two files.
  NameLocks::Guard guard(name_locks(), "download\n" + project_id + "\n" + record.id);

  const auto manifest = load_manifest_shared(project_id);
  const fs::path dir = recording_dir_for_manifest(*manifest, project_id);
  // Never in a folder made where the project's drive or folder is missing.
  make_recordings_dir(dir, *manifest, project_id, "create recordings dir");
  const fs::path proxy = dir / (record.id + ".opus");
  const fs::path wav = dir / (record.id + ".wav");
  // Decoded under a hidden name and put in place only whole and readable: a download cut short
  // leaves no take file behind.
  const fs::path part = dir / ("." + record.id + ".wav.part");
  download_opus_with_retry(client, api_url, token, record, proxy, receive_pace);

  std::exception_ptr decode_failure;
  try {
    blocking_decode_opus(proxy, part, rate).get();
  } catch (...) {
    decode_failure = std::current_exception();
  }
  remove_quietly(proxy);
  if (decode_failure) {
    remove_quietly(part);
    try {
      std::rethrow_exception(decode_failure);
    } catch (const AudioError& e) {
      throw std::runtime_error(fmt::format("Opus decode failed: {}", e.what()));
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("decode task failed: {}", e.what()));
    }
  }
  WavInfo info;
  try {
    info = probe_wav_info(part, 4000);
  } catch (const std::exception& e) {
    remove_quietly(part);
    throw std::runtime_error(fmt::format("load WAV metadata: {}", e.what()));
  }
  crash_point("download:decoded");
  {
    if (const int e = platform::rename_replace(part, wav)) {
      remove_quietly(part);
      throw std::runtime_error(fmt::format("write WAV: {}", os_error_text(e)));
    }
  }
  log_line(fmt::format("[sync] decoded WAV to {}", path_text(wav)));

  LocalTake t;
  t.take_id = record.id;
  t.track_id = record.track_id;
  t.wav_path = path_text(wav);
  t.start_frame = static_cast<std::uint64_t>(record.start_frame.value_or(0));
  t.duration_frames = info.frames;
  if (info.sample_rate != 0) {
    const double ms =
        static_cast<double>(info.frames) / static_cast<double>(info.sample_rate) * 1000.0;
    t.duration_ms = ms <= 0.0                      ? 0
                    : ms >= 18446744073709551615.0 ? UINT64_MAX
                                                   : static_cast<std::uint64_t>(ms);
  }
  t.sample_rate = static_cast<std::uint32_t>(record.sample_rate);
  t.peaks = std::move(info.peaks);
  t.peaks_l = std::move(info.peaks_l);
  t.peaks_r = std::move(info.peaks_r);
  t.channels = info.channels;
  return t;
}

// ---- download_single_take ----------------------------------------------------------------------

LocalTake download_single_take(AudioState& state, const std::string& project_id,
                               const std::string& take_id, const std::string& track_id,
                               const std::string& api_url, const std::string& token) {
  check_project_id(project_id);
  check_take_id(take_id);  // the downloaded take's files are named by it
  HttpClient client;
  Response resp;
  try {
    resp = send_take_list(client, api_url, token, project_id, track_id);
  } catch (const SendError& e) {
    throw std::runtime_error(fmt::format("fetch takes list: {}", e.what()));
  }
  // The take's place and rate come only from the server's record of it: without it the take
  // would be stored at frame 0 at a guessed rate for good (a later sync skips a take it has), so
  // the download fails and the page tries it again as any failed download.
  if (!is_success(resp.status))
    throw std::runtime_error(fmt::format("fetch takes list: {}", status_text(resp.status)));
  std::vector<RemoteTake> list;
  try {
    list = parse_list_or_throw(resp);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("fetch takes list: {}", e.what()));
  }
  auto it =
      std::find_if(list.begin(), list.end(), [&](const RemoteTake& t) { return t.id == take_id; });
  if (it == list.end())
    throw std::runtime_error(
        fmt::format("take {} is not in the server's list of track {}", take_id, track_id));
  const RemoteTake record = *it;

  LocalTake take =
      download_take_to_wav(project_id, client, api_url, token, record, live_download_pace(state));
  load_take_into_engine(state, take.wav_path, take.track_id, take.start_frame);
  upsert_local_take(project_id, take);
  return take;
}

// ---- sync_project_takes ----------------------------------------------------------------------

std::string sync_result_json(const SyncResult& r) {
  json::Writer w;
  w.begin_object().key("synced_takes").begin_array();
  for (const auto& t : r.synced_takes) w.raw(local_take_json(t));
  w.end_array()
      .field("total_remote", r.total_remote)
      .field("downloaded", r.downloaded)
      .field("already_local", r.already_local)
      .end_object();
  return w.take();
}

SyncResult sync_project_takes(AudioState& state, const std::string& project_id,
                              const std::vector<std::string>& track_ids, const std::string& api_url,
                              const std::string& token) {
  check_project_id(project_id);
  HttpClient client;
  const ProjectManifest manifest = load_manifest_locked(project_id);
  std::unordered_set<std::string> local;
  for (const auto& t : manifest.takes) local.insert(t.take_id);

  SyncResult result;
  result.already_local = local.size();
  for (const auto& track_id : track_ids) {
    Response resp;
    try {
      resp = send_take_list(client, api_url, token, project_id, track_id);
    } catch (const SendError& e) {
      throw std::runtime_error(fmt::format("fetch takes: {}", e.what()));
    }
    if (!is_success(resp.status)) {
      log_line(fmt::format("[sync] failed to list takes for track {}: {}", track_id,
                           status_text(resp.status)));
      continue;
    }
    std::vector<RemoteTake> list;
    try {
      list = parse_list_or_throw(resp);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("parse takes: {}", e.what()));
    }
    result.total_remote += list.size();
    for (const auto& remote : list) {
      if (remote.upload_status != "ready" && remote.upload_status != "proxy_ready") {
        log_line(
            fmt::format("[sync] skipping take {} (status={})", remote.id, remote.upload_status));
        continue;
      }
      if (local.count(remote.id)) {
        log_line(fmt::format("[sync] take {} already local, skipping", remote.id));
        continue;
      }
      LocalTake take;
      try {
        take = download_take_to_wav(project_id, client, api_url, token, remote,
                                    live_download_pace(state));
      } catch (const std::exception& e) {
        log_line(fmt::format("[sync] failed to download take {}: {}", remote.id, e.what()));
        continue;
      }
      try {
        load_take_into_engine(state, take.wav_path, take.track_id, take.start_frame);
      } catch (const std::exception&) {
        // A sync goes on without an engine; the take is still recorded.
      }
      result.synced_takes.push_back(std::move(take));
      result.downloaded += 1;
    }
  }
  if (!result.synced_takes.empty()) upsert_local_takes(project_id, result.synced_takes);
  return result;
}

}  // namespace sorvane
