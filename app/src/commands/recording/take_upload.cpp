// The two upload phases of a take.
#include "commands/recording/take_upload.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "bridge/command_table.hpp"
#include "bridge/events.hpp"
#include "codecs/blocking_pool.hpp"
#include "codecs/ogg_opus.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/take_recovery.hpp"
#include "http/api_requests.hpp"
#include "json/args.hpp"
#include "json/writer.hpp"
#include "util/audio_error.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace sorvane {
namespace {

using namespace transfer;

void emit_progress(EventSink& events, const std::string& take_id, const char* status) {
  json::Writer w;
  w.begin_object().field("take_id", take_id).field("status", status).end_object();
  try {
    events.emit("upload-progress", w.take());
  } catch (...) {
    // The upload goes on as if the event had been sent.
  }
}

std::unique_ptr<HttpClient> upload_client() {
  try {
    return std::make_unique<HttpClient>(transfer_timings().upload_limit);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("failed to build http client: {}", e.what()));
  }
}

// The pace of a take's file: the live upload rate while this participant sends live audio.
std::function<std::uint64_t()> live_pace(const SendsLive& live) {
  if (!live) return {};
  return [live]() -> std::uint64_t {
    if (!live()) return 0;
    const TransferTimings t = transfer_timings();
    return std::max(t.live_upload_rate, t.upload_min_rate);
  };
}

// Runs one conversion task and waits for it: a conversion error gets `failed`, a task that
// could not complete `task_failed`.
template <class Future>
void await_encode(Future&& fut, const char* failed, const char* task_failed) {
  try {
    fut.get();
  } catch (const AudioError& e) {
    throw std::runtime_error(fmt::format(fmt::runtime(failed), e.what()));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format(fmt::runtime(task_failed), e.what()));
  }
}

// Up to three attempts, waiting n gap units after the n-th failure.
void mark_status(HttpClient& client, const std::string& api_url, const std::string& token,
                 const std::string& server_take_id, const char* status) {
  for (int attempt = 1;; ++attempt) {
    try {
      update_take_status(client, api_url, token, server_take_id, status);
      return;
    } catch (const std::runtime_error& e) {
      if (attempt == 3) {
        throw std::runtime_error(
            fmt::format("{} status update failed after 3 attempts: {}", status, e.what()));
      }
      log_line(fmt::format("[upload] {} status update failed (attempt {}): {}", status, attempt,
                           e.what()));
      std::this_thread::sleep_for(transfer_timings().retry_gap_unit * attempt);
    }
  }
}

RegisterTakeResponse parse_registration(const Response& resp, const char* parse_text) {
  if (resp.body_error)
    throw std::runtime_error(fmt::format(fmt::runtime(parse_text), *resp.body_error));
  try {
    return read_register_take_response(resp.body);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format(fmt::runtime(parse_text), e.what()));
  }
}

// Encodes into a hidden part file beside `path` and renames it there only when the encode
// succeeded, so a failed or interrupted encode never leaves a file under the encoded name.
template <class Encode>
void encode_into_place(Encode encode, const std::filesystem::path& target, const char* failed,
                       const char* task_failed) {
  std::filesystem::path name(".");
  name += target.filename();
  name += ".part";
  const std::filesystem::path part = target.parent_path() / name;
  try {
    await_encode(encode(part), failed, task_failed);
  } catch (...) {
    remove_quietly(part);
    throw;
  }
  if (const int e = platform::rename_replace(part, target)) {
    remove_quietly(part);
    throw std::runtime_error(fmt::format(fmt::runtime(failed), os_error_text(e)));
  }
}

}  // namespace

