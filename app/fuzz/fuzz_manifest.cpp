// Arbitrary text through the manifest reader: it refuses what it cannot use without crashing,
// agrees with the same handler driven by nlohmann's parser, and whatever it accepts is written
// back as a manifest that reads again, and stays the same from then on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/session_store/project_store.hpp"
#include "json/strict_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = parse_manifest(text);
  // Our fast reader accepts exactly what nlohmann's parser accepts, with the same result (except
  // that nlohmann stops at a NUL byte as at the end of the text, where we refuse the rest).
  if (text.find('\0') == std::string_view::npos) {
    auto reference = parse_manifest_reference(text);
    if (first.has_value() != reference.has_value()) std::abort();
    if (first && !(*first == *reference)) std::abort();
  }
  if (!first) return 0;
  // The first write may turn a peak too large for a float into null (read back as 0); after
  // that, writing and reading are each other's inverse.
  const std::string once = manifest_file_text(*first);
  auto second = parse_manifest(once);
  if (!second) std::abort();
  const std::string twice = manifest_file_text(*second);
  auto third = parse_manifest(twice);
  if (!third || !(*third == *second)) std::abort();
  return 0;
}
