#pragma once
// The native dialogs the command bodies open. The shell implements them with GTK file choosers
// (marshalled to the main thread); tests substitute their own. Each call blocks its caller until
// the user answers; nullopt means cancelled.
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

struct FileFilter {
  std::string name;                     // e.g. "WAV Audio"
  std::vector<std::string> extensions;  // without dot, e.g. {"wav"}
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::string> open_file(const std::string& title,
                                               const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> choose_folder(const std::string& title) = 0;
  virtual std::optional<std::string> save_file(const std::string& title,
                                               const std::string& suggested_name,
                                               const std::vector<FileFilter>& filters) = 0;
};

// Answers every dialog as cancelled; used where no window exists.
class NoDialogs final : public Dialogs {
 public:
  std::optional<std::string> open_file(const std::string&,
                                       const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::string> choose_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> save_file(const std::string&, const std::string&,
                                       const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
};

}  // namespace sorvane
