// The store's commands on manifests, folders, local takes and the view state; saving a take is
// take_saving.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "bridge/command_table.hpp"
#include "bridge/engine_access.hpp"
#include "bridge/records.hpp"
#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "commands/session_store/take_recovery.hpp"
#include "json/args.hpp"
#include "platform/paths.hpp"
#include "util/audio_error.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

std::string json_text(std::string_view s) {
  json::Writer w;
  w.value(s);
  return w.take();
}

bool exists_at(const std::string& path) {
  std::error_code ec;
  return fs::exists(platform::path_from_utf8(path), ec) && !ec;
}

// Component-by-component prefix test on normalised paths: "/a/rec/x.wav" lies in "/a/rec", but
// "/a/recordings2/x.wav" does not.
bool is_within(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di) {
    if (di->empty()) continue;  // the trailing separator of "dir/"
    if (pi == p.end() || *pi != *di) return false;
    ++pi;
  }
  return true;
}

enum class FilePresence { Present, Gone, Unreachable };

// Gone only when the file's own folder is there and the file is not; a missing folder, a volume
// that is not mounted or a path that cannot be looked at says nothing about the file.
FilePresence take_file_presence(const std::string& wav_path) {
  const fs::path path = platform::path_from_utf8(wav_path);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::exists(st)) return FilePresence::Present;
  if (st.type() != fs::file_type::not_found) return FilePresence::Unreachable;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code folder_ec;
  return fs::is_directory(folder, folder_ec) ? FilePresence::Gone : FilePresence::Unreachable;
}

}  // namespace

std::string project_dir_prefix(std::string_view project_id) {
  if (project_id.size() <= 8) return std::string(project_id);
  std::size_t n = 8;
  // Do not cut a multi-byte character: back up to the start of the one the eighth byte is in.
  while (n > 0 && (static_cast<unsigned char>(project_id[n]) & 0xC0) == 0x80) --n;
  return std::string(project_id.substr(0, n));
}

fs::path get_recording_dir(std::string_view project_id) {
  check_project_id(project_id);
  const auto m = load_manifest_shared(project_id);
  fs::path dir = recording_dir_for_manifest(*m, project_id);
  make_recordings_dir(dir, *m, project_id, "create dir");
  return dir;
}

void set_manifest_project_info(std::string_view project_id, const std::string& project_name,
                               std::uint32_t bpm, const std::string& time_sig,
                               std::uint32_t sample_rate) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    bool from_file = false;
    const auto kept = load_manifest_shared(project_id, &from_file);
    // Every session open sets the same details again. The manifest file was read just now under
    // this lock; when it already holds them it is neither copied, read again nor written, and the
    // next read is answered from the copy kept for it.
    if (from_file && kept->project_dir && kept->project_name == project_name && kept->bpm == bpm &&
        kept->time_sig == time_sig && kept->sample_rate == sample_rate)
      return;
    ProjectManifest m = *kept;
    bool changed = m.project_name != project_name || m.bpm != bpm || m.time_sig != time_sig ||
                   m.sample_rate != sample_rate;
    m.project_name = project_name;
    m.bpm = bpm;
    m.time_sig = time_sig;
    m.sample_rate = sample_rate;
    if (!m.project_dir) {
      AppSettings s = load_app_settings();
      if (s.project_root) {
        const fs::path root = platform::path_from_utf8(*s.project_root);
        const std::string name = sanitize_file_name(project_name);
        fs::path candidate = name.empty() ? root : root / platform::path_from_utf8(name);
        std::error_code ec;
        if (fs::exists(candidate, ec) || fs::is_symlink(candidate, ec))
          candidate = root / platform::path_from_utf8(
                                 fmt::format("{} ({})", name, project_dir_prefix(project_id)));
        m.project_dir = path_text(candidate);
        changed = true;
      }
    }
    if (from_file && !changed) return;
    save_manifest_if_changed(project_id, m);
  });
}

