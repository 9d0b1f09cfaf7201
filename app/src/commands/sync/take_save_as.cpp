// The save of a take's server file to a path the user chooses: replaced only by a whole download
// of the audio asked for, all of its stream there.
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bridge/dialogs.hpp"
#include "codecs/blocking_pool.hpp"
#include "commands/sync/file_download.hpp"
#include "commands/sync/take_sync.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"

namespace sorvane {
namespace fs = std::filesystem;
using namespace transfer;

// ---- what a saved file must be ---------------------------------------------------------------

namespace {

std::uint32_t be24(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// A FLAC stream: "fLaC", then a STREAMINFO block of 34 bytes with a rate, channels and a sample
// size that some stream can have.
bool readable_flac(const unsigned char* b, std::size_t n) {
  if (n < 42 || std::memcmp(b, "fLaC", 4) != 0) return false;
  if ((b[4] & 0x7F) != 0 || be24(b + 5) != 34) return false;
  const unsigned char* si = b + 8;
  const std::uint32_t min_block = (std::uint32_t{si[0]} << 8) | si[1];
  const std::uint32_t max_block = (std::uint32_t{si[2]} << 8) | si[3];
  const std::uint32_t rate =
      (std::uint32_t{si[10]} << 12) | (std::uint32_t{si[11]} << 4) | (si[12] >> 4);
  const unsigned channels = ((si[12] >> 1) & 0x07) + 1;
  const unsigned bits = (((si[12] & 0x01) << 4) | (si[13] >> 4)) + 1;
  return min_block >= 16 && max_block >= min_block && rate > 0 && rate <= 655350 && channels >= 1 &&
         bits >= 4;
}

// An Ogg stream: its first page ("OggS", version 0, the stream's first page) and, for Opus, the
// identification header "OpusHead" of version 0.x with at least one channel as its first packet.
bool readable_ogg(const unsigned char* b, std::size_t n, bool opus) {
  if (n < 27 || std::memcmp(b, "OggS", 4) != 0 || b[4] != 0 || (b[5] & 0x02) == 0) return false;
  const std::size_t segments = b[26];
  if (n < 27 + segments) return false;
  const unsigned char* body = b + 27 + segments;
  const std::size_t left = n - 27 - segments;
  if (!opus) return segments > 0;
  return left >= 19 && std::memcmp(body, "OpusHead", 8) == 0 && (body[8] & 0xF0) == 0 &&
         body[9] >= 1;
}

std::optional<std::string> not_the_audio_in(std::string_view bytes, std::string_view format) {
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const bool flac = readable_flac(head, n);
  const bool ogg = readable_ogg(head, n, format == "opus");
  if (format == "flac" ? flac : format == "opus" ? ogg : (flac || ogg)) return std::nullopt;
  const char* want = format == "flac"   ? "a FLAC file"
                     : format == "opus" ? "an Ogg Opus file"
                                        : "a FLAC or Ogg file";
  return fmt::format("downloaded file is not {}: the saved file is left as it was", want);
}

// Whether the Ogg file's last page ends the file and ends its stream (the end-of-stream flag): a
// body cut short ends inside a page, or after one that is not the last.
bool ogg_ends_whole(const fs::path& file) {
  // The largest page: its header, 255 lacing values and 255 segments of 255 bytes.
  constexpr std::size_t kMaxPage = 27 + 255 + 255 * 255;
  const int fd = platform::open_file(file, platform::kReadOnly);
  if (fd < 0) return false;
  std::string tail;
  bool read = false;
  if (const auto info = platform::file_info(fd)) {
    const std::uint64_t from = info->size > kMaxPage ? info->size - kMaxPage : 0;
    tail.resize(static_cast<std::size_t>(info->size - from));
    std::size_t got = 0;
    while (got < tail.size()) {
      const ssize_t r = platform::pread_file(fd, tail.data() + got, tail.size() - got, from + got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    read = got == tail.size();
  }
  platform::close_file(fd);
  if (!read) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(tail.data());
  for (std::size_t at = tail.rfind("OggS"); at != std::string::npos;
       at = at == 0 ? std::string::npos : tail.rfind("OggS", at - 1)) {
    if (tail.size() - at < 27 || b[at + 4] != 0) continue;
    const std::size_t segments = b[at + 26];
    if (tail.size() - at < 27 + segments) continue;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += b[at + 27 + i];
    if (at + 27 + segments + body == tail.size()) return (b[at + 5] & 0x04) != 0;
  }
  return false;
}

// nullopt when the file, which begins as the audio asked for, holds all of its stream: a FLAC
// decodes to the total STREAMINFO states (and its MD5 where set), an Ogg stream ends with its
// last page. Else the error text that refuses it.
std::optional<std::string> not_whole(const fs::path& file) {
  constexpr const char* kLeft = "the saved file is left as it was";
  char head[4] = {};
  if (std::FILE* f = platform::open_stream(file, "rb")) {
    if (std::fread(head, 1, sizeof head, f) != sizeof head) std::memset(head, 0, sizeof head);
    std::fclose(f);
  }
  if (std::memcmp(head, "fLaC", 4) == 0) {
    try {
      blocking_check_flac(file).get();
    } catch (const std::exception& e) {
      return fmt::format("downloaded file is not whole ({}): {}", e.what(), kLeft);
    }
    return std::nullopt;
  }
  if (!ogg_ends_whole(file))
    return fmt::format("downloaded file is not whole (its Ogg stream does not end): {}", kLeft);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> not_the_audio_asked_for(const fs::path& file, std::string_view format) {
  char head[kHeadBytes];
  std::size_t n = 0;
  if (std::FILE* f = platform::open_stream(file, "rb")) {
    n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  return not_the_audio_in(std::string_view(head, n), format);
}

// ---- save_file_from_url ----------------------------------------------------------------------

std::string save_file_from_url(Dialogs& dialogs, const std::string& api_url,
                               const std::string& take_id, const std::string& format,
                               const std::string& token, const std::string& default_name) {
  const std::optional<std::string> chosen = dialogs.save_file("", default_name, {});
  if (!chosen) throw std::runtime_error("cancelled");
  const fs::path path = platform::path_from_utf8(*chosen);
  // The bytes go to a hidden part file beside the chosen one, which is replaced only by a whole
  // download: a broken or empty one leaves the chosen path as it was.
  const fs::path part =
      path.parent_path() /
      platform::path_from_utf8("." + platform::path_to_utf8(path.filename()) + ".part");

  HttpClient client;
  const std::string url = fetch_dl_url(client, api_url, token, take_id, format);
  NameLocks::Guard guard(name_locks(), "save\n" + platform::path_to_utf8(path));
  const StreamedFile got = stream_to_file(
      client, url, part,
      {"download file: {}", "create file: {}", "read chunk: {}", "write chunk: {}", "flush: {}"},
      transfer_timings().unknown_file_cap, {},
      // Refused from its first bytes: a large body that is not the audio is not downloaded whole.
      [&format](std::string_view head) { return not_the_audio_in(head, format); });
  if (got.failing)
    throw std::runtime_error(fmt::format("S3 returned {}", status_text(got.failing)));
  if (got.count == 0) {
    remove_quietly(part);
    throw std::runtime_error("downloaded file is empty");
  }
  // Only the audio asked for replaces the user's file: an error page, or anything else a storage
  // answered with 200, is dropped.
  if (const std::optional<std::string> wrong = not_the_audio_asked_for(part, format)) {
    remove_quietly(part);
    throw std::runtime_error(*wrong);
  }
  // A body cut short (a server or proxy that declared less than the file) still begins right.
  if (const std::optional<std::string> cut = not_whole(part)) {
    remove_quietly(part);
    throw std::runtime_error(*cut);
  }
  if (const int e = platform::rename_replace(part, path)) {
    remove_quietly(part);
    throw std::runtime_error(fmt::format("rename saved file: {}", os_error_text(e)));
  }
  return path_text(path);
}

}  // namespace sorvane