void upload_take_opus(EventSink& events, const UploadOpusArgs& a, const SendsLive& live) {
  // A recovered take is reported to the page until its queue sends it up: this is that.
  try {
    check_project_id(a.project_id);
    forget_reported_take(a.project_id, a.take_id);
  } catch (const std::runtime_error& e) {
    log_line(
        fmt::format("[upload] take {} is still reported as recovered: {}", a.take_id, e.what()));
  }
  // A take no proxy can be made of is refused before the server is told of it: registered, it
  // would stand there with no proxy.
  try {
    check_encodable_to_ogg_opus(platform::path_from_utf8(a.wav_path));
  } catch (const AudioError& e) {
    throw std::runtime_error(fmt::format("opus encode failed: {}", e.what()));
  }
  auto client = upload_client();

  std::string url;
  Response resp;
  try {
    url = takes_url(a.api_url, a.project_id, a.track_id);
    log_line(fmt::format("[upload] registering take at {} with take_id={}", loggable_url(url),
                         a.take_id));
    resp = send_registration(
        *client, url, a.auth_token,
        take_registration_body(a.duration_ms, a.sample_rate, a.start_frame.value_or(0), a.take_id));
  } catch (const SendError& e) {
    throw std::runtime_error(fmt::format("failed to register take: {}", e.what()));
  }
  if (!is_success(resp.status)) {
    throw std::runtime_error(fmt::format("take registration failed ({}): {}",
                                         status_text(resp.status), failing_body_text(resp)));
  }
  const RegisterTakeResponse reg = parse_registration(resp, "failed to parse take response: {}");
  log_line(fmt::format("[upload] registered take_id={}, encoding Opus from {}", reg.take_id,
                       a.wav_path));

  const std::filesystem::path wav = platform::path_from_utf8(a.wav_path);
  const std::filesystem::path proxy = sibling_with_extension(wav, "opus");
  encode_into_place(
      [&](const std::filesystem::path& out) { return blocking_encode_opus(wav, out); }, proxy,
      "opus encode failed: {}", "opus encode task failed: {}");

  // The proxy lives only for this call: it is removed whether the upload succeeds or fails (the
  // next call encodes it again).
  try {
    emit_progress(events, a.take_id, "uploading-opus");
    upload_to_presigned_url(*client, reg.opus_upload_url, proxy, "audio/ogg", live_pace(live));
    log_line("[upload] Opus uploaded, marking proxy_ready");
    mark_status(*client, a.api_url, a.auth_token, reg.take_id, "proxy_ready");
  } catch (...) {
    remove_quietly(proxy);
    throw;
  }
  remove_quietly(proxy);
  log_line(fmt::format("[upload] Opus phase complete for take {}", a.take_id));
}

void upload_take_flac(EventSink& events, const UploadTakeArgs& a, const SendsLive& live) {
  auto client = upload_client();

  Response resp;
  try {
    resp = send_registration(*client, takes_url(a.api_url, a.project_id, a.track_id), a.auth_token,
                             flac_registration_body(a.sample_rate, a.take_id));
  } catch (const SendError& e) {
    throw std::runtime_error(fmt::format("re-register for FLAC URL failed: {}", e.what()));
  }
  if (!is_success(resp.status)) {
    throw std::runtime_error(fmt::format("re-register for FLAC URL failed ({}): {}",
                                         status_text(resp.status), failing_body_text(resp)));
  }
  const RegisterTakeResponse reg =
      parse_registration(resp, "failed to parse re-register response: {}");

  emit_progress(events, a.take_id, "encoding-flac");
  const std::filesystem::path wav = platform::path_from_utf8(a.wav_path);
  const std::filesystem::path flac = sibling_with_extension(wav, "flac");
  encode_into_place(
      [&](const std::filesystem::path& out) { return blocking_encode_flac(wav, out); }, flac,
      "flac encode failed: {}", "flac encode task failed: {}");

  emit_progress(events, a.take_id, "uploading-flac");
  try {
    upload_to_presigned_url(*client, reg.flac_upload_url, flac, "audio/flac", live_pace(live));
  } catch (...) {
    remove_quietly(flac);
    throw;
  }
  remove_quietly(flac);
  log_line("[upload] FLAC uploaded to S3, marking ready");
  mark_status(*client, a.api_url, a.auth_token, reg.take_id, "ready");
  emit_progress(events, a.take_id, "ready");
  log_line(fmt::format("[upload] FLAC phase complete for take {}", a.take_id));
}

}  // namespace sorvane