LoadedTakesView load_local_takes_view(AudioState& state, std::string_view project_id) {
  check_project_id(project_id);
  LoadedTakesView out;
  // The store's part first: recovery, the manifest read, each take's file looked at. Takes of an
  // interrupted recording are filed first, then loaded like every other take.
  out.recovered = recover_interrupted_takes(state, project_id);
  // Read once and shared with the kept copy: the reply is written from it, nothing is copied.
  out.manifest = load_manifest_shared(project_id);
  const ProjectManifest& m = *out.manifest;
  // A track plays one take: each load replaces what the track played, so only the last present
  // take of each track is opened and prefilled; the others cost their path check.
  std::vector<std::pair<Uuid, const LocalTake*>> plays;
  std::unordered_map<Uuid, std::size_t> play_of_track;
  for (const auto& t : m.takes) {
    switch (take_file_presence(t.wav_path)) {
      case FilePresence::Present:
        break;
      case FilePresence::Gone:
        // Not there now says nothing about later: an empty folder where a drive is mounted, a
        // file being put back. The take stays filed (missing for this session, to be fetched
        // again); only the user removes a take.
        log_line(
            fmt::format("[session] WAV not found, keeping it in the manifest: {}", t.wav_path));
        out.missing.push_back({t.take_id, t.track_id});
        continue;
      case FilePresence::Unreachable:
        // A drive that is not attached, or a folder renamed away: the take may come back with
        // it, so it is missing for this session only.
        log_line(fmt::format(
            "[session] WAV not reachable (its folder is missing), keeping it in the manifest: {}",
            t.wav_path));
        out.missing.push_back({t.take_id, t.track_id});
        continue;
    }
    const Uuid track = json::parse_track_id(t.track_id);
    if (auto it = play_of_track.find(track); it != play_of_track.end()) {
      plays[it->second].second = nullptr;  // replaced by this later take
    }
    play_of_track[track] = plays.size();
    plays.emplace_back(track, &t);
  }
  // The engine's part comes last and alone: one short engine-slot hold per track, so what waits
  // only for the engine slot (the transport's queries) never waits for the store's work above.
  // In the order of the last takes, as loading every take in turn leaves the tracks.
  // A take whose file cannot be played is its own track's loss: the other tracks still load, and
  // what recovery filed above is still answered (and so queued for upload).
  for (const auto& [track, t] : plays) {
    if (!t) continue;
    try {
      engine_load_saved_take(state, track, t->wav_path, t->start_frame);
    } catch (const AudioError& e) {
      log_line(fmt::format("[session] take {} cannot be played: {}", t->take_id, e.what()));
      out.unplayable.push_back({t->take_id, t->track_id, e.what()});
    }
  }
  return out;
}

LoadedLocalTakes load_local_takes(AudioState& state, std::string_view project_id) {
  LoadedTakesView v = load_local_takes_view(state, project_id);
  return {v.manifest->takes, std::move(v.missing), std::move(v.recovered), std::move(v.unplayable)};
}

void write(json::Writer& w, const LoadedTakesView& l) {
  write_loaded_takes(w, l.manifest->takes, l.missing, l.recovered, l.unplayable);
}

void remove_local_take(std::string_view project_id, std::string_view take_id) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    ProjectManifest m = load_manifest(project_id);
    std::erase_if(m.takes, [&](const LocalTake& t) { return t.take_id == take_id; });
    save_manifest(project_id, m);
  });
}

void remove_local_takes_for_track(std::string_view project_id, std::string_view track_id) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    ProjectManifest m = load_manifest(project_id);
    const auto removed =
        std::erase_if(m.takes, [&](const LocalTake& t) { return t.track_id == track_id; });
    if (removed > 0)
      log_line(fmt::format("[session] removed {} takes for deleted track {}", removed, track_id));
    save_manifest(project_id, m);
  });
}

bool is_take_file_gone(const std::string& wav_path) {
  return take_file_presence(wav_path) == FilePresence::Gone;
}

std::vector<std::string> list_local_take_ids(std::string_view project_id) {
  check_project_id(project_id);
  const auto m = load_manifest_shared(project_id);
  const fs::path dir = recording_dir_for_manifest(*m, project_id);
  std::vector<std::string> ids;
  for (const auto& t : m->takes)
    if (exists_at(t.wav_path) && is_within(platform::path_from_utf8(t.wav_path), dir))
      ids.push_back(t.take_id);
  return ids;
}

std::vector<LocalTakeFile> list_local_take_files(std::string_view project_id) {
  check_project_id(project_id);
  const auto m = load_manifest_shared(project_id);
  const fs::path dir = recording_dir_for_manifest(*m, project_id);
  std::vector<LocalTakeFile> files;
  for (const auto& t : m->takes) {
    const fs::path p = platform::path_from_utf8(t.wav_path);
    if (exists_at(t.wav_path) && is_within(p, dir))
      files.push_back({t.take_id, platform::path_to_utf8(p.filename())});
  }
  return files;
}

void save_view_state(std::string_view project_id, SessionViewState vs) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    ProjectManifest m = load_manifest(project_id);
    m.view_state = std::move(vs);
    save_manifest(project_id, m);
  });
}

