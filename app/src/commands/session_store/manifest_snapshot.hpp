#pragma once
// The manifest most recently read or written, kept with its exact file bytes. Every command reads
// the whole manifest again, and every save writes it whole; with this copy a read whose bytes
// are the same is answered without parsing, and a save formats only the takes that changed
// (the peak lists are nearly all of a large manifest's text). A hit needs the file's bytes to be
// equal to the kept ones, so the kept copy can never answer for a file changed by anyone else.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/session_store/project_store.hpp"

namespace sorvane {

struct ManifestSnapshot {
  std::string path;  // the manifest file the bytes were read from or written to
  std::string text;
  // What the reader makes of `text` (not always what was saved: a NaN peak reads back as 0).
  std::optional<ProjectManifest> manifest;
  // After a save: the takes as they were formatted, and where each one's object ("{" to "}")
  // lies in `text`. When they read back exactly as formatted (no NaN or the like), they are
  // `manifest`'s takes and no second copy of them is held.
  std::vector<LocalTake> formatted_own;
  bool formatted_is_read = false;
  std::vector<std::pair<std::size_t, std::size_t>> take_spans;

  const std::vector<LocalTake>& formatted() const {
    return formatted_is_read ? manifest->takes : formatted_own;
  }
  bool has_formatted() const { return formatted_is_read || !formatted_own.empty(); }
};

std::shared_ptr<const ManifestSnapshot> current_snapshot();
// Replaces the kept snapshot (nullptr forgets it).
void keep_snapshot(std::shared_ptr<const ManifestSnapshot> s);

// Whether the file holds exactly `text` now.
bool file_holds(const std::filesystem::path& path, std::string_view text);

// The primary manifest file: the kept copy when the bytes are the same, else parsed (and kept).
// The answer shares the kept copy, which is never changed; nullptr when the file cannot be read or
// is not a usable manifest.
std::shared_ptr<const ProjectManifest> read_primary_manifest(const std::filesystem::path& path);

// Equal down to the bits of every peak: the two takes' texts are the same bytes.
bool same_take_text(const LocalTake& a, const LocalTake& b);
// The same manifest, every peak equal to the bit.
bool same_manifest(const ProjectManifest& a, const ProjectManifest& b);

// The pretty file text. With `reuse`, a take whose record is the same as one of the snapshot's
// is copied from the snapshot's text instead of being formatted again; `spans` (if given)
// receives where each take's object lies in the result, `reused_from` which snapshot take each
// one was copied from (-1: formatted).
std::string build_manifest_text(const ProjectManifest& m, const ManifestSnapshot* reuse,
                                std::vector<std::pair<std::size_t, std::size_t>>* spans,
                                std::vector<std::ptrdiff_t>* reused_from = nullptr);

// What the reader makes of a text just built with build_manifest_text.
std::optional<ProjectManifest> read_back(
    const ProjectManifest& m, const std::string& text, const ManifestSnapshot* previous,
    const std::vector<std::pair<std::size_t, std::size_t>>& spans,
    const std::vector<std::ptrdiff_t>& reused_from);

}  // namespace sorvane
