#pragma once
// HTTP for the server transfer: the status text of a reply, the body text of a failing reply, the
// forming of API URLs, and a small client over one libcurl easy handle.
//
// One HttpClient belongs to one command call and serves all of that call's requests, so
// connections are reused within the call and never across calls. Only http and https URLs are
// followed (also on redirects, which are not followed by default). Error descriptions never hold
// a request's URL query or a bearer token.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::transfer {

// ---- status texts ----------------------------------------------------------------------------

// The standard reason phrase of a status code, or nullptr when the code has none.
const char* reason_phrase(long code) noexcept;
// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);
inline bool is_success(long code) noexcept {
  return code >= 200 && code <= 299;
}

// ---- body text -------------------------------------------------------------------------------

// The charset parameter of a Content-Type value, lower-cased ("" when none is named).
std::string content_type_charset(std::string_view content_type);
// A reply body decoded as text by the charset its Content-Type names (UTF-8 when none, or when
// the charset is not one we know), malformed sequences replaced by U+FFFD. Known charsets:
// UTF-8, windows-1252 and its labels (ISO-8859-1, latin1, US-ASCII, ...), UTF-16LE/BE.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// ---- URLs and header values ------------------------------------------------------------------

// One path segment or query value: everything but ASCII letters, digits and "-", "_", "~", "."
// is percent-encoded (upper-case hex), and a segment that is exactly "." or ".." has its dots
// encoded too, so dot-segment removal can never retarget a request.
std::string encode_component(std::string_view s);

// A request part that would inject a header or cut a path: CR, LF or NUL.
bool has_line_break_or_nul(std::string_view s) noexcept;

// "{api_url}/{seg}/{seg}..." with each id segment encoded. `segments` alternates literal path
// words (kept as they are) and ids (encoded): the template is the caller's. The query, when given,
// is appended as "?{name}={encoded value}". Refuses (SendError) an id holding CR, LF or NUL.
struct UrlPart {
  std::string_view text;
  bool encode = false;  // true for ids and values
};
std::string api_url(
    std::string_view api_url, const std::vector<UrlPart>& path,
    std::optional<std::pair<std::string_view, std::string_view>> query = std::nullopt);

// A URL for log lines: any user name and password removed, and no query. Answers the text
// unchanged when it does not parse.
std::string loggable_url(std::string_view url);

// ---- the client ------------------------------------------------------------------------------

// The exchange failed (no connection, TLS, time limit, a URL or header value refused, the body
// broke off): what() is the client's own description.
class SendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Header {
  std::string name;
  std::string value;
};

// Bounds on the replies fetch() holds whole: JSON records, and the Opus proxy of one take.
inline constexpr std::size_t kJsonBodyLimit = std::size_t{8} << 20;
inline constexpr std::size_t kProxyBodyLimit = std::size_t{512} << 20;

// The body_error of a reply longer than its bound.
std::string body_too_large_text(std::size_t limit);

// The guards of one download, so that no server can keep it running or growing without end: a
// size cap, a budget for the whole exchange, and a minimum average rate that holds once the
// grace has passed. A guard that trips ends the exchange with its text (the body_error once the
// reply head has arrived).
struct DownloadGuard {
  std::uint64_t max_bytes = 0;          // 0: no cap
  std::chrono::milliseconds budget{0};  // 0: no budget
  std::uint64_t min_rate = 0;           // bytes per second over the whole exchange; 0: none
  std::chrono::milliseconds grace{0};   // the rate is not judged before this
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // A limit on this request alone, from the start of sending to the end of the reply, in place of
  // the client's own; such a request also ends when it moves under 1 byte/s for the stall window.
  std::optional<std::chrono::milliseconds> timeout;
  // The most body bytes fetch() holds in memory; a longer reply ends with body_error.
  std::size_t max_body = kJsonBodyLimit;
  std::optional<DownloadGuard> guard;
  // The most bytes per second the body goes out at for now (0: as fast as the link takes it),
  // asked again as the exchange goes, so a pace can begin and end during it. The kernel spaces
  // the connection's packets at that rate where it paces sockets (Linux), and elsewhere the
  // client hands the body to the connection at that rate in pieces of 8 KiB, so the body never
  // builds a queue on the link ahead of other traffic sharing it. A paced request has a
  // connection of its own, closed after it.
  std::function<std::uint64_t()> pace;
  // The most bytes per second the reply's body is read at for now (0: as fast as it comes), asked
  // again as it comes, in reads of 8 KiB. Paced from the start, the request has a connection of
  // its own (closed after it) with a small receive buffer, so the window it offers holds the
  // sender to that rate and the body never builds a queue on the link ahead of other traffic
  // sharing it.
  std::function<std::uint64_t()> receive_pace;
};

