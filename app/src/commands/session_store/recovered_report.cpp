// The takes recovered and not yet handed to the page's upload queue, kept beside the manifest, and
// this process as their filer (its instance lock in the data folder).
#include "commands/session_store/recovered_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/take_recovery.hpp"
#include "platform/paths.hpp"
#include "util/file_io.hpp"
#include "util/file_lock.hpp"
#include "util/os_error.hpp"
#include "util/store_fs.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// The file of the takes recovered and not yet handed to the page's upload queue:
// "<data folder>/<project id>.recovered", a line per take: its id and the instance that filed it.
fs::path reported_path(std::string_view project_id) {
  return app_data_dir() / (std::string(project_id) + ".recovered");
}

// This process as the filer of recovered takes: an id of its own, and an OS lock on
// "<id>.instance.lock" in the data folder held for the process's life, so another process can
// tell whether the filer still runs (its page reports the take) or is gone (anyone reports it).
struct Instance {
  std::string id = Uuid::new_v4().to_string();
  std::mutex mu;
  std::map<std::string, FileLock> held;  // per data folder
};
Instance& instance() {
  static auto* i = new Instance();  // kept for the process
  return *i;
}
fs::path instance_lock_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / (std::string(id) + ".instance.lock");
}
// Whether the instance that filed a take is this process or one that has ended.
bool reported_here(const fs::path& data_dir, std::string_view filer) {
  if (filer == instance().id) return true;
  if (!is_hyphenated_uuid(filer)) return true;
  try {
    FileLock probe = FileLock::acquire(instance_lock_path(data_dir, filer), false);
    if (!probe.held()) return false;  // its filer runs: its own page is told
    probe.release_and_remove();
  } catch (const std::runtime_error&) {
  }
  return true;
}

struct Reported {
  std::string take_id;
  std::string filer;
};

std::vector<Reported> read_reported(std::string_view project_id) {
  std::vector<Reported> out;
  std::string text;
  if (read_whole_file(reported_path(project_id), text) != 0) return out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const std::size_t sp = line.find(' ');
    Reported r{line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)};
    if (!is_hyphenated_uuid(r.take_id)) continue;
    if (std::none_of(out.begin(), out.end(),
                     [&](const Reported& o) { return o.take_id == r.take_id; }))
      out.push_back(std::move(r));
  }
  return out;
}

// Replaces the file through a synced temporary file (no file when nothing is left). Throws the
// step's text.
void write_reported(std::string_view project_id, const std::vector<Reported>& entries) {
  const fs::path path = reported_path(project_id);
  if (entries.empty()) {
    store_fs::unlink_file(path);
    return;
  }
  std::string text;
  for (const auto& e : entries) text += e.take_id + " " + e.filer + "\n";
  const fs::path tmp = platform::path_to_utf8(path) + ".tmp";
  if (int e = store_fs::make_dirs(path.parent_path()))
    throw std::runtime_error(fmt::format("create dir: {}", os_error_text(e)));
  if (int e = store_fs::write_file_synced(tmp, text)) {
    store_fs::unlink_file(tmp);
    throw std::runtime_error(fmt::format("write tmp: {}", os_error_text(e)));
  }
  if (int e = store_fs::rename_file(tmp, path)) {
    store_fs::unlink_file(tmp);
    throw std::runtime_error(fmt::format("rename tmp: {}", os_error_text(e)));
  }
  store_fs::sync_dir(path.parent_path());
}

}  // namespace

void hold_instance_lock(const fs::path& data_dir) {
  Instance& me = instance();
  std::lock_guard g(me.mu);
  if (me.held.count(platform::path_to_utf8(data_dir)) != 0) return;
  FileLock lock = FileLock::acquire(instance_lock_path(data_dir, me.id), false);
  if (lock.held()) me.held.emplace(platform::path_to_utf8(data_dir), std::move(lock));
}

void add_reported_takes(std::string_view project_id, const std::vector<std::string>& ids) {
  std::vector<Reported> reported = read_reported(project_id);
  for (const auto& id : ids) {
    std::erase_if(reported, [&](const Reported& r) { return r.take_id == id; });
    reported.push_back({id, instance().id});
  }
  write_reported(project_id, reported);
}

std::vector<std::string> reported_recovered_takes(std::string_view project_id) {
  std::vector<Reported> entries = read_reported(project_id);
  std::vector<std::string> ids;
  if (entries.empty()) return ids;
  const auto m = load_manifest_shared(project_id);
  std::set<std::string> filed;
  for (const auto& t : m->takes) filed.insert(t.take_id);
  const fs::path data_dir = app_data_dir();
  for (const auto& e : entries)
    if (filed.count(e.take_id) != 0 && reported_here(data_dir, e.filer)) ids.push_back(e.take_id);
  return ids;
}

void forget_reported_take(std::string_view project_id, std::string_view take_id) {
  if (store_fs::stat_exists(reported_path(project_id)) != 0) return;
  with_manifest_lock([&] {
    std::vector<Reported> entries = read_reported(project_id);
    const auto n = std::erase_if(entries, [&](const Reported& r) { return r.take_id == take_id; });
    if (n != 0) write_reported(project_id, entries);
  });
}

void release_instance_locks() {
  Instance& me = instance();
  std::lock_guard g(me.mu);
  // Removed while held: a process that opened the file meanwhile and waits for its lock opens the
  // path anew once it has the lock (FileLock::acquire), so it never holds a removed file.
  for (auto& entry : me.held) entry.second.release_and_remove();
  me.held.clear();
}

}  // namespace sorvane
