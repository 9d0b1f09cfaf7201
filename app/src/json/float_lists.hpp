#pragma once
// Reading many deferred number lists (json::strict::read_float_list_text) at once, spread over a
// few threads: the peak lists are nearly all of a large manifest's text and independent of each
// other, so a cold read of a session's manifest goes as fast as the machine's cores allow.
#include <string_view>
#include <vector>

namespace sorvane::json::strict {

struct FloatListText {
  std::string_view text;    // as defer_float_list received it
  std::vector<float>* out;  // distinct for every list
};

// Reads every list into its vector; false when any of them is not a list of numbers (the vectors
// are then left in any state). Small totals are read on the calling thread alone.
bool read_float_lists(const std::vector<FloatListText>& lists);

}  // namespace sorvane::json::strict
