// The transfer's HTTP client over one libcurl easy handle; the forming of API URLs and header
// values is url_text.cpp.
#include "http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sockets.hpp"

namespace sorvane::transfer {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_timings_mu;
TransferTimings g_timings;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]), lb = static_cast<unsigned char>(b[i]);
    if (std::tolower(la) != std::tolower(lb)) return false;
  }
  return true;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t p = text.find(what); p != std::string::npos;
       p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
}

// The client's description of a failure, with nothing of the URL's query or the token in it.
std::string describe(CURLcode rc, const char* errbuf, const Request& r) {
  std::string text = (errbuf && errbuf[0]) ? std::string(errbuf) : curl_easy_strerror(rc);
  replace_all(text, r.url, "<url>");
  if (auto q = r.url.find('?'); q != std::string::npos && q + 1 < r.url.size())
    replace_all(text, std::string_view(r.url).substr(q + 1), "<query>");
  for (const auto& h : r.headers) {
    if (iequals(h.name, "authorization") && h.value.size() > 7) {
      replace_all(text, std::string_view(h.value).substr(7), "<token>");
    }
  }
  return text;
}

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw SendError("out of memory building the request headers");
    list = next;
  }
};

// The kernel's pace of a socket's sending, bytes/s (0: none). TCP then spaces its own packets at
// that rate, with or without a pacing queue discipline on the interface.
void pace_socket(curl_socket_t s, std::uint64_t rate) {
  platform::pace_socket(static_cast<std::intptr_t>(s), rate);
}

}  // namespace

struct PacedSockets {
  std::vector<curl_socket_t> sockets;  // open, in the order they were made
  std::uint64_t rate = 0;

  // Asks the pace again and gives every open socket a changed one.
  void follow(const std::function<std::uint64_t()>& pace) {
    std::uint64_t now = 0;
    try {
      now = pace();
    } catch (...) {
      now = 0;  // a pace that cannot tell is no pace
    }
    if (now == rate) return;
    rate = now;
    for (curl_socket_t s : sockets) pace_socket(s, rate);
  }
  static int on_open(void* user, curl_socket_t s, curlsocktype) {
    auto* p = static_cast<PacedSockets*>(user);
    try {
      p->sockets.push_back(s);
    } catch (...) {
      return CURL_SOCKOPT_ERROR;  // a socket it could not follow is not used
    }
    pace_socket(s, p->rate);
    return CURL_SOCKOPT_OK;
  }
  static int on_close(void* user, curl_socket_t s) {
    auto* p = static_cast<PacedSockets*>(user);
    p->sockets.erase(std::remove(p->sockets.begin(), p->sockets.end(), s), p->sockets.end());
    return platform::close_socket(static_cast<std::intptr_t>(s));
  }
};

namespace {

// A pace kept by holding the exchange back: a bucket that holds at most `size` bytes' credit.
struct PaceBucket {
  double size = 0;
  double credit = 0;
  std::chrono::steady_clock::time_point credit_at;

  void start(double bytes) {
    size = bytes;
    credit = bytes;
    credit_at = std::chrono::steady_clock::now();
  }
  // Holds the exchange back until `len` more bytes keep to the pace.
  void keep(const std::function<std::uint64_t()>& pace, std::size_t len) {
    std::uint64_t rate = 0;
    try {
      rate = pace();
    } catch (...) {
      rate = 0;  // a pace that cannot tell is no pace
    }
    const auto now = std::chrono::steady_clock::now();
    if (rate == 0) {
      credit = size;
      credit_at = now;
      return;
    }
    const double r = static_cast<double>(rate);
    credit = std::min(size, credit + r * std::chrono::duration<double>(now - credit_at).count());
    credit_at = now;
    credit -= static_cast<double>(len);
    if (credit >= 0) return;
    const auto wait = std::chrono::duration<double>(-credit / r);
    std::this_thread::sleep_for(wait);
    credit = 0;
    credit_at = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  }
};

struct Exchange {
  CURL* h = nullptr;
  const std::function<bool(long, const std::string&)>* on_head = nullptr;
  const std::function<void(std::string_view)>* on_chunk = nullptr;
  bool head_done = false;
  bool stopped = false;
  long status = 0;
  std::string content_type;
  std::exception_ptr failure;
  const DownloadGuard* guard = nullptr;
  std::chrono::steady_clock::time_point start;
  std::uint64_t received = 0;
  std::optional<std::string> guard_tripped;
  const std::function<std::uint64_t()>* pace = nullptr;  // of a paced request
  PacedSockets* pacing = nullptr;
  // Of a request read at a pace.
  const std::function<std::uint64_t()>* receive_pace = nullptr;
  PaceBucket received_credit;
  // Of a paced request whose body the client hands to the connection at the pace itself (where
  // the system paces no socket): the body and how much of it has gone.
  const std::string* send_body = nullptr;
  std::size_t sent = 0;
  PaceBucket sent_credit;
};

// A receive-paced connection's receive buffer, and the most it reads at once: the window the
// sender may fill ahead of the pace, and the burst each read lets in.
constexpr int kPacedReceiveBuffer = 32 * 1024;
constexpr long kPacedReadSize = 8 * 1024;
// A body paced by the client goes to the connection in pieces of this size at most.
constexpr std::size_t kPacedWriteSize = 8 * 1024;

int small_receive_buffer(void*, curl_socket_t s, curlsocktype) {
  const int size = kPacedReceiveBuffer;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  return CURL_SOCKOPT_OK;
}

// The body of a request that the client paces itself, handed to libcurl as the pace allows.
std::size_t on_send(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = std::min({size * n, x->send_body->size() - x->sent, kPacedWriteSize});
  if (len == 0) return 0;
  x->sent_credit.keep(*x->pace, len);
  std::memcpy(data, x->send_body->data() + x->sent, len);
  x->sent += len;
  return len;
}

// Where libcurl sends the body again (a new connection, a redirect), it starts over there.
int on_send_seek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > x->send_body->size())
    return CURL_SEEKFUNC_FAIL;
  x->sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

