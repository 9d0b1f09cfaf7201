/*
 * Compares the asset table built into the program with the front-end build on disk, then checks
 * how requests are mapped onto it. The first test walks both sides and needs equal sets of paths
 * and equal decoded bytes, so a stale table fails. The resolver tests use the same table and look
 * up the core script by prefix, because its full name is not fixed here. Content types and percent
 * decoding are tested on plain strings and need no table entry.
 */
#include "shell/assets.hpp"
#include "build_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using sorvane::shell::embedded_assets;
using sorvane::shell::resolve_asset;

namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty vector, which
// then shows up as a mismatch in the comparison.
std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first key of the table starting with prefix.
std::string key_with_prefix(const std::string& prefix) {
  for (const auto& a : embedded_assets().files()) {
    if (a.path.rfind(prefix, 0) == 0) return std::string(a.path);
  }
  // No match gives an empty string, which callers can test with empty().
  return {};
}

}  // namespace

TEST(EmbeddedAssets, HoldsExactlyTheFrontEndBuildByteForByte) {
  const fs::path dist = fs::path(sorvane::test::source_dir()) / "ui" / "dist";
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // Table keys start with "/" and use forward slashes, so the relative disk path is put into
    // that form before the sets are compared.
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& a : embedded_assets().files()) {
    embedded.insert(std::string(a.path));
    // A stored stream may be slightly larger than its content, but by less than 64 bytes.
    EXPECT_LT(a.size, a.decoded_size + 64) << a.path;
    // The leading "/" is cut off because joining an absolute path to dist would discard dist.
    EXPECT_EQ(sorvane::shell::decode_asset(a), read_file(dist / std::string(a.path.substr(1))))
        << a.path;
    // Comparing addresses also catches a repeated path: the set would merge the two, but find can
    // return just one of them.
    EXPECT_EQ(embedded_assets().find(a.path), &a);
  }
  EXPECT_EQ(embedded, on_disk);

  // The six files the page is made of.
  ASSERT_EQ(embedded.size(), 6u);
  for (const char* prefix : {"/index.html", "/assets/index-", "/assets/core-", "/assets/event-",
                             "/fonts/Inter-Variable.woff2"}) {
    EXPECT_FALSE(key_with_prefix(prefix).empty()) << prefix;
  }
  // The lookup returns whichever index file comes first in the table, so either ending is
  // accepted.
  EXPECT_TRUE(key_with_prefix("/assets/index-").ends_with(".js") ||
              key_with_prefix("/assets/index-").ends_with(".css"));

  const auto& t = embedded_assets();
  ASSERT_EQ(t.script_hash_count, 3u);
  for (std::size_t i = 0; i < t.script_hash_count; ++i) {
    EXPECT_TRUE(t.script_hashes[i].starts_with("'sha256-") && t.script_hashes[i].ends_with("='"))
        << t.script_hashes[i];
    // The opening quote and "sha256-" take 8 characters, the base64 of a 32-byte digest takes 44
    // including one "=", and the closing quote takes 1.
    EXPECT_EQ(t.script_hashes[i].size(), 8u + 44u + 1u);
  }
}

TEST(EmbeddedAssets, CorruptStreamIsAnErrorNotGarbage) {
  const auto& good = *embedded_assets().find("/index.html");
  std::vector<unsigned char> bytes(good.data, good.data + good.size);
  bytes[bytes.size() / 2] ^= 0x5a;
  bytes.resize(bytes.size() - 1);
  // Built after the resize, so that pointer and size describe the damaged copy. The decoded size
  // stays that of the good asset, and bytes must outlive this object.
  const sorvane::shell::EmbeddedAsset bad{good.path, bytes.data(), bytes.size(), good.decoded_size};
  EXPECT_THROW(sorvane::shell::decode_asset(bad), std::runtime_error);
}

TEST(AssetResolver, AnswersByTheLookupRule) {
  const auto& t = embedded_assets();
  const std::string font = "/fonts/Inter-Variable.woff2";
  // Were this prefix missing, core would be empty, and its case would fail because an empty
  // request resolves to the page.
  const std::string core = key_with_prefix("/assets/core-");
  struct Case {
    std::string request;
    std::string expect;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},                // the ".html" rule
      {"/projects/42/session", "/index.html"},  // a client-side route
      {"/projects/42/session/", "/index.html"},
      {"/assets/missing-AbCdEf12.js", "/index.html"},  // unknown script: the page, not an error
      {font, font},
      {font + "/", font},                       // one trailing "/" is dropped
      {"/fonts/Inter%2DVariable.woff2", font},  // percent-encoded
      {"/fonts%2FInter-Variable.woff2", font},
      {"fonts/Inter-Variable.woff2", font},
      {core, core},
      {"/fonts/Inter-Variable.woff2%", "/index.html"},  // a broken escape names no file
      {"//fonts/Inter-Variable.woff2", "/index.html"},  // only one leading "/" is dropped
  };
  for (const Case& c : cases) {
    const auto* a = resolve_asset(t, c.request);
    // Stops here on null, since the next line dereferences the result. Unknown paths are expected
    // to yield the page and not null.
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.expect) << "request " << c.request;
  }
}

TEST(AssetResolver, ContentTypeFollowsTheFileKind) {
  using sorvane::shell::content_type_for;
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for(key_with_prefix("/assets/core-")), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-AbCdEf12.css"), "text/css");
  EXPECT_EQ(content_type_for("/fonts/Inter-Variable.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  using sorvane::shell::percent_decode;
  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  // A malformed escape is copied as it stands and decoding goes on after it, so the valid %41
  // still becomes A.
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
}
