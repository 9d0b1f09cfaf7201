/*
 * Finds embedded files for request paths and unpacks them. resolve_asset normalises a path and
 * tries several keys through AssetTable::find; the entry it returns goes to decode_asset for its
 * bytes, while content_type_for works from a path's extension alone.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <stdexcept>

#include "shell/asset_hash.hpp"

namespace sorvane::shell {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  if (slot_count == 0) {
    return nullptr;
  }
  // The mask replaces a modulo and needs a power-of-two slot_count. One slot is looked at, with no
  // probing, so the seed must be the one the slots were laid out with.
  const std::int16_t i = slots[asset_key_hash(key, seed) & (slot_count - 1)];
  // A negative slot is empty. An unknown key can still land on a used slot, so the path is
  // compared too.
  if (i < 0 || entries[i].path != key) {
    return nullptr;
  }
  return &entries[i];
}

// A '%' without two hex digits after it is kept literally. Decoding is a single pass: "%2541"
// gives "%41", not "A".
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') {
    p.remove_suffix(1);
  }
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') {
    path.erase(0, 1);
  }
  if (path.empty()) {
    path = "index.html";
  }
  // "/docs/" becomes the key "/docs", then "/docs.html", then "/docs/index.html". If none exists
  // the start page is returned, so the result is null only when that is absent as well.
  const std::string key = "/" + path;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (const EmbeddedAsset* a = table.find(candidate)) {
      return a;
    }
  }
  return table.find("/index.html");
}

std::vector<unsigned char> decode_asset(const EmbeddedAsset& asset) {
  std::vector<unsigned char> out(asset.decoded_size);
  // Goes in as the buffer's capacity and comes back as the bytes written, so a stream that unpacks
  // to fewer bytes than recorded is rejected too.
  std::size_t n = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(asset.size, asset.data, &n, out.data());
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != asset.decoded_size) {
    throw std::runtime_error("decode asset " + std::string(asset.path) + ": corrupt brotli stream");
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".ico", "image/x-icon"},      {".webp", "image/webp"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  for (const Kind& k : kKinds) {
    // The comparison is case-sensitive, so "a.PNG" gets the fallback type.
    if (path.size() >= k.ext.size() && path.substr(path.size() - k.ext.size()) == k.ext) {
      return k.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace sorvane::shell
