/*
 * Fetches a take's audio over HTTP and bounds how large it may be. A caller asks the server for a
 * storage URL, works out a byte cap from the take's length or frame count, and streams the body to
 * disk under that cap. Failures leave here as exceptions with readable text, except a failing
 * storage status, which is returned. The lock table is the one piece of state shared between
 * calls.
 */
#include "commands/sync/file_download.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "http/api_requests.hpp"
#include "platform/file.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"

namespace sorvane {
namespace fs = std::filesystem;
using namespace transfer;

namespace {

// A file of the system's C library; closed on destruction.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
};

}  // namespace

NameLocks& name_locks() {
  static NameLocks locks;
  return locks;
}

// The encoder's 4000 bytes per 20 ms are 200 bytes per ms. For 10000 ms: 11000 * 200 = 2200000,
// plus a quarter is 2750000, plus 64 KiB gives 2815536. Zero or negative lengths count as unknown.
std::uint64_t proxy_cap(std::int64_t duration_ms) {
  if (duration_ms <= 0) return transfer_timings().unknown_proxy_cap;
  const auto ms = static_cast<std::uint64_t>(duration_ms);
  // Keeps the product below from wrapping round to a small cap, which would cut off a valid
  // download.
  if (ms > UINT64_MAX / 1000) return UINT64_MAX;
  return (ms + 1000) * 200 / 4 * 5 + (std::uint64_t{64} << 10);
}

std::uint64_t master_cap(std::uint64_t frames, std::uint16_t channels) {
  if (frames == 0 || channels == 0) return transfer_timings().unknown_file_cap;
  // Divides instead of multiplying, so the test itself cannot overflow; channels is known to be
  // nonzero here.
  if (frames > UINT64_MAX / 64 / channels) return UINT64_MAX;
  return frames * channels * 4 / 8 * 9 + (std::uint64_t{1} << 20);
}

StreamedFile stream_to_file(
    HttpClient& client, const std::string& url, const fs::path& path, const StreamTexts& texts,
    std::uint64_t max_bytes, const std::function<std::uint64_t()>& receive_pace,
    const std::function<std::optional<std::string>(std::string_view)>& head_check) {
  std::string head;
  Request r;
  r.url = url;
  r.guard = download_guard(max_bytes);
  r.receive_pace = receive_pace;
  File out;
  StreamedFile result;
  bool created = false;
  try {
    HttpClient::Streamed s;
    try {
      s = client.stream(
          r,
          [&](long status, const std::string&) {
            if (!is_success(status)) {
              result.failing = status;
              return false;
            }
            out.f = platform::open_stream(path, "wb");
            if (!out.f)
              throw std::runtime_error(
                  fmt::format(fmt::runtime(texts.create), last_os_error_text()));
            created = true;
            return true;
          },
          [&](std::string_view piece) {
            if (piece.empty()) return;
            // Gathers the head across pieces of any size. Once it holds kHeadBytes this branch is
            // skipped, so the check runs at most once; by then earlier pieces may already be on
            // disk, and the catch below removes them.
            if (head_check && head.size() < kHeadBytes) {
              head.append(piece.substr(0, kHeadBytes - head.size()));
              if (head.size() == kHeadBytes)
                if (std::optional<std::string> wrong = head_check(head))
                  throw std::runtime_error(*wrong);
            }
            if (std::fwrite(piece.data(), 1, piece.size(), out.f) != piece.size()) {
              const int e = errno;
              throw std::runtime_error(
                  fmt::format(fmt::runtime(texts.write),
                              e ? os_error_text(e) : "failed to write whole buffer"));
            }
            result.count += piece.size();
          });
    } catch (const SendError& e) {
      throw std::runtime_error(fmt::format(fmt::runtime(texts.send), e.what()));
    }
    // With a failing status no file was opened, so out.f is null and must not reach the flush and
    // close below.
    if (result.failing) return result;
    if (s.body_error)
      throw std::runtime_error(fmt::format(fmt::runtime(texts.read), *s.body_error));
    if (std::fflush(out.f) != 0)
      throw std::runtime_error(fmt::format(fmt::runtime(texts.flush), last_os_error_text()));
    // Closed by hand because the close can still report a lost write, which the destructor would
    // ignore. The pointer is cleared before the throw, or the catch would close the stream twice.
    const int rc = std::fclose(out.f);
    out.f = nullptr;
    if (rc != 0)
      throw std::runtime_error(fmt::format(fmt::runtime(texts.flush), last_os_error_text()));
  } catch (...) {
    // Closed before the removal, since Windows refuses to delete a file that is open this way. A
    // file that could not be opened is not removed: whatever stands at the path is not this
    // download's.
    out.close();
    if (created) remove_quietly(path);
    throw;
  }
  return result;
}

std::string fetch_dl_url(HttpClient& client, const std::string& api_url, const std::string& token,
                         const std::string& take_id, const std::string& format) {
  Response resp;
  try {
    resp = send_download_url_request(client, api_url, token, take_id, format);
  } catch (const SendError& e) {
    throw std::runtime_error(fmt::format("fetch download url: {}", e.what()));
  }
  if (!is_success(resp.status))
    throw std::runtime_error(fmt::format("API returned {}", status_text(resp.status)));
  if (resp.body_error) throw std::runtime_error("parse download url: " + *resp.body_error);
  try {
    return read_dl_resp(resp.body).download_url;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("parse download url: {}", e.what()));
  }
}

}  // namespace sorvane
