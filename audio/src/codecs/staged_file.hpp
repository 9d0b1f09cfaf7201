#pragma once
// An output file written under a temporary name beside its destination and renamed into place
// once complete, so that an encode that fails half-way leaves no partial file and never replaces
// an existing one with it.
#include <cstdio>
#include <filesystem>

namespace sorvane {

class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path destination);
  ~StagedFile();  // closes and removes the temporary file unless committed
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the temporary file (mode 0666 before the umask, like fopen), fully buffered with a
  // buffer of `buffer_size` bytes. Returns 0, or the errno of the failure.
  int open(std::size_t buffer_size);
  std::FILE* file() const noexcept { return file_; }
  // Flushes, closes and renames the file into place. Returns 0, or the errno of the failure
  // (the temporary file is then removed).
  int commit();

 private:
  void discard() noexcept;

  std::filesystem::path destination_;
  std::filesystem::path temp_;
  std::FILE* file_ = nullptr;
  char* buffer_ = nullptr;
};

}  // namespace sorvane
