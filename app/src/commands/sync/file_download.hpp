#pragma once
// What every download of the sync module stands on: a lock per name across concurrent commands,
// the most a take's proxy or master can be, a body streamed into a file under the download guards,
// and the storage URL the server hands out for a take's file.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/http_client.hpp"

namespace sorvane {

// Serialises the work on one name (a take's download files, an export's destination) across
// concurrent commands; different names never wait for each other.
class NameLocks {
 public:
  class Guard {
   public:
    Guard(NameLocks& locks, std::string name) : locks_(locks), name_(std::move(name)) {
      std::unique_lock lk(locks_.mu_);
      locks_.cv_.wait(lk, [&] { return !locks_.held_.count(name_); });
      locks_.held_.insert(name_);
    }
    ~Guard() {
      {
        std::lock_guard lk(locks_.mu_);
        locks_.held_.erase(name_);
      }
      locks_.cv_.notify_all();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    NameLocks& locks_;
    std::string name_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

NameLocks& name_locks();

// The most an Opus proxy of a take `duration_ms` long can be: every 20 ms packet at the encoder's
// largest (4000 bytes), a second more for the pre-skip and padding, and a quarter on top for the
// Ogg pages. A take whose length is unknown gets the fixed proxy cap.
std::uint64_t proxy_cap(std::int64_t duration_ms);

// The most a FLAC master of `frames` x `channels` can be: 32-bit samples stored verbatim, an
// eighth on top for the frame headers and a MiB for the metadata.
std::uint64_t master_cap(std::uint64_t frames, std::uint16_t channels);

// Streams an audio download into `path` under the download guards: the file is created only
// once the storage has answered with a successful status, and is removed again whenever the
// download does not end whole. A failing status is answered, not thrown.
struct StreamTexts {
  const char* send;    // the request could not be sent
  const char* create;  // the file could not be made
  const char* read;    // the body broke off or tripped a guard
  const char* write;   // a write failed
  const char* flush;   // the flush or close failed
};
struct StreamedFile {
  long failing = 0;  // a status outside 2xx (nothing was written)
  std::uint64_t count = 0;
};
// The first bytes of a body a head check looks at.
inline constexpr std::size_t kHeadBytes = 4096;

// `head_check` (if given) sees the body's first kHeadBytes once they are in and may refuse them
// with its text: the download stops there (a body shorter than that is the caller's to check).
StreamedFile stream_to_file(
    transfer::HttpClient& client, const std::string& url, const std::filesystem::path& path,
    const StreamTexts& texts, std::uint64_t max_bytes,
    const std::function<std::uint64_t()>& receive_pace = {},
    const std::function<std::optional<std::string>(std::string_view)>& head_check = {});

// The storage URL of the take's file in `format` ("opus", "flac"), as the server answers it.
std::string fetch_dl_url(transfer::HttpClient& client, const std::string& api_url,
                         const std::string& token, const std::string& take_id,
                         const std::string& format);

}  // namespace sorvane
