#include "commands/app_settings/app_settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "json/args.hpp"
#include "json/writer.hpp"
#include "platform/known_folders.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"
#include "util/store_fs.hpp"

namespace sorvane {
namespace fs = std::filesystem;

fs::path app_data_dir() {
  return platform::user_data_root() / "Sorvane";
}

fs::path settings_file_path() {
  return app_data_dir() / "settings.json";
}

namespace {

// SAX reader of the settings object: the four known keys take a text or null, other keys are
// skipped with their value, a known key given twice or anything else fails the whole file.
class SettingsSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  AppSettings out;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override { return scalar(&s); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ == 0 ? false : open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = nullptr;
    int idx = -1;
    if (k == "project_root") idx = 0;
    if (k == "input_device") idx = 1;
    if (k == "output_device") idx = 2;
    if (k == "talkback_device_id") idx = 3;
    if (idx < 0) return true;
    if (seen_[idx]) return false;
    seen_[idx] = true;
    std::optional<std::string>* fields[] = {&out.project_root, &out.input_device,
                                            &out.output_device, &out.talkback_device_id};
    field_ = fields[idx];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar value: only meaningful directly under the root object.
  bool scalar(std::nullptr_t) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && field_) *field_ = std::nullopt;
    field_ = nullptr;
    return true;
  }
  bool scalar(std::string* s = nullptr) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && field_) {
      if (!s) return false;
      *field_ = std::move(*s);
    }
    field_ = nullptr;
    return true;
  }
  bool open() {
    if (depth_ == 1 && field_) return false;  // a known key holding an object or array
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    field_ = nullptr;
    return true;
  }

  int depth_ = 0;
  bool seen_[4] = {false, false, false, false};
  std::optional<std::string>* field_ = nullptr;
};

void write_settings(json::Writer& w, const AppSettings& s) {
  w.begin_object();
  w.field("project_root", s.project_root);
  w.field("input_device", s.input_device);
  w.field("output_device", s.output_device);
  w.field("talkback_device_id", s.talkback_device_id);
  w.end_object();
}

std::mutex& launcher_mutex() {
  static std::mutex m;
  return m;
}
ProcessLauncher& launcher_override() {
  static ProcessLauncher l;
  return l;
}

}  // namespace

std::optional<AppSettings> parse_app_settings(std::string_view text) {
  SettingsSax sax;
  bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(sax.out);
}

AppSettings load_app_settings() {
  const fs::path path = settings_file_path();
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return {};
  std::string text;
  if (read_whole_file(path, text) != 0) return {};
  auto parsed = parse_app_settings(text);
  return parsed ? std::move(*parsed) : AppSettings{};
}

std::string app_settings_file_text(const AppSettings& settings) {
  json::Writer w(json::Writer::Style::Pretty);
  write_settings(w, settings);
  return w.take();
}

std::string app_settings_json(const AppSettings& settings) {
  json::Writer w;
  write_settings(w, settings);
  return w.take();
}

void save_app_settings(const AppSettings& settings) {
  const fs::path path = settings_file_path();
  const fs::path dir = store_fs::parent_or_dot(path);
  if (path.has_parent_path()) {
    if (int e = store_fs::make_dirs(dir))
      throw std::runtime_error(fmt::format("create settings dir: {}", os_error_text(e)));
  }
  const std::string text = app_settings_file_text(settings);
  // A plain write in place could leave a truncated file behind a crash and lose the project root:
  // write a synced temporary file and rename it over the old one.
  fs::path tmp = path;
  tmp += ".tmp";
  int e = store_fs::write_file_synced(tmp, text);
  if (e == 0) e = store_fs::rename_file(tmp, path);
  if (e == 0) e = store_fs::sync_dir(dir);
  if (e) {
    store_fs::unlink_file(tmp);  // gone already once the rename has been made
    throw std::runtime_error(fmt::format("write settings: {}", os_error_text(e)));
  }
}

// The settings' read-change-write runs on the main thread and, for the folder picker, on a worker:
// one at a time, so neither loses the other's change.
namespace {
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

AppSettings set_project_root(const std::string& path) {
  std::lock_guard lock(settings_mutex());
  AppSettings s = load_app_settings();
  s.project_root = path;
  save_app_settings(s);
  return s;
}

AppSettings set_audio_device_prefs(std::optional<std::string> input_device,
                                   std::optional<std::string> output_device,
                                   std::optional<std::string> talkback_device_id) {
  std::lock_guard lock(settings_mutex());
  AppSettings s = load_app_settings();
  s.input_device = std::move(input_device);
  s.output_device = std::move(output_device);
  s.talkback_device_id = std::move(talkback_device_id);
  save_app_settings(s);
  return s;
}

fs::path reveal_target_dir(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  if (fs::is_directory(p, ec)) return p;
  // A file (or nothing at all): show the folder that holds it, walking up to one that exists.
  fs::path dir = p.parent_path();
  while (!dir.empty() && !fs::is_directory(dir, ec)) {
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = std::move(up);
  }
  return dir.empty() ? fs::path("/") : dir;
}

void set_process_launcher_for_tests(ProcessLauncher launcher) {
  std::lock_guard lock(launcher_mutex());
  launcher_override() = std::move(launcher);
}

void reveal_in_file_browser(const std::string& path) {
  const fs::path dir = reveal_target_dir(platform::path_from_utf8(path));
  const std::vector<std::string> argv = platform::file_browser_command(dir);
  ProcessLauncher launcher;
  {
    std::lock_guard lock(launcher_mutex());
    launcher = launcher_override();
  }
  int rc = launcher ? launcher(argv) : platform::spawn_detached(argv);
  if (rc != 0) throw std::runtime_error(fmt::format("explorer: {}", os_error_text(rc)));
}

}  // namespace sorvane
