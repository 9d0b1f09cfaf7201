#include "bridge/bridge_message.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace sorvane {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i], or -1.
long escape_at(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hex_digit(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_high(long u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(long u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The text with every escape of a lone surrogate replaced by the escape of U+FFFD; nullopt when
// there is none (the common case, which copies nothing).
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const long u = escape_at(text, i);
    if (u < 0) {
      ++i;  // a two-character escape such as \" or \\; a faulty one is the parser's to refuse
      continue;
    }
    if (is_high(u) && is_low(escape_at(text, i + 6))) {
      i += 11;
      continue;
    }
    if (is_high(u) || is_low(u)) {
      if (!out) out.emplace();
      out->append(text.substr(copied, i - copied));
      *out += "\\uFFFD";
      copied = i + 6;
    }
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

namespace {

// The id a message begins with, as the page writes it ({"id":N,...}): a number, or a short string
// without escapes. Null when it begins otherwise.
nlohmann::json leading_id(std::string_view text) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  auto take = [&](std::string_view word) {
    skip();
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return nullptr;
  skip();
  const std::size_t start = i;
  if (i < text.size() && text[i] == '"') {
    const std::size_t end = text.find('"', i + 1);
    if (end == std::string_view::npos || end - start > 256) return nullptr;
    const std::string_view inner = text.substr(start + 1, end - start - 1);
    if (inner.find('\\') != std::string_view::npos) return nullptr;
    return nlohmann::json::parse(text.substr(start, end - start + 1), nullptr, false);
  }
  while (i < text.size() && i - start < 32 &&
         ((text[i] >= '0' && text[i] <= '9') || text[i] == '-'))
    ++i;
  if (i == start) return nullptr;
  nlohmann::json id = nlohmann::json::parse(text.substr(start, i - start), nullptr, false);
  return id.is_discarded() ? nlohmann::json(nullptr) : id;
}

}  // namespace

BridgeMessage too_large_bridge_message(std::string_view beginning) {
  BridgeMessage m;
  m.too_large = true;
  m.value = nlohmann::json::object();
  if (nlohmann::json id = leading_id(beginning); !id.is_null()) m.value["id"] = std::move(id);
  return m;
}

std::string too_large_text() {
  return fmt::format("bridge message refused: longer than {} MiB", kMaxMessageBytes >> 20);
}

BridgeMessage read_bridge_message(std::string_view text) {
  if (text.size() > kMaxMessageBytes)
    return too_large_bridge_message(text.substr(0, kTooLargeKeptBytes));
  BridgeMessage m;
  const std::optional<std::string> repaired = without_lone_surrogates(text);
  const std::string_view input = repaired ? std::string_view(*repaired) : text;
  // The parser itself is iterative; the callback keeps it from building anything below the
  // limit, so no later walk of the value can go deeper.
  bool& too_deep = m.too_deep;
  m.value = nlohmann::json::parse(
      input,
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxMessageDepth) {
          too_deep = true;
          return false;
        }
        return true;
      },
      false);
  return m;
}

std::string too_deep_text() {
  return fmt::format("bridge message refused: nested deeper than {} levels", kMaxMessageDepth);
}

std::optional<BridgeCall> bridge_call_of(const BridgeMessage& message, std::string* refusal) {
  if (message.too_deep || message.too_large) {
    if (refusal) *refusal = message.too_large ? too_large_text() : too_deep_text();
    return std::nullopt;
  }
  const nlohmann::json& m = message.value;
  if (!m.is_object()) return std::nullopt;
  const auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string()) return std::nullopt;
  BridgeCall call;
  call.cmd = cmd->get<std::string>();
  const auto args = m.find("args");
  call.args_json = (args == m.end() || args->is_null())
                       ? "{}"
                       : args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return call;
}

std::optional<BridgeCall> parse_bridge_call(std::string_view message_json, std::string* refusal) {
  return bridge_call_of(read_bridge_message(message_json), refusal);
}

}  // namespace sorvane
