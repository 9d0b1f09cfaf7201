#pragma once
// SessionViewState: how the session screen was left, kept per project. The native half checks
// the JSON types, fills in defaults and hands the record back; it interprets no field.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/input_assignment.hpp"
#include "json/args.hpp"
#include "json/writer.hpp"

namespace sorvane {

struct SessionViewState {
  std::uint64_t position_frames = 0;
  bool click_on = false;
  double click_volume = 0.75;
  double master_volume = 0.707;
  double talkback_receive_volume = 0.75;
  bool loop_enabled = false;
  std::uint64_t loop_start_frame = 0;
  std::uint64_t loop_end_frame = 0;
  std::uint64_t view_start_frame = 0;
  std::uint64_t view_end_frame = 0;
  double waveform_zoom = 1.0;
  std::unordered_map<std::string, bool> muted_tracks;
  std::unordered_map<std::string, bool> soloed_tracks;
  std::unordered_map<std::string, bool> armed_tracks;
  std::unordered_map<std::string, double> track_volumes;
  std::unordered_map<std::string, double> track_pans;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::unordered_map<std::string, InputAssignment> track_input_assignment;
  std::unordered_map<std::string, double> track_input_trim;
  std::unordered_map<std::string, bool> track_input_monitor;
  bool punch_enabled = false;
  std::uint64_t punch_in_frame = 0;
  std::uint64_t punch_out_frame = 0;
  bool count_in = false;
  std::unordered_map<std::string, std::string> active_take_ids;
  std::optional<bool> mixer_open;
  std::optional<double> mixer_height;

  bool operator==(const SessionViewState&) const = default;
};

// Appends the object form with all 28 camelCase keys in declaration order (compact or pretty,
// following the writer's style; for the manifest: w.key("view_state"); write_view_state(w, vs)).
void write_view_state(json::Writer& w, const SessionViewState& vs);
// The compact text (reply of load_view_state).
std::string view_state_to_json(const SessionViewState& vs);

// Reads the object form (unknown keys skipped, missing keys defaulted) or the array form (fields
// in declaration order, at most 28). Throws json::ReadError with the reader's message; nothing
// partial is returned. With `repeats` (a value read from a file through
// json::parse_keeping_repeats), a field met twice in one object fails with
// "duplicate field `{}`", also inside the assignment values.
SessionViewState view_state_from_value(const nlohmann::json& v,
                                       const json::RepeatedKeys* repeats = nullptr);

// Command argument decoder (throws json::ArgError).
SessionViewState req_view_state(const nlohmann::json& args, std::string_view key);

}  // namespace sorvane
