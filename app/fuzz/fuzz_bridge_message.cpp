// The page message reader over arbitrary text (deep nesting, lone surrogates, huge numbers): it
// reads or refuses, never crashes, and what it lets through is shallow enough for every recursive
// walk after it (writing the arguments out, parsing them again, the argument decoders).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge_message.hpp"
#include "bridge/view_state.hpp"
#include "json/args.hpp"

namespace {

int depth_of(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (d > deepest) deepest = d;
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const BridgeMessage m = read_bridge_message(text);
  if (depth_of(m.value) > kMaxMessageDepth) std::abort();
  if (m.value.is_object()) {
    if (auto it = m.value.find("id"); it != m.value.end())
      (void)it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string refusal;
  const auto call = bridge_call_of(m, &refusal);
  if ((m.too_deep || m.too_large) != !refusal.empty()) std::abort();
  if (!call) return 0;
  // What the dispatcher does with the arguments.
  const nlohmann::json args = nlohmann::json::parse(call->args_json, nullptr, false);
  if (args.is_discarded() || depth_of(args) >= kMaxMessageDepth) std::abort();
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      const std::string& k = it.key();
      try {
        (void)json::req_string(args, k);
      } catch (const std::exception&) {
      }
      try {
        (void)json::req_u64(args, k);
      } catch (const std::exception&) {
      }
      try {
        (void)json::req_f32_list(args, k);
      } catch (const std::exception&) {
      }
      try {
        (void)view_state_from_value(*it);
      } catch (const std::exception&) {
      }
    }
  }
  return 0;
}