// Sets guard_tripped when the exchange has run out of time or falls below the average rate.
bool guard_trips(Exchange& x) {
  if (!x.guard) return false;
  if (x.guard_tripped) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - x.start);
  const DownloadGuard& g = *x.guard;
  if (g.budget.count() > 0 && elapsed > g.budget) {
    x.guard_tripped = "transfer took longer than " + duration_text(g.budget);
  } else if (g.min_rate > 0 && elapsed >= g.grace && elapsed.count() > 0) {
    // received / seconds < min_rate, kept in integers.
    const auto ms = static_cast<std::uint64_t>(elapsed.count());
    if (x.received < g.min_rate * ms / 1000)
      x.guard_tripped =
          "transfer slower than " + std::to_string(g.min_rate) + " bytes/s on average";
  }
  return x.guard_tripped.has_value();
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.pace) x.pacing->follow(*x.pace);
  return guard_trips(x) ? 1 : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (x->head_done) return len;  // trailers
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    x->content_type.clear();
    return len;
  }
  if (trim_line(line).empty()) {
    long code = 0;
    curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // an interim 1xx head; the final one follows
    x->head_done = true;
    x->status = code;
    try {
      if (!(*x->on_head)(code, x->content_type)) {
        x->stopped = true;
        return 0;
      }
    } catch (...) {
      x->failure = std::current_exception();
      return 0;
    }
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && iequals(trim_line(line.substr(0, colon)), "content-type"))
    x->content_type = std::string(trim_line(line.substr(colon + 1)));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (x->failure) return 0;
  if (x->guard) {
    if (x->guard->max_bytes > 0 && len > x->guard->max_bytes - x->received) {
      x->guard_tripped = body_too_large_text(static_cast<std::size_t>(x->guard->max_bytes));
      return 0;
    }
    x->received += len;
    if (guard_trips(*x)) return 0;
  }
  if (x->receive_pace) x->received_credit.keep(*x->receive_pace, len);
  try {
    (*x->on_chunk)(std::string_view(data, len));
  } catch (...) {
    x->failure = std::current_exception();
    return 0;
  }
  return len;
}

}  // namespace

// ---- the client ------------------------------------------------------------------------------