SessionViewState load_view_state(std::string_view project_id) {
  check_project_id(project_id);
  return load_manifest_shared(project_id)->view_state;
}

void register_session_store_commands(CommandTable& t) {
  using K = CommandKind;
  t.add("get_recording_dir", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    return json_text(path_text(get_recording_dir(project_id)));
  });
  t.add("set_manifest_project_info", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    auto project_name = json::req_string(args, "projectName");
    auto bpm = json::req_u32(args, "bpm");
    auto time_sig = json::req_string(args, "timeSig");
    auto sample_rate = json::req_u32(args, "sampleRate");
    set_manifest_project_info(project_id, project_name, bpm, time_sig, sample_rate);
    return std::string("null");
  });
  t.add("save_local_take", K::Ordered, [](CommandContext& ctx, const nlohmann::json& args) {
    SaveLocalTakeArgs a;
    a.project_id = json::req_string(args, "projectId");
    a.take_id = json::req_string(args, "takeId");
    a.track_id = json::req_string(args, "trackId");
    a.wav_path = json::req_string(args, "wavPath");
    a.start_frame = json::req_u64(args, "startFrame");
    a.duration_frames = json::req_u64(args, "durationFrames");
    a.sample_rate = json::req_u32(args, "sampleRate");
    a.project_name = json::req_string(args, "projectName");
    a.track_name = json::req_string(args, "trackName");
    a.track_number = json::req_u32(args, "trackNumber");
    a.bpm = json::req_u32(args, "bpm");
    a.beats_per_bar = json::req_u32(args, "beatsPerBar");
    a.channels = json::req_u16(args, "channels");
    // A take's waveform is drawn from a few thousand peaks; a list far longer is refused before
    // it is read (and before the manifest would carry it on every save).
    for (const char* key : {"peaks", "peaksL", "peaksR"})
      if (const auto it = args.find(key);
          it != args.end() && it->is_array() && it->size() > kMaxSavedPeaks)
        throw std::runtime_error(fmt::format("{}: a take keeps at most {} peaks, not {}", key,
                                             kMaxSavedPeaks, it->size()));
    a.peaks = json::opt_f32_list(args, "peaks");
    a.peaks_l = json::opt_f32_list(args, "peaksL");
    a.peaks_r = json::opt_f32_list(args, "peaksR");
    return local_take_json(save_local_take(ctx.state, a));
  });
  // The reply (every take's peaks: tens of MB for a large session) is written from the kept
  // manifest the load read, which nothing changes, while the commands after it run.
  t.add_with_reply_writer("load_local_takes", [](CommandContext& ctx, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    auto v = std::make_shared<const LoadedTakesView>(load_local_takes_view(ctx.state, project_id));
    return ReplyWriter([v] {
      json::Writer w;
      // Room for the whole reply at once: the peak lists are nearly all of it.
      std::size_t room = 4096;
      for (const auto& t : v->manifest->takes)
        room +=
            512 + t.wav_path.size() + 16 * (t.peaks.size() + t.peaks_l.size() + t.peaks_r.size());
      w.reserve(room);
      write(w, *v);
      return w.take();
    });
  });
  t.add("remove_local_take", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    auto take_id = json::req_string(args, "takeId");
    remove_local_take(project_id, take_id);
    return std::string("null");
  });
  t.add("remove_local_takes_for_track", K::Ordered,
        [](CommandContext&, const nlohmann::json& args) {
          auto project_id = json::req_string(args, "projectId");
          auto track_id = json::req_string(args, "trackId");
          remove_local_takes_for_track(project_id, track_id);
          return std::string("null");
        });
  t.add("list_local_take_ids", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    json::Writer w;
    w.value(list_local_take_ids(project_id));
    return w.take();
  });
  t.add("list_local_take_files", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    json::Writer w;
    w.begin_array();
    for (const auto& f : list_local_take_files(project_id))
      w.begin_object().field("take_id", f.take_id).field("file_name", f.file_name).end_object();
    w.end_array();
    return w.take();
  });
  t.add("is_take_file_gone", K::Sync, [](CommandContext&, const nlohmann::json& args) {
    const std::string wav_path = json::req_string(args, "wavPath");
    return std::string(is_take_file_gone(wav_path) ? "true" : "false");
  });
  t.add("save_view_state", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    auto vs = req_view_state(args, "viewState");
    save_view_state(project_id, std::move(vs));
    return std::string("null");
  });
  t.add("load_view_state", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    return view_state_to_json(load_view_state(project_id));
  });
}

}  // namespace sorvane
