#pragma once
// The server's reply records as the transfer reads them, and the JSON request bodies it sends.
//
// Reading rules for every record: the body is one JSON value (white space around it allowed,
// nothing after it); unknown keys are skipped; a listed key given twice, a missing required key,
// a value of the wrong JSON type, an integer outside the field's range (or with a fraction or
// exponent) and null outside the optional fields all fail the whole record; in a list, one bad
// element fails the list. Failures throw json::ReadError with the reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::transfer {

struct RemoteTake {
  std::string id;
  std::string track_id;
  std::string wav_key;
  std::optional<std::string> opus_key;
  std::int64_t duration_ms = 0;
  std::int32_t sample_rate = 0;
  std::optional<std::int64_t> start_frame;
  std::string upload_status;
  std::string recorded_at;
};

struct RegisterTakeResponse {
  std::string take_id;
  std::string opus_upload_url;
  std::string flac_upload_url;
};

struct DownloadUrlResponse {
  std::string download_url;
  std::optional<std::uint64_t> expires_in_secs;
};

struct DlResp {
  std::string download_url;
};

std::vector<RemoteTake> read_remote_take_list(std::string_view body);
RegisterTakeResponse read_register_take_response(std::string_view body);
DownloadUrlResponse read_download_url_response(std::string_view body);
DlResp read_dl_resp(std::string_view body);

// Request bodies: compact JSON, keys in ascending byte order.
// {"duration_ms":…|null,"sample_rate":…,"start_frame":…,"take_id":"…"}
std::string take_registration_body(std::optional<std::uint64_t> duration_ms,
                                   std::uint32_t sample_rate, std::uint64_t start_frame,
                                   std::string_view take_id);
// {"sample_rate":…,"take_id":"…"}
std::string flac_registration_body(std::uint32_t sample_rate, std::string_view take_id);
// {"status":"…"}
std::string status_update_body(std::string_view status);

}  // namespace sorvane::transfer
