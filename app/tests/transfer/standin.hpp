#pragma once
// The stand-in server (server/) as a child process for one test: its own data folder, an
// ephemeral port on 127.0.0.1, test control on, a bearer token minted through test control.
#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::test {

class Standin {
 public:
  Standin();
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

  // Queues the next replies of a route ("register", "list", "status", "download-url",
  // "storage-put", "storage-get"); see server/src/testctl.js for the reply forms.
  void script(std::string_view route, const nlohmann::json& replies);
  // Every request the server received so far, in order (method, target, route, auth, headers,
  // body); tokens, signatures and sign-in bodies show as "[redacted]".
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> requests(std::string_view route) const;
  void reset();

  // A take registered on the server with `bytes` uploaded as its proxy (and `flac` as its
  // master when given), then given `status`.
  void put_take(const std::string& project, const std::string& track, const std::string& take,
                int sample_rate, const std::string& opus_bytes, const std::string& flac_bytes = {},
                const std::string& status = "ready");

 private:
  nlohmann::json call(const std::string& method, const std::string& path,
                      const std::string& body = {}) const;

  std::filesystem::path data_;
  pid_t pid_ = -1;
  std::string url_;
  std::string token_;
};

// The value of a header of a logged request ("" when it is absent), and whether it is there.
std::string header_of(const nlohmann::json& request, std::string_view name,
                      bool* present = nullptr);

}  // namespace sorvane::test
