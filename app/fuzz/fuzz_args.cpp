// Arbitrary text through the argument and record readers: they may refuse it, but only with a
// read error, and whatever they accept writes back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/input_assignment_json.hpp"
#include "bridge/view_state.hpp"
#include "json/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::RepeatedKeys repeats;
  nlohmann::json v;
  try {
    v = json::parse_keeping_repeats(text, repeats);
  } catch (const json::ReadError&) {
    return 0;
  }
  for (const json::RepeatedKeys* r : {static_cast<const json::RepeatedKeys*>(nullptr),
                                      static_cast<const json::RepeatedKeys*>(&repeats)}) {
    try {
      const SessionViewState vs = view_state_from_value(v, r);
      if (view_state_from_value(nlohmann::json::parse(view_state_to_json(vs))) != vs) std::abort();
    } catch (const json::ReadError&) {
    }
    try {
      const InputAssignment a = input_assignment_from_value(v, r);
      if (input_assignment_from_value(nlohmann::json::parse(input_assignment_to_json(a))) != a)
        std::abort();
    } catch (const json::ReadError&) {
    }
  }
  // The typed decoders over every key of an object.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      try {
        (void)json::req_u64(v, k);
      } catch (const json::ArgError& e) {
        (void)e.wrapped("c");
      }
      try {
        (void)json::req_f32(v, k);
      } catch (const json::ArgError&) {
      }
      try {
        (void)json::req_i64(v, k);
      } catch (const json::ArgError&) {
      }
      try {
        (void)json::req_bytes(v, k);
      } catch (const json::ArgError&) {
      }
      try {
        (void)json::req_string_list(v, k);
      } catch (const json::ArgError&) {
      }
      try {
        (void)json::parse_track_id(json::req_string(v, k));
      } catch (const std::runtime_error&) {
      }
    }
  }
  return 0;
}
