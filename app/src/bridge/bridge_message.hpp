#pragma once
// The reader of the page's command messages, {"id":ID,"cmd":"name","args":{...}}, shared by the
// shell's page bridge and the test bench's bridge host.
//
// Everything after the reader walks the parsed value recursively (writing the arguments out
// again, the argument decoders), so the reader refuses a message nested deeper than
// kMaxMessageDepth while it parses, without building the deep part. Lone UTF-16 surrogates,
// which the page's JSON.stringify writes as \uD800-style escapes, are read as U+FFFD: the message
// still parses and its caller gets an answer.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

// Arrays and objects inside one another, the message object itself counting as the first. The
// deepest real message (a view state's input assignments) has five levels.
inline constexpr int kMaxMessageDepth = 32;
// The longest message read: a few times the largest the page sends (a take's peaks, a session's
// view state). A longer one is refused before any of it is parsed.
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;
// Of a longer one, only this much of its beginning is kept and looked at (for its id).
inline constexpr std::size_t kTooLargeKeptBytes = 4096;

struct BridgeMessage {
  // The message, or a discarded value when the text is not JSON. When `too_deep`, it holds only
  // what lies above the limit (so still the id).
  nlohmann::json value;
  bool too_deep = false;
  // Longer than kMaxMessageBytes: `value` holds only the id, when the message begins with it.
  bool too_large = false;
};
BridgeMessage read_bridge_message(std::string_view text);

// The answer's text for a message refused for its nesting.
std::string too_deep_text();
// The answer's text for a message refused for its length.
std::string too_large_text();
// The message of a text that is only the beginning of one longer than kMaxMessageBytes (a reader
// that keeps no more): refused, with the id it begins with.
BridgeMessage too_large_bridge_message(std::string_view beginning);

struct BridgeCall {
  std::string cmd;
  std::string args_json;  // compact JSON, "{}" when the page sent none
};
// The command a message carries; nullopt when it has no text command, or when it is too deep or
// too large, in which case `refusal` (when given) receives too_deep_text() or too_large_text().
std::optional<BridgeCall> bridge_call_of(const BridgeMessage& message,
                                         std::string* refusal = nullptr);
std::optional<BridgeCall> parse_bridge_call(std::string_view message_json,
                                            std::string* refusal = nullptr);

}  // namespace sorvane
