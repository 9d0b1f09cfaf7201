/*
 * Runs a Node server as a child process for the transfer tests and talks to it over HTTP. The
 * constructor spawns it, reads its address from a pipe and fetches a token; the other methods
 * build on that address, and seeding a take also sends the token. Scripting, the request log and
 * the reset go through one helper for the server's test-control paths, which throws on an
 * unexpected status. The destructor ends the child before deleting its data directory.
 */
#include "standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "commands/transfer_http.hpp"
#include "util/uuid.hpp"

extern char** environ;

namespace sorvane::test {

namespace fs = std::filesystem;
using transfer::HttpClient;
using transfer::Request;

Standin::Standin() {
  // A fresh UUID in the name keeps instances running at the same time out of each other's data.
  data_ = fs::temp_directory_path() / ("sorvane-standin-" + Uuid::new_v4().to_string());
  fs::create_directories(data_);
  const std::string main_js = std::string(SORVANE_SOURCE_DIR) + "/server/src/main.js";

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end, which is how its address gets back
  // here.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string data = data_.string();
  std::vector<std::string> args{"node",   main_js, "serve",          "--data", data,
                                "--port", "0",     "--test-control", "--quiet"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must stay unchanged until the spawn call
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its own write end: while it is open, a child that dies early would give
  // no end of file, and the loop below would wait out its deadline.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start node");
  }

  // The first line on standard output names the address: {"listening":"http://127.0.0.1:N"}.
  std::string line;
  // One deadline covers the whole line, not each read: if the first piece takes 5 s to come, the
  // next poll waits at most 15 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  try {
    url_ = nlohmann::json::parse(line.substr(0, line.find('\n'))).at("listening");
  } catch (const std::exception&) {
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the stand-in server did not start: " + line);
  }
  token_ = call("POST", "/__test/token").at("token");
}

Standin::~Standin() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 200 checks 10 ms apart give the child about 2 s to end after SIGTERM. Once it is
    // reaped, pid_ becomes -1, so SIGKILL is not sent to a number the system may have reused.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10'000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  fs::remove_all(data_, ec);
}

nlohmann::json Standin::call(const std::string& method, const std::string& path,
                             const std::string& body) const {
  HttpClient client;
  Request r;
  r.method = method;
  r.url = url_ + path;
  if (!body.empty()) transfer::set_json_body(r, body);
  auto resp = client.fetch(r);
  if (resp.status != 200)
    throw std::runtime_error("test control " + path + " answered " + std::to_string(resp.status));
  return nlohmann::json::parse(resp.body);
}

void Standin::script(std::string_view route, const nlohmann::json& replies) {
  call("POST", "/__test/script",
       nlohmann::json{{"route", std::string(route)}, {"replies", replies}}.dump());
}

std::vector<nlohmann::json> Standin::requests() const {
  std::vector<nlohmann::json> out;
  const nlohmann::json log = call("GET", "/__test/log");
  for (const auto& r : log.at("requests")) out.push_back(r);
  return out;
}

std::vector<nlohmann::json> Standin::requests(std::string_view route) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests())
    if (r.at("route") == route) out.push_back(r);
  return out;
}

void Standin::reset() {
  call("POST", "/__test/reset");
}

// Registration comes first because its reply holds the upload URLs; the status is set only after
// the uploads have succeeded.
void Standin::put_take(const std::string& project, const std::string& track,
                       const std::string& take, int sample_rate, const std::string& opus_bytes,
                       const std::string& flac_bytes, const std::string& status) {
  HttpClient client;
  auto api = [&](const std::string& method, const std::string& url, std::string body) {
    Request r;
    r.method = method;
    r.url = url;
    transfer::add_bearer(r, token_);
    transfer::set_json_body(r, std::move(body));
    auto resp = client.fetch(r);
    if (!transfer::is_success(resp.status))
      throw std::runtime_error(method + " " + url + " answered " + std::to_string(resp.status));
    return resp.body.empty() ? nlohmann::json() : nlohmann::json::parse(resp.body);
  };
  // Uploads go without the bearer token and must answer exactly 200, while api accepts whatever
  // is_success does.
  auto put = [&](const std::string& url, const std::string& bytes) {
    Request r;
    r.method = "PUT";
    r.url = url;
    r.body = bytes;
    if (client.fetch(r).status != 200) throw std::runtime_error("object upload refused");
  };
  auto reg = api(
      "POST",
      url_ + "/projects/" + transfer::encode_component(project) + "/tracks/" +
          transfer::encode_component(track) + "/takes",
      nlohmann::json{{"take_id", take}, {"sample_rate", sample_rate}, {"start_frame", 0}}.dump());
  put(reg.at("opus_upload_url"), opus_bytes);
  // Empty FLAC bytes mean a take with only its Opus object uploaded.
  if (!flac_bytes.empty()) put(reg.at("flac_upload_url"), flac_bytes);
  api("PATCH", url_ + "/takes/" + transfer::encode_component(take) + "/status",
      nlohmann::json{{"status", status}}.dump());
}

// Only the logged header name is lower-cased, so name must be passed in lower case: "content-type"
// finds "Content-Type". The first match wins, and present tells a missing header from an empty
// one.
std::string header_of(const nlohmann::json& request, std::string_view name, bool* present) {
  if (present) *present = false;
  for (const auto& h : request.at("headers")) {
    std::string k = h.at(0);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == name) {
      if (present) *present = true;
      return h.at(1);
    }
  }
  return {};
}

}  // namespace sorvane::test
