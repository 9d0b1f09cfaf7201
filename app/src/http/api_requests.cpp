// The server requests of the transfer and its shared request operations.
#include "http/api_requests.hpp"
#include "platform/paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "codecs/blocking_pool.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"

namespace sorvane::transfer {
// Builds the transfer's requests and runs each one through the caller's HttpClient, keeping no
// state between calls. The three send functions hand the Response back unjudged and let SendError
// through, so their callers check the status and word the errors. The remaining requests do both
// themselves: they turn a SendError or a failing status into a std::runtime_error that names the
// step. API requests carry the bearer token, while the presigned upload adds none.
std::string takes_url(std::string_view api_url, std::string_view project_id,
                      std::string_view track_id) {
  return transfer::api_url(
      api_url, {{"/projects/"}, {project_id, true}, {"/tracks/"}, {track_id, true}, {"/takes"}});
}

Response send_registration(HttpClient& client, const std::string& url, std::string_view token,
                           std::string body) {
  Request r;
  r.method = "POST";
  r.url = url;
  add_bearer(r, token);
  set_json_body(r, std::move(body));
  return client.fetch(r);
}

Response send_take_list(HttpClient& client, std::string_view api_url, std::string_view token,
                        std::string_view project_id, std::string_view track_id) {
  Request r;
  r.url = takes_url(api_url, project_id, track_id);
  add_bearer(r, token);
  // The reads ahead of a download keep its budget and rate, so a trickling server ends them too.
  r.guard = download_guard(kJsonBodyLimit);
  return client.fetch(r);
}

Response send_download_url_request(HttpClient& client, std::string_view api_url,
                                   std::string_view token, std::string_view take_id,
                                   std::string_view format) {
  Request r;
  r.url = transfer::api_url(api_url, {{"/takes/"}, {take_id, true}, {"/download-url"}},
                            std::pair{std::string_view("format"), format});
  add_bearer(r, token);
  // The guard caps the reply at kJsonBodyLimit besides its time budget and average rate. Tripped
  // before the reply head it surfaces as SendError, afterwards as body_error on the Response, so
  // callers have to check both.
  r.guard = download_guard(kJsonBodyLimit);
  return client.fetch(r);
}

std::string failing_body_text(const Response& r) {
  // A read that broke off can leave part of the text in the body; it is dropped here so that no
  // cut-off message is quoted.
  if (r.body_error) return {};
  return decode_body_text(r.body, r.content_type);
}

std::string fetch_download_url(HttpClient& client, std::string_view api_url, std::string_view token,
                               std::string_view take_id) {
  Response resp;
  try {
    resp = send_download_url_request(client, api_url, token, take_id, "opus");
  } catch (const SendError& e) {
    throw std::runtime_error(fmt::format("get download URL: {}", e.what()));
  }
  // The status is judged before body_error, so a failing reply is reported with its status even
  // when its body could not be read.
  if (!is_success(resp.status)) {
    throw std::runtime_error(fmt::format("download URL request failed ({}): {}",
                                         status_text(resp.status), failing_body_text(resp)));
  }
  if (resp.body_error) throw std::runtime_error("parse download URL: " + *resp.body_error);
  try {
    return read_download_url_response(resp.body).download_url;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("parse download URL: {}", e.what()));
  }
}

void upload_to_presigned_url(HttpClient& client, const std::string& url,
                             const std::filesystem::path& path, std::string_view content_type,
                             std::function<std::uint64_t()> pace) {
  std::string data;
  try {
    // The file is read on the blocking pool and get() hands back the bytes or the read error,
    // which the catch below words with the path. The task captures its own copy of the path.
    data = BlockingPool::shared()
               .spawn([path] {
                 std::string bytes;
                 if (int e = read_whole_file(path, bytes))
                   throw std::runtime_error(os_error_text(e));
                 return bytes;
               })
               .get();
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("failed to read {}: {}", platform::path_to_utf8(path), e.what()));
  }
  log_line(
      fmt::format("[upload] uploading {} ({} bytes)", platform::path_to_utf8(path), data.size()));
  Request r;
  r.method = "PUT";
  r.url = url;
  r.headers.push_back({"content-type", std::string(content_type)});
  // The limit grows with the file size, so it has to be taken before the next line moves the data
  // away. With a minimum rate of 1000 bytes/s, 2500 bytes would add 2500 ms to the base limit. A
  // stalled upload still ends sooner, through the client's stall window.
  r.timeout = upload_limit_for(data.size());
  r.body = std::move(data);
  r.pace = std::move(pace);
  Response resp;
  try {
    resp = client.fetch(r);
  } catch (const SendError& e) {
    throw std::runtime_error(fmt::format("upload failed: {}", e.what()));
  }
  if (!is_success(resp.status))
    throw std::runtime_error(fmt::format("S3 upload returned {}", status_text(resp.status)));
}

// Returning normally means the server answered with a success status; the reply's body is not
// looked at, nor is its text quoted on failure.
void update_take_status(HttpClient& client, std::string_view api_url, std::string_view token,
                        std::string_view take_id, std::string_view status) {
  Response resp;
  try {
    Request r;
    r.method = "PATCH";
    r.url = transfer::api_url(api_url, {{"/takes/"}, {take_id, true}, {"/status"}});
    add_bearer(r, token);
    set_json_body(r, status_update_body(status));
    resp = client.fetch(r);
  } catch (const SendError& e) {
    throw std::runtime_error(fmt::format("{} status update failed: {}", status, e.what()));
  }
  if (!is_success(resp.status)) {
    throw std::runtime_error(
        fmt::format("{} status update returned {}", status, status_text(resp.status)));
  }
}

}  // namespace sorvane::transfer
