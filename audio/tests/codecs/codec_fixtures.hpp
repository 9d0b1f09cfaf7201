#pragma once
// Small fixtures for the codec tests: a scratch folder, file helpers and a WAV image builder that
// can write any header field, valid or not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_platform.hpp"

namespace codec_test {

class TempDir {
 public:
  TempDir() { path_ = sorvane::test::make_temp_dir("sorvane-codecs-"); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A chunk's four-character tag, byte by byte like put16/put32: once inlined at -O2, gcc 12 takes a
// range insert into a vector that may still be empty for an overflow (-Wstringop-overflow).
inline void put_tag(std::vector<std::uint8_t>& b, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag[i]));
}

inline std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Every field of a WAV image; defaults make a valid 16-bit stereo 48 kHz PCM file.
struct WavImage {
  std::string riff = "RIFF", wave = "WAVE";
  std::uint16_t tag = 1;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  int block_align = -1;  // -1: channels * bits / 8
  int byte_rate = -1;    // -1: block_align * rate
  std::uint32_t fmt_len = 16;
  // Bytes after the 16-byte WAVEFORMAT (cbSize and extension), written as given.
  std::vector<std::uint8_t> fmt_extra;
  bool fmt_first = true;
  bool with_fmt = true;
  std::vector<std::uint8_t> chunks_before;  // extra chunks between fmt and data
  std::vector<std::uint8_t> data;
  int data_len = -1;  // -1: data.size()

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> fmt;
    const std::uint16_t ba = block_align >= 0 ? static_cast<std::uint16_t>(block_align)
                                              : static_cast<std::uint16_t>(channels * bits / 8);
    put_tag(fmt, "fmt ");
    put32(fmt, fmt_len);
    put16(fmt, tag);
    put16(fmt, channels);
    put32(fmt, rate);
    put32(fmt, byte_rate >= 0 ? static_cast<std::uint32_t>(byte_rate) : ba * rate);
    put16(fmt, ba);
    put16(fmt, bits);
    fmt.insert(fmt.end(), fmt_extra.begin(), fmt_extra.end());
    std::vector<std::uint8_t> dat;
    put_tag(dat, "data");
    put32(dat, data_len >= 0 ? static_cast<std::uint32_t>(data_len)
                             : static_cast<std::uint32_t>(data.size()));
    dat.insert(dat.end(), data.begin(), data.end());

    std::vector<std::uint8_t> b;
    b.insert(b.end(), riff.begin(), riff.end());
    put32(b, 0);
    b.insert(b.end(), wave.begin(), wave.end());
    if (with_fmt && fmt_first) b.insert(b.end(), fmt.begin(), fmt.end());
    b.insert(b.end(), chunks_before.begin(), chunks_before.end());
    b.insert(b.end(), dat.begin(), dat.end());
    if (with_fmt && !fmt_first) b.insert(b.end(), fmt.begin(), fmt.end());
    const auto riff_len = static_cast<std::uint32_t>(b.size() - 8);
    std::memcpy(b.data() + 4, &riff_len, 4);  // little-endian host
    return b;
  }
};

// A PCM WAV whose header states `data_bytes` of data, the file extended to hold them without
// writing a block (a sparse file: silence that takes no room).
inline std::string write_sparse_wav(const std::string& path, std::uint16_t channels,
                                    std::uint32_t rate, std::uint16_t bits,
                                    std::uint32_t data_bytes) {
  WavImage w;
  w.channels = channels, w.rate = rate, w.bits = bits;
  w.data_len = static_cast<int>(data_bytes > 0x7FFFFFFFu ? 0 : data_bytes);
  std::vector<std::uint8_t> b = w.bytes();
  const std::uint32_t at = static_cast<std::uint32_t>(b.size());
  std::memcpy(b.data() + at - 4, &data_bytes, 4);  // little-endian host
  const std::uint32_t riff = at - 8 + data_bytes;
  std::memcpy(b.data() + 4, &riff, 4);
  write_file(path, b);
  std::filesystem::resize_file(path, at + static_cast<std::uintmax_t>(data_bytes));
  return path;
}

// cbSize 22 and the rest of an extensible header: valid bits, mask, sub-format (1 PCM, 3 float).
inline std::vector<std::uint8_t> extensible(std::uint16_t valid_bits, std::uint8_t subformat,
                                            std::uint16_t cb_size = 22) {
  std::vector<std::uint8_t> e;
  put16(e, cb_size);
  put16(e, valid_bits);
  put32(e, 3);
  const std::uint8_t guid[16] = {subformat, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80,      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  e.insert(e.end(), guid, guid + 16);
  return e;
}

}  // namespace codec_test
