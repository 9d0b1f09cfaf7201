#pragma once
// The front end, compiled into the executable: one brotli stream per file of ui/dist, keyed by
// its path with a leading "/", found through a perfect hash generated with the table.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-XXXXXXXX.js", ...
  const unsigned char* data;
  std::size_t size;          // stored (compressed) bytes
  std::size_t decoded_size;  // bytes after decompression
};

struct AssetTable {
  const EmbeddedAsset* entries;
  std::size_t count;
  const std::int16_t* slots;  // slot -> entry index, -1 when empty; size is a power of two
  std::size_t slot_count;
  std::uint64_t seed;
  // "'sha256-...'" of the bridge module for commands, the one for events and the bundle, for a
  // content-security policy; unused while none is set.
  const std::string_view* script_hashes;
  std::size_t script_hash_count;

  std::span<const EmbeddedAsset> files() const { return {entries, count}; }
  const EmbeddedAsset* find(std::string_view key) const;
};

// The table generated from ui/dist at build time.
const AssetTable& embedded_assets();

// The file answering a request path on our origin: trailing "/" and leading "/" removed, percent-
// decoded, empty meaning "index.html", then the exact key, key + ".html", key + "/index.html",
// and else the page itself. Null only when the table has no "/index.html".
const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view request_path);

// Decompresses one file into a buffer of its known size; throws std::runtime_error on a corrupt
// stream.
std::vector<unsigned char> decode_asset(const EmbeddedAsset& asset);

// Decodes %XX escapes; a malformed escape stays as it is.
std::string percent_decode(std::string_view text);

// The MIME type by the file's extension.
std::string_view content_type_for(std::string_view path);

}  // namespace sorvane::shell
