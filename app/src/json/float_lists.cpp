#include "json/float_lists.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>

#include "json/strict_reader.hpp"

namespace sorvane::json::strict {
namespace {

// Below this much text per thread another thread costs more than it saves.
constexpr std::size_t kBytesPerThread = 2u << 20;
constexpr unsigned kMaxThreads = 8;

bool read_range(const std::vector<FloatListText>& lists, std::size_t from, std::size_t to) {
  try {
    for (std::size_t i = from; i < to; ++i)
      if (!read_float_list_text(lists[i].text, *lists[i].out)) return false;
    return true;
  } catch (const std::exception&) {
    return false;  // out of memory: the manifest is not read, as with any other failure
  }
}

}  // namespace

bool read_float_lists(const std::vector<FloatListText>& lists) {
  std::size_t total = 0;
  for (const auto& l : lists) total += l.text.size();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto threads = static_cast<unsigned>(
      std::min<std::size_t>({cores, kMaxThreads, total / kBytesPerThread + 1, lists.size()}));
  if (threads <= 1) return read_range(lists, 0, lists.size());

  // Runs of whole lists of about the same amount of text, one per thread.
  std::vector<std::size_t> bounds{0};
  std::size_t acc = 0;
  for (std::size_t i = 0; i < lists.size() && bounds.size() < threads; ++i) {
    acc += lists[i].text.size();
    if (acc * threads >= total * bounds.size()) bounds.push_back(i + 1);
  }
  bounds.push_back(lists.size());
  std::atomic<bool> ok{true};
  std::vector<std::thread> helpers;
  for (std::size_t r = 1; r + 1 < bounds.size(); ++r) {
    try {
      helpers.emplace_back([&, from = bounds[r], to = bounds[r + 1]] {
        if (!read_range(lists, from, to)) ok = false;
      });
    } catch (const std::system_error&) {
      // No thread to be had: this one reads that run too.
      if (!read_range(lists, bounds[r], bounds[r + 1])) ok = false;
    }
  }
  if (!read_range(lists, bounds[0], bounds[1])) ok = false;
  for (auto& t : helpers) t.join();
  return ok;
}

}  // namespace sorvane::json::strict
