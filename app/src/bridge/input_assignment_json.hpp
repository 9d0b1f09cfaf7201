#pragma once
// JSON form of a track's input routing: {"type":"none"}, {"type":"mono","channel":2},
// {"type":"stereo","left":0,"right":1}. Written in that key order; read from the object form
// (tag anywhere, unknown members ignored) or the array form ["mono", 2].
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "engine/input_assignment.hpp"
#include "json/args.hpp"
#include "json/writer.hpp"

namespace sorvane {

// Appends the assignment as one value (compact or pretty, following the writer's style).
void write_input_assignment(json::Writer& w, const InputAssignment& a);
// The compact text.
std::string input_assignment_to_json(const InputAssignment& a);

// Reads one assignment; throws json::ReadError with the reader's message. With `repeats` (a
// value read from a file through json::parse_keeping_repeats) a repeated `type`, `channel`,
// `left` or `right` fails with "duplicate field `{}`".
InputAssignment input_assignment_from_value(const nlohmann::json& v,
                                            const json::RepeatedKeys* repeats = nullptr);

// Command argument decoder (throws json::ArgError).
InputAssignment req_input_assignment(const nlohmann::json& args, std::string_view key);

}  // namespace sorvane