// Sets the bearer token header; refuses (SendError) a token holding CR, LF or NUL.
void add_bearer(Request& r, std::string_view token);
// The JSON body with its content type.
void set_json_body(Request& r, std::string body);

struct Response {
  long status = 0;
  std::string content_type;
  std::string body;
  // Set when the reply's head arrived but its body could not be read whole.
  std::optional<std::string> body_error;
};

struct PacedSockets;

class HttpClient {
 public:
  // `limit`: the total time limit of every request of this client. A client without one instead
  // gives up on an exchange that moves less than one byte per second for the stall window of
  // transfer_timings() (60 s), so no request waits forever on a stalled server. Throws SendError
  // with the client's description when the handle cannot be made.
  explicit HttpClient(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply, at most request.max_body bytes of it (a longer
  // body ends the exchange with body_error). Throws SendError when no reply head arrives.
  Response fetch(const Request& request);

  // Sends the request; on the reply's head calls on_head(status, content_type), which answers
  // whether to read the body; then hands each piece of the body to on_chunk as it arrives. An
  // exception thrown by either callback ends the exchange and is rethrown as it is. Throws
  // SendError when no reply head arrives; a body that breaks off afterwards is answered in
  // body_error (the pieces before it have been handed over).
  struct Streamed {
    long status = 0;
    std::string content_type;
    bool body_read = false;
    std::optional<std::string> body_error;
  };
  Streamed stream(const Request& request,
                  const std::function<bool(long status, const std::string& content_type)>& on_head,
                  const std::function<void(std::string_view piece)>& on_chunk);

 private:
  void* handle_ = nullptr;  // CURL*
  // The sockets of paced connections and their pace. The client's, not one exchange's: libcurl
  // keeps a connection's socket callbacks until it closes the connection.
  std::unique_ptr<PacedSockets> pacing_;
  std::optional<std::chrono::milliseconds> limit_;
  long stall_seconds_ = 0;
  long last_status_ = 0;  // of the latest exchange, for a reply that fetch() cut short
};

// ---- time limits and retry gaps -----------------------------------------------------------------

struct TransferTimings {
  // The upload client's limit for each request. A presigned upload of n bytes has this plus the
  // time n takes at upload_min_rate (bytes/s), so any take uploads on a link that keeps that rate
  // on average (upload_limit_for).
  std::chrono::milliseconds upload_limit{300'000};
  std::uint64_t upload_min_rate = 32 * 1024;
  // A take's upload while this participant sends live audio: the pace it keeps (bytes/s; never
  // under upload_min_rate, so the limit above still holds). A quarter of a 2 Mbit/s uplink: the
  // 128 kbit/s stream and the rest of the link's traffic keep the other three quarters.
  std::uint64_t live_upload_rate = 64 * 1024;
  // A take's download while this participant listens to a live stream: the pace it is read at
  // (never under download_min_rate), a quarter of a 2 Mbit/s downlink, which brings a take's
  // 128 kbit/s proxy in a quarter of the take's length.
  std::uint64_t live_download_rate = 64 * 1024;
  // The status update waits n * this after its n-th failed attempt.
  std::chrono::milliseconds retry_gap_unit{1'000};
  // A client without a total limit ends an exchange that moves under 1 byte/s this long (whole
  // seconds, at least one).
  std::chrono::milliseconds stall_window{60'000};
  // Every download of a take's audio: its budget, the average rate it must keep once the grace
  // has passed, and its size cap when nothing tells what the take can be at most (an Opus proxy,
  // any other file).
  std::chrono::milliseconds download_budget{1'800'000};
  std::uint64_t download_min_rate = 8192;
  std::chrono::milliseconds download_rate_grace{30'000};
  std::uint64_t unknown_proxy_cap = std::uint64_t{512} << 20;
  std::uint64_t unknown_file_cap = std::uint64_t{2} << 30;
};
// The guard of a download that can be `max_bytes` long at most, with the budget and rate above.
DownloadGuard download_guard(std::uint64_t max_bytes);
// The limit of a presigned upload of `bytes` bytes.
std::chrono::milliseconds upload_limit_for(std::uint64_t bytes);
TransferTimings transfer_timings();
// Tests shorten the limit and the gaps.
void set_transfer_timings_for_tests(const TransferTimings& timings);

}  // namespace sorvane::transfer
