// Build-time generator of the embedded asset table: reads every file of the front end's build
// output, brotli-compresses it and writes a C++ source holding the streams as constant data, a
// perfect-hash slot table over their keys and the script hashes a content-security policy would
// use.
//
// usage: sorvane_embed_assets <ui/dist> <out.cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_hash.hpp"

namespace fs = std::filesystem;

namespace {

// SHA-256 (FIPS 180-4), only for the script hashes.
std::array<std::uint8_t, 32> sha256(const std::vector<unsigned char>& msg) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<unsigned char> m = msg;
  const std::uint64_t bits = static_cast<std::uint64_t>(msg.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<unsigned char>(bits >> (i * 8)));
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{m[off + 4 * i]} << 24) | (std::uint32_t{m[off + 4 * i + 1]} << 16) |
             (std::uint32_t{m[off + 4 * i + 2]} << 8) | std::uint32_t{m[off + 4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 =
          (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::string base64(const std::array<std::uint8_t, 32>& d) {
  static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    const std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += t[v & 63];
  }
  const std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8);  // 32 bytes leave two
  out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += '=';
  return out;
}

struct File {
  std::string key;
  std::vector<unsigned char> raw;
  std::vector<unsigned char> packed;
};

std::vector<unsigned char> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& raw) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), raw.data(), &n, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(n);
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The script hash of the first file whose key starts with prefix and ends with ".js".
std::optional<std::string> script_hash(const std::vector<File>& files, const std::string& prefix) {
  for (const File& f : files) {
    if (f.key.rfind(prefix, 0) == 0 && f.key.size() > 3 && f.key.ends_with(".js")) {
      return "'sha256-" + base64(sha256(f.raw)) + "'";
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: sorvane_embed_assets <ui/dist> <out.cpp>\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out_path = argv[2];
  std::error_code ec;
  if (!fs::is_regular_file(dist / "index.html", ec)) {
    std::cerr << "error: the front end is not built: " << (dist / "index.html").string()
              << " is missing. Run `npm ci && npm run build` in ui/ (scripts/build.sh does it).\n";
    return 1;
  }
  try {
    std::vector<File> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      File f;
      f.key = "/" + fs::relative(entry.path(), dist).generic_string();
      f.raw = read_all(entry.path());
      f.packed = compress(f.raw);
      files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.key < b.key; });

    // Smallest power-of-two slot table with a seed that puts every key in a slot of its own.
    std::size_t slots = 1;
    while (slots < files.size()) slots *= 2;
    std::uint64_t seed = 0;
    for (bool found = false; !found;) {
      for (seed = 0; seed < 4096 && !found; ++seed) {
        std::set<std::size_t> used;
        found = true;
        for (const File& f : files) {
          if (!used.insert(sorvane::shell::asset_key_hash(f.key, seed) & (slots - 1)).second) {
            found = false;
            break;
          }
        }
        if (found) break;
      }
      if (!found) slots *= 2;
    }
    std::vector<int> slot_of(slots, -1);
    for (std::size_t i = 0; i < files.size(); ++i) {
      slot_of[sorvane::shell::asset_key_hash(files[i].key, seed) & (slots - 1)] =
          static_cast<int>(i);
    }

    std::vector<std::string> hashes;
    for (const char* prefix : {"/assets/core-", "/assets/event-", "/assets/index-"}) {
      if (auto h = script_hash(files, prefix)) hashes.push_back(*h);
    }

    std::ostringstream o;
    o << "// Generated by sorvane_embed_assets from the front end's build output. Do not edit.\n"
         "#include \"shell/assets.hpp\"\n\nnamespace sorvane::shell {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      o << "// " << files[i].key << "\nconstexpr unsigned char kData" << i << "[] = {";
      for (std::size_t j = 0; j < files[i].packed.size(); ++j) {
        if (j % 24 == 0) o << "\n";
        o << static_cast<unsigned>(files[i].packed[j]) << ",";
      }
      o << "\n};\n\n";
    }
    o << "constexpr EmbeddedAsset kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      o << "    {" << cpp_string(files[i].key) << ", kData" << i << ", sizeof kData" << i << ", "
        << files[i].raw.size() << "},\n";
    }
    o << "};\n\nconstexpr std::int16_t kSlots[] = {";
    for (int s : slot_of) o << s << ",";
    o << "};\n\nconstexpr std::string_view kScriptHashes[] = {";
    for (const auto& h : hashes) o << cpp_string(h) << ",";
    if (hashes.empty()) o << "\"\"";
    o << "};\n\n}  // namespace\n\nconst AssetTable& embedded_assets() {\n"
         "  static constexpr AssetTable kTable{kEntries, std::size(kEntries), kSlots, "
         "std::size(kSlots), "
      << seed << "ULL, kScriptHashes, " << hashes.size()
      << "};\n  return kTable;\n}\n\n}  // namespace sorvane::shell\n";

    // The same table as before is left untouched, so that a front end built again with the same
    // output compiles and links nothing again.
    const std::string text = o.str();
    std::string before;
    if (std::ifstream in{out_path, std::ios::binary}) {
      before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (before != text) {
      fs::create_directories(out_path.parent_path());
      std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + out_path.string());
    }
    std::cout << "[embed-assets] " << files.size() << " files from " << dist.string()
              << (before == text ? " (unchanged)" : "") << "\n";
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