namespace {
long stall_window_seconds() {
  const auto window = transfer_timings().stall_window;
  return std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(window).count()));
}
}  // namespace

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> limit)
    : pacing_(std::make_unique<PacedSockets>()), limit_(limit) {
  if (!limit_) stall_seconds_ = stall_window_seconds();
  global_init();
  handle_ = curl_easy_init();
  if (!handle_) throw SendError("could not create an HTTP handle");
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string body_too_large_text(std::size_t limit) {
  return limit % (std::size_t{1} << 20) == 0
             ? "reply body larger than " + std::to_string(limit >> 20) + " MiB"
             : "reply body larger than " + std::to_string(limit) + " bytes";
}

Response HttpClient::fetch(const Request& request) {
  struct TooLarge {};
  Response resp;
  Streamed s;
  try {
    s = stream(
        request, [](long, const std::string&) { return true; },
        [&resp, &request](std::string_view piece) {
          if (piece.size() > request.max_body - resp.body.size()) throw TooLarge{};
          resp.body.append(piece);
        });
  } catch (const TooLarge&) {
    // What arrived is dropped at once: a reply that long is never held.
    resp.body = std::string();
    resp.status = last_status_;
    resp.body_error = body_too_large_text(request.max_body);
    return resp;
  }
  resp.status = s.status;
  resp.content_type = std::move(s.content_type);
  resp.body_error = std::move(s.body_error);
  return resp;
}

HttpClient::Streamed HttpClient::stream(
    const Request& request, const std::function<bool(long, const std::string&)>& on_head,
    const std::function<void(std::string_view)>& on_chunk) {
  auto* h = static_cast<CURL*>(handle_);
  curl_easy_reset(h);  // keeps the connection cache

  UrlHandle url;
  if (!url.u) throw SendError("out of memory parsing the URL");
  if (has_line_break_or_nul(request.url)) throw SendError("the URL holds a line break or NUL");
  // No scheme guessing: a URL without a scheme is refused, as is any scheme but http and https.
  if (CURLUcode uc = curl_url_set(url.u, CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS);
      uc != CURLUE_OK) {
    throw SendError(std::string("invalid URL: ") + curl_url_strerror(uc));
  }
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(url.u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) scheme_text = scheme;
  curl_free(scheme);
  if (!iequals(scheme_text, "http") && !iequals(scheme_text, "https"))
    throw SendError("URL scheme is not allowed: " + scheme_text);

  HeaderList headers;
  for (const auto& hd : request.headers) {
    if (has_line_break_or_nul(hd.name) || has_line_break_or_nul(hd.value))
      throw SendError("a header value holds a line break or NUL");
    headers.add(hd.name + ": " + hd.value);
  }
  // No "Expect: 100-continue" round trip before large bodies.
  headers.add("Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange x;
  x.h = h;
  x.on_head = &on_head;
  x.on_chunk = &on_chunk;
  if (request.guard) {
    x.guard = &*request.guard;
    x.start = std::chrono::steady_clock::now();
  }

  curl_easy_setopt(h, CURLOPT_CURLU, url.u);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);

  const std::optional<std::chrono::milliseconds> limit = request.timeout ? request.timeout : limit_;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit ? static_cast<long>(limit->count()) : 0L);
  // A request with a long limit of its own still ends when it stops moving.
  const long stall = request.timeout ? stall_window_seconds() : stall_seconds_;
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, stall > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
  if (request.pace) {
    // Only sockets opened for this exchange are known to it (a reused connection's is not), and
    // the paced connection is not kept for a later request.
    x.pace = &request.pace;
    x.pacing = pacing_.get();
    pacing_->follow(request.pace);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &PacedSockets::on_open);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, pacing_.get());
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &PacedSockets::on_close);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, pacing_.get());
  }
  if (request.receive_pace) {
    x.receive_pace = &request.receive_pace;
    x.received_credit.start(static_cast<double>(kPacedReadSize));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kPacedReadSize);
    // Paced from the start: a connection of its own whose receive buffer keeps the window small.
    bool paced = false;
    try {
      paced = request.receive_pace() > 0;
    } catch (...) {
      paced = false;
    }
    if (paced && !request.pace) {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &small_receive_buffer);
    }
  }
  if (x.guard || x.pace) {
    // The progress callback runs at least once a second, also while nothing arrives.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    static const std::string kEmpty;
    const std::string& body = request.body ? *request.body : kEmpty;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (x.pace && !platform::system_paces_sockets()) {
      // The system spaces no socket's packets here: the body goes to the connection at the pace,
      // the kernel holding no more of it ahead than its pieces.
      x.send_body = &body;
      x.sent_credit.start(static_cast<double>(kPacedWriteSize));
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_send);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_send_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  last_status_ = x.status;
  if (x.failure) std::rethrow_exception(x.failure);

  Streamed out;
  out.status = x.status;
  out.content_type = std::move(x.content_type);
  if (x.stopped) return out;
  if (x.guard_tripped) {
    if (!x.head_done) throw SendError(*x.guard_tripped);
    out.body_error = std::move(x.guard_tripped);
    return out;
  }
  if (rc != CURLE_OK) {
    // Without a total limit, a time-out can only be the stall guard.
    std::string why =
        rc == CURLE_OPERATION_TIMEDOUT && !limit && stall > 0
            ? "transfer stalled: less than 1 byte/s for " + std::to_string(stall) + " s"
            : describe(rc, errbuf, request);
    if (!x.head_done) throw SendError(why);
    out.body_error = std::move(why);
    return out;
  }
  if (!x.head_done) throw SendError("the server answered without a reply head");
  out.body_read = true;
  return out;
}

// ---- time limits and retry gaps -----------------------------------------------------------------

std::chrono::milliseconds upload_limit_for(std::uint64_t bytes) {
  const TransferTimings t = transfer_timings();
  const std::uint64_t rate = std::max<std::uint64_t>(1, t.upload_min_rate);
  const std::uint64_t extra_ms = bytes / rate * 1000 + bytes % rate * 1000 / rate;
  const std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<long>::max() / 2);
  return t.upload_limit + std::chrono::milliseconds(std::min(extra_ms, most));
}

TransferTimings transfer_timings() {
  std::lock_guard lock(g_timings_mu);
  return g_timings;
}

DownloadGuard download_guard(std::uint64_t max_bytes) {
  const TransferTimings t = transfer_timings();
  DownloadGuard g;
  g.max_bytes = max_bytes;
  g.budget = t.download_budget;
  g.min_rate = t.download_min_rate;
  g.grace = t.download_rate_grace;
  return g;
}

void set_transfer_timings_for_tests(const TransferTimings& timings) {
  std::lock_guard lock(g_timings_mu);
  g_timings = timings;
}

}  // namespace sorvane::transfer
