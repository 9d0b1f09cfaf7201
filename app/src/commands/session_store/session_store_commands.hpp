#pragma once
#include <memory>
// The session store's commands: the manifest, folder, local-take and view-state commands.
// register_session_store_commands adds their table entries, which decode the arguments and call
// the bodies below.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"
#include "bridge/view_state.hpp"
#include "commands/session_store/project_store.hpp"
#include "state.hpp"

namespace sorvane {

// get_recording_dir: the project's recordings folder, created with its ancestors.
std::filesystem::path get_recording_dir(std::string_view project_id);

void set_manifest_project_info(std::string_view project_id, const std::string& project_name,
                               std::uint32_t bpm, const std::string& time_sig,
                               std::uint32_t sample_rate);
// The id's part in "{name} ({prefix})": its first eight bytes, not cutting a character.
std::string project_dir_prefix(std::string_view project_id);

struct SaveLocalTakeArgs {
  std::string project_id;
  std::string take_id;
  std::string track_id;
  std::string wav_path;
  std::uint64_t start_frame = 0;
  std::uint64_t duration_frames = 0;
  std::uint32_t sample_rate = 0;
  std::string project_name;
  std::string track_name;
  std::uint32_t track_number = 0;
  std::uint32_t bpm = 0;
  std::uint32_t beats_per_bar = 0;
  std::uint16_t channels = 0;
  std::optional<std::vector<float>> peaks;
  std::optional<std::vector<float>> peaks_l;
  std::optional<std::vector<float>> peaks_r;
};

LocalTake save_local_take(AudioState& state, const SaveLocalTakeArgs& args);
// The longest peak list save_local_take files (the page sends a few thousand).
inline constexpr std::size_t kMaxSavedPeaks = 65536;

// Several takes of one project saved as save_local_take saves one, in one manifest write: each
// answers its take or the error that kept it out. `before_save` (if given) runs under the lock
// with the ids about to be filed, before the manifest is written; its error fails them all.
struct SavedTakeResult {
  std::optional<LocalTake> take;
  std::string error;
};
std::vector<SavedTakeResult> save_local_takes(
    AudioState& state, std::string_view project_id, const std::vector<SaveLocalTakeArgs>& takes,
    const std::function<void(const std::vector<std::string>&)>& before_save = {});
LoadedLocalTakes load_local_takes(AudioState& state, std::string_view project_id);
// What load_local_takes answers, with the takes left in the manifest as read (shared with the
// kept copy, not copied): the command writes its reply straight from it.
struct LoadedTakesView {
  std::shared_ptr<const ProjectManifest> manifest;
  std::vector<PendingTakeDownload> missing;
  std::vector<std::string> recovered;
  std::vector<UnplayableTake> unplayable;
};
LoadedTakesView load_local_takes_view(AudioState& state, std::string_view project_id);
void write(json::Writer& w, const LoadedTakesView& l);
void remove_local_take(std::string_view project_id, std::string_view take_id);
void remove_local_takes_for_track(std::string_view project_id, std::string_view track_id);
std::vector<std::string> list_local_take_ids(std::string_view project_id);
// The takes list_local_take_ids answers, each with its file's name on the disk.
struct LocalTakeFile {
  std::string take_id;
  std::string file_name;
};
std::vector<LocalTakeFile> list_local_take_files(std::string_view project_id);
// is_take_file_gone: true only when the file's own folder is there and the file is not. A folder
// that is missing (a drive not attached, a folder renamed away) or cannot be looked at says
// nothing about the file, and answers false, as load_local_takes keeps such a take.
bool is_take_file_gone(const std::string& wav_path);
void save_view_state(std::string_view project_id, SessionViewState vs);
SessionViewState load_view_state(std::string_view project_id);

void register_session_store_commands(CommandTable& t);

}  // namespace sorvane
