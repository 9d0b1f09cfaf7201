#pragma once
// The local project store: one manifest per project in the per-user data folder, the process-wide
// manifest lock, the recordings-folder and take file-name rules, and the local-take records and
// operations. The server transfer shares the locked read, the take upserts, the folder rules and
// the lock itself.
//
// Lock order: the manifest lock is taken before the engine slot's lock where both are needed, and
// never while the engine slot is held.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/view_state.hpp"
#include "json/path_text.hpp"
#include "json/writer.hpp"
#include "util/poison_mutex.hpp"

namespace sorvane {

// ---- records ---------------------------------------------------------------------------------

struct LocalTake {
  std::string take_id;
  std::string track_id;
  std::string wav_path;
  std::uint64_t start_frame = 0;
  std::uint64_t duration_frames = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t sample_rate = 0;
  std::vector<float> peaks;
  std::vector<float> peaks_l;
  std::vector<float> peaks_r;
  std::uint16_t channels = 1;
  bool operator==(const LocalTake&) const = default;
};

struct PendingTakeDownload {
  std::string take_id;
  std::string track_id;
  bool operator==(const PendingTakeDownload&) const = default;
};

// A take whose file is there but could not be opened for playing (damaged, not a WAV): the rest
// of the project loads without it, and the page shows why on the take's lane.
struct UnplayableTake {
  std::string take_id;
  std::string track_id;
  std::string error;
  bool operator==(const UnplayableTake&) const = default;
};

struct LoadedLocalTakes {
  std::vector<LocalTake> takes;
  std::vector<PendingTakeDownload> missing;
  // Takes of interrupted recordings finished and filed by this load (also listed in `takes`).
  std::vector<std::string> recovered;
  std::vector<UnplayableTake> unplayable;  // also listed in `takes`
};

struct ProjectManifest {
  std::string project_name;
  std::optional<std::string> project_dir;
  std::uint32_t bpm = 120;
  std::string time_sig = "4/4";
  std::uint32_t sample_rate = 44100;
  std::vector<LocalTake> takes;
  SessionViewState view_state;
  std::vector<PendingTakeDownload> pending_take_downloads;
  bool operator==(const ProjectManifest&) const = default;
};

// Writers: compact or pretty, following the writer's style; every key always present.
void write(json::Writer& w, const LocalTake& t);
void write(json::Writer& w, const PendingTakeDownload& p);
void write(json::Writer& w, const LoadedLocalTakes& l);
// The object text of each of `takes` as a writer of `style` writes it as an element of the
// "takes" array of the top object (a manifest's, a reply's), the same bytes it has there. A
// session's takes are formatted several at once: their peak lists are nearly all of its text.
std::vector<std::string> take_texts(const std::vector<const LocalTake*>& takes,
                                    json::Writer::Style style);
// The reply of load_local_takes, from wherever its takes are held.
void write_loaded_takes(json::Writer& w, const std::vector<LocalTake>& takes,
                        const std::vector<PendingTakeDownload>& missing,
                        const std::vector<std::string>& recovered,
                        const std::vector<UnplayableTake>& unplayable);
// Compact text of one take (replies).
std::string local_take_json(const LocalTake& t);

// ---- project ids -----------------------------------------------------------------------------

// A project id names files as it is, so it must be one plain file-name component: refuses "",
// ".", "..", ids holding "/", "\", ":" or NUL, and ids whose manifest would be a file the data
// folder keeps for something else ("settings", in any case). Throws std::runtime_error("invalid
// project id: {}") and touches nothing.
void check_project_id(std::string_view project_id);
// A take id that names a file: only the hyphenated UUID form (same text form, "invalid take id:
// {}").
void check_take_id(std::string_view take_id);

// ---- the manifest ----------------------------------------------------------------------------

// The process-wide manifest lock (created on first use). Every read-change-write of any manifest
// holds it for its whole load, change and save.
PoisonMutex& manifest_lock();

// Runs f() holding the manifest lock, for a read-change-write of a manifest. A poisoned lock
// throws "manifest lock: poisoned lock: another task failed inside" and f does not run. An error
// result of f (a std::runtime_error) is rethrown after the release and leaves the lock healthy;
// any other exception is a fault of the holder and poisons it for the rest of the process.
template <class F>
auto with_manifest_lock(F&& f) -> std::invoke_result_t<F>;

// <data folder>/<project id>.json, with ".json.tmp" and ".json.bak" beside it.
std::filesystem::path manifest_path(std::string_view project_id);

// Never fails, takes no lock, writes nothing: the manifest, else its backup, else the default.
// The manifest last read or saved is kept in memory with its file bytes: a read that finds the
// same bytes is answered from it, and a save formats only what changed.
ProjectManifest load_manifest(std::string_view project_id);
// The same, telling whether the answer is what the manifest file itself holds now (not its backup
// nor the default).
ProjectManifest load_manifest(std::string_view project_id, bool& from_manifest_file);
// The same without a copy, for readers that change nothing: the kept manifest itself when the
// file still holds its bytes (shared, never changed afterwards), else a manifest of its own.
std::shared_ptr<const ProjectManifest> load_manifest_shared(std::string_view project_id,
                                                            bool* from_manifest_file = nullptr);
// Frees that kept manifest (the next read parses the file).
void forget_kept_manifest();
// The same under the manifest lock, for readers that must not see a manifest between another
// operation's load and save; a poisoned lock is released and the read goes on without it.
ProjectManifest load_manifest_locked(std::string_view project_id);
// Replaces the manifest through a synced temporary file, keeping the previous one as the backup.
// The caller holds the manifest lock. Throws std::runtime_error with "create dir: {}",
// "serialize: {}", "write tmp: {}", "remove old manifest: {}", "rename tmp to manifest: {}" or
// "sync dir: {}".
void save_manifest(std::string_view project_id, const ProjectManifest& manifest);
// The same, unless the file already holds `manifest`: when the kept manifest is this file's, its
// bytes are still the file's (compared now, never by date or size) and it reads exactly as
// `manifest`, nothing is written and the answer is false.
bool save_manifest_if_changed(std::string_view project_id, const ProjectManifest& manifest);

// The file text (pretty) and its reader. parse_manifest answers nullopt for a text that is not a
// usable manifest (a repeated key, a wrong type, a missing "takes", trailing garbage, ...).
std::string manifest_file_text(const ProjectManifest& manifest);
std::optional<ProjectManifest> parse_manifest(std::string_view text);
// The manifest reader driven by nlohmann's own parser instead: the reference the fuzz target
// compares parse_manifest with.
std::optional<ProjectManifest> parse_manifest_reference(std::string_view text);

// ---- names and folders -----------------------------------------------------------------------

// The most bytes of a name made by sanitize_file_name, and of a take's file name: a file system
// takes 255 (bytes on Linux, UTF-16 units on Windows), and the room left is for what the store
// puts beside a name (a project folder's " (1a2b3c4d)", an export's ".{name}.part" and a staged
// file's ".part-<pid>-<n>").
inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kMaxTakeFileNameBytes = 220;

// Every character that is not a letter or digit (Unicode alphabetic, Nd, Nl, No) becomes "-";
// leading and trailing "-" are removed; the rest is cut to kMaxNameBytes on a whole character (and
// a "-" the cut leaves at the end goes). A name Windows takes for a device in any case (CON, PRN,
// AUX, NUL, COM1, LPT1, ...) gets a "_" after it, on every system.
std::string sanitize_file_name(std::string_view name);

// The project's recordings folder: the manifest's project_dir; else the settings' project root
// joined with the sanitised project name (the project id when the name is empty); else
// <data folder>/recordings/<project id>. Takes no lock, creates nothing, never fails.
std::filesystem::path recording_dir_for_project(std::string_view project_id);
// The same rule for a manifest already read.
std::filesystem::path recording_dir_for_manifest(const ProjectManifest& manifest,
                                                 std::string_view project_id);

// The folder a project's recordings folder stands in when that is a folder the user chose: the
// parent of the manifest's project_dir, else the settings' project root; nullopt when the
// recordings live in the data folder. It may be a drive that is not attached now.
std::optional<std::filesystem::path> recordings_root_for_manifest(const ProjectManifest& manifest);
// Creates `dir` (a project's recordings folder or a folder inside it) with its missing ancestors,
// but never `root` itself: a root that is not there (a drive away, a folder renamed) refuses with
// "the folder {} is not available (...)" naming it, so nothing is made in its place that would
// hide the takes filed there. Throws std::runtime_error: that text, or "{step}: " with the
// system's message.
void make_dir_within_root(const std::filesystem::path& dir,
                          const std::optional<std::filesystem::path>& root, std::string_view step);
// The same for a project's recordings folder or a folder in it, with the manifest's root; also
// refused with that text (naming the project's folder) when the project's folder is not there
// although the manifest files takes in it: under a root that is a mount point, an empty folder
// stands where the drive is, and a folder made in it would hide the drive's takes when it comes
// back.
void make_recordings_dir(const std::filesystem::path& dir, const ProjectManifest& manifest,
                         std::string_view project_id, std::string_view step);

// "{project}_{track}_{NN}_B{bar}.{beat}_T{take}.wav", the names sanitised; at most
// kMaxTakeFileNameBytes, the longer of project and track cut first.
std::string take_wav_file_name(std::string_view project_name, std::string_view track_name,
                               std::uint32_t track_number, std::uint64_t start_frame,
                               std::uint32_t take_number, std::uint32_t sample_rate,
                               std::uint32_t bpm, std::uint32_t beats_per_bar);

// ---- local takes -----------------------------------------------------------------------------

// Under the manifest lock: for each take in order, removes every record of its id and appends it.
// Throws the lock's or the save's text (and check_project_id's).
void upsert_local_takes(std::string_view project_id, const std::vector<LocalTake>& takes);
void upsert_local_take(std::string_view project_id, LocalTake take);

// ---- implementation of with_manifest_lock ------------------------------------------------------

inline constexpr const char* kManifestLockPoisonedText =
    "manifest lock: poisoned lock: another task failed inside";

// The lock that other processes on the same data folder (a second window, a bridge host) honour:
// an OS lock on "manifests.lock" in the data folder, waited for and held for as long as the
// object lives, taken inside the process's own manifest lock. Throws "manifest lock: {}" with the
// system's message when the lock file can be neither opened nor made.
class SharedManifestLock {
 public:
  SharedManifestLock();
  ~SharedManifestLock();
  SharedManifestLock(const SharedManifestLock&) = delete;
  SharedManifestLock& operator=(const SharedManifestLock&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

template <class F>
auto with_manifest_lock(F&& f) -> std::invoke_result_t<F> {
  return with_poison_lock(manifest_lock(), kManifestLockPoisonedText,
                          [&]() -> std::invoke_result_t<F> {
                            const SharedManifestLock shared;
                            return std::forward<F>(f)();
                          });
}

}  // namespace sorvane
