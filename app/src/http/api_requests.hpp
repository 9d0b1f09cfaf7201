#pragma once
// The server requests the transfer commands send (take registration, status update, take list,
// download URLs, presigned upload, audio download) and the three request operations they share.
// Every failure is thrown as std::runtime_error with the text of the operation or the caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.hpp"
#include "http/server_records.hpp"
#include "util/log.hpp"

namespace sorvane::transfer {

// "{apiUrl}/projects/{}/tracks/{}/takes"
std::string takes_url(std::string_view api_url, std::string_view project_id,
                      std::string_view track_id);

// Take registration (#1) or FLAC re-registration (#2): POST of `body` with the bearer token.
// Throws SendError when the request cannot be sent.
Response send_registration(HttpClient& client, const std::string& url, std::string_view token,
                           std::string body);

// Take list (#5). Throws SendError when the request cannot be sent.
Response send_take_list(HttpClient& client, std::string_view api_url, std::string_view token,
                        std::string_view project_id, std::string_view track_id);

// Download URL with a format (#7). Throws SendError when the request cannot be sent.
Response send_download_url_request(HttpClient& client, std::string_view api_url,
                                   std::string_view token, std::string_view take_id,
                                   std::string_view format);

// The body text of a failing reply ("" when the body could not be read).
std::string failing_body_text(const Response& r);

// The Opus download URL of a take: "get download URL: {}", "download URL request failed ({}):
// {}", "parse download URL: {}".
std::string fetch_download_url(HttpClient& client, std::string_view api_url, std::string_view token,
                               std::string_view take_id);

// PUT of the whole file at `path` to a presigned URL: "failed to read {}: {}", "upload failed:
// {}", "S3 upload returned {}". Logs "[upload] uploading {} ({} bytes)". `pace`: the request's
// (none when empty).
void upload_to_presigned_url(HttpClient& client, const std::string& url,
                             const std::filesystem::path& path, std::string_view content_type,
                             std::function<std::uint64_t()> pace = {});

// PATCH of the take's status: "{} status update failed: {}", "{} status update returned {}".
void update_take_status(HttpClient& client, std::string_view api_url, std::string_view token,
                        std::string_view take_id, std::string_view status);

}  // namespace sorvane::transfer
