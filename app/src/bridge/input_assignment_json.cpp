/*
 * Converts an input assignment to and from JSON. Reading branches on the value's shape, object or
 * array; both branches take the type from read_tag first, and that decides which channel numbers
 * are required. Problems are thrown as json::ReadError, and the order of the checks decides which
 * one is reported when a value has several.
 */
#include "bridge/input_assignment_json.hpp"

namespace sorvane {

using Json = nlohmann::json;

void write_input_assignment(json::Writer& w, const InputAssignment& a) {
  w.begin_object();
  // Only the fields belonging to the type are written, so a mono assignment never shows its left
  // and right.
  switch (a.type) {
    case InputAssignment::Type::None:
      w.field("type", "none");
      break;
    case InputAssignment::Type::Mono:
      w.field("type", "mono").field("channel", a.channel);
      break;
    case InputAssignment::Type::Stereo:
      w.field("type", "stereo").field("left", a.left).field("right", a.right);
      break;
  }
  w.end_object();
}

std::string input_assignment_to_json(const InputAssignment& a) {
  json::Writer w;
  write_input_assignment(w, a);
  return std::move(w).str();
}

namespace {

constexpr const char* kVariants = "one of `none`, `mono`, `stereo`";

// The match is exact, including case: "Mono" is an unknown variant.
InputAssignment::Type read_tag(const Json& v) {
  if (!v.is_string()) throw json::ReadError(json::invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "none") return InputAssignment::Type::None;
  if (s == "mono") return InputAssignment::Type::Mono;
  if (s == "stereo") return InputAssignment::Type::Stereo;
  throw json::ReadError(json::unknown_variant(s, kVariants));
}

InputAssignment from_object(const Json& v, const json::RepeatedKeys* repeats) {
  // Without a repeats record the check does nothing, and a repeated key goes unnoticed.
  auto dup = [&](const char* k) {
    if (repeats && repeats->repeated(v, k)) throw json::ReadError(json::duplicate_field(k));
  };
  dup("type");
  auto tag = v.find("type");
  if (tag == v.end()) throw json::ReadError(json::missing_field("type"));
  const auto type = read_tag(*tag);
  // Returns before the other members are looked at, so {"type":"none","channel":"x"} is accepted.
  if (type == InputAssignment::Type::None) return InputAssignment::none();

  // Optional, because 0 is a valid channel and must differ from a missing one.
  std::optional<std::uint16_t> channel, left, right;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (type == InputAssignment::Type::Mono && k == "channel") {
      dup("channel");
      channel = json::read_u16(it.value());
    } else if (type == InputAssignment::Type::Stereo && (k == "left" || k == "right")) {
      // Checked before the value is read, so a repeated key is reported ahead of a bad number.
      dup(k.c_str());
      (k == "left" ? left : right) = json::read_u16(it.value());
    }
  }
  if (type == InputAssignment::Type::Mono) {
    if (!channel) throw json::ReadError(json::missing_field("channel"));
    return InputAssignment::mono(*channel);
  }
  if (!left) throw json::ReadError(json::missing_field("left"));
  if (!right) throw json::ReadError(json::missing_field("right"));
  return InputAssignment::stereo(*left, *right);
}

InputAssignment from_array(const Json& v) {
  if (v.empty()) throw json::ReadError(json::missing_field("type"));
  const auto type = read_tag(v[0]);
  // Elements after the tag: ["stereo", 0, 1] gives 2.
  const std::size_t given = v.size() - 1;
  switch (type) {
    case InputAssignment::Type::None:
      // Stricter than the object form, which ignores extra members.
      if (given != 0) throw json::ReadError(json::invalid_length(given, "0 elements in sequence"));
      return InputAssignment::none();
    case InputAssignment::Type::Mono: {
      if (given == 0)
        throw json::ReadError(
            json::invalid_length(0, "struct variant InputAssignment::Mono with 1 element"));
      // Read before the length check: ["mono", "x", 5] fails on "x", not on its length.
      auto ch = json::read_u16(v[1]);
      if (given > 1) throw json::ReadError(json::invalid_length(given, "1 element in sequence"));
      return InputAssignment::mono(ch);
    }
    case InputAssignment::Type::Stereo: {
      std::uint16_t lr[2] = {0, 0};
      // Bounded by given, so ["stereo", 4] reads one element and then fails with length 1.
      for (std::size_t i = 0; i < 2 && i < given; ++i) lr[i] = json::read_u16(v[1 + i]);
      if (given < 2)
        throw json::ReadError(
            json::invalid_length(given, "struct variant InputAssignment::Stereo with 2 elements"));
      if (given > 2) throw json::ReadError(json::invalid_length(given, "2 elements in sequence"));
      return InputAssignment::stereo(lr[0], lr[1]);
    }
  }
  // Not reached for a type from read_tag, since each case above returns or throws.
  return InputAssignment::none();
}

}  // namespace

InputAssignment input_assignment_from_value(const Json& v, const json::RepeatedKeys* repeats) {
  if (v.is_object()) return from_object(v, repeats);
  if (v.is_array()) return from_array(v);
  throw json::ReadError(json::invalid_type(v, "internally tagged enum InputAssignment"));
}

InputAssignment req_input_assignment(const Json& args, std::string_view key) {
  // Passes no repeats record, so duplicate keys in command arguments are not reported.
  return json::req(args, key, [](const Json& v) { return input_assignment_from_value(v); });
}

}  // namespace sorvane
