// What a capture file left by a crash holds: its header checked against the take's note, its
// whole frames counted from the file's size.
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "commands/session_store/take_recovery.hpp"
#include "engine/capture_file.hpp"
#include "platform/file.hpp"
#include "util/os_error.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// Reads a little-endian value whatever the host's byte order, from the highest byte down: 10 00 00
// 00 in hex gives 16. The cast to unsigned char keeps bytes of 0x80 and above from being
// sign-extended into the upper bits.
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint16_t get16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}

// `header` needs only the leading bytes, while `size` is the length of the whole file.
std::uint64_t capture_frames(std::string_view header, std::uint64_t size,
                             const RecordingNote& note) {
  // The header is written whole before the first sample; a shorter file holds no audio.
  if (size < kCaptureHeaderBytes || header.size() < kCaptureHeaderBytes) return 0;
  const char* h = header.data();
  // Accepts one layout only: a 16-byte fmt chunk, format tag 3 (IEEE float), 32 bits per sample,
  // and the data chunk directly after it. The length fields of RIFF and data are not consulted, as
  // the frame count comes from the file size.
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 ||
      get32(h + 16) != 16 || get16(h + 20) != 3 || get16(h + 34) != 32 ||
      std::memcmp(h + 36, "data", 4) != 0)
    throw std::runtime_error("not a capture file");
  if (get16(h + 22) != note.channels || get32(h + 24) != note.sample_rate)
    throw std::runtime_error("capture file does not match its note");
  // Both divisions round down, so a sample or frame cut off at the end is dropped: 20 stereo bytes
  // after the header are 5 floats, hence 2 frames.
  return (size - kCaptureHeaderBytes) / sizeof(float) / note.channels;
}

}  // namespace

std::uint64_t leftover_capture_frames(std::string_view bytes, const RecordingNote& note) {
  return capture_frames(bytes.substr(0, std::min(bytes.size(), kCaptureHeaderBytes)), bytes.size(),
                        note);
}

std::uint64_t leftover_capture_frames(const fs::path& capture, const RecordingNote& note) {
  const int fd = platform::open_file(capture, platform::kNoFollow);
  if (fd < 0) throw std::runtime_error(os_error_text(errno));
  char header[kCaptureHeaderBytes];
  std::size_t got = 0;
  // A read may deliver less than asked, so each one continues at offset `got`, and an interrupted
  // one is repeated. A file that ends inside the header leaves `got` short, which capture_frames
  // answers with 0.
  while (got < sizeof header) {
    const ssize_t r = platform::pread_file(fd, header + got, sizeof header - got, got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  const std::int64_t size = platform::seek_file(fd, 0, SEEK_END);
  // Closed before the size is checked, so the throw below leaks no descriptor.
  platform::close_file(fd);
  if (size < 0) throw std::runtime_error("capture file size unknown");
  return capture_frames(std::string_view(header, got), static_cast<std::uint64_t>(size), note);
}

}  // namespace sorvane
