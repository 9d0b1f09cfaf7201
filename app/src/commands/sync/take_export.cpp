// The export of a take into its track folder under its musical name: copied when this computer
// has its file, else downloaded (the Opus proxy or the FLAC master) and decoded; never over
// another take's file.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "codecs/blocking_pool.hpp"
#include "commands/sync/file_download.hpp"
#include "commands/sync/take_sync.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using namespace transfer;

// Exported files carry the id of the take they hold in this extended attribute, so that a later
// export can tell its own earlier file from another take's that happens to get the same name.
constexpr const char* kExportedTakeAttr = "sorvane.take_id";

void mark_exported_take(const fs::path& file, const std::string& take_id) {
  // A file system without extended attributes only loses the mark, not the export.
  (void)platform::set_file_tag(file, kExportedTakeAttr, take_id);
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// Who holds the file at an export's candidate name, as far as this computer can tell.
enum class Holder { Nobody, ThisTake, OtherTake, Unknown, NotAFile };

Holder holder_of(const fs::path& path, const ProjectManifest& manifest,
                 const std::string& take_id) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return Holder::Nobody;
  if (!fs::is_regular_file(fs::status(path, ec))) return Holder::NotAFile;  // never an export
  // A take recorded, imported or synced on this computer, filed under that name.
  for (const auto& t : manifest.takes)
    if (same_file_path(platform::path_from_utf8(t.wav_path), path))
      return t.take_id == take_id ? Holder::ThisTake : Holder::OtherTake;
  // An earlier export.
  if (const auto id = platform::file_tag(path, kExportedTakeAttr))
    return *id == take_id ? Holder::ThisTake : Holder::OtherTake;
  return Holder::Unknown;  // put there by hand, or by a version that did not mark its exports
}

// Renames the finished part file to `to` unless something appeared there meanwhile (EEXIST).
int place_no_replace(const fs::path& part, const fs::path& to) {
  const int moved = platform::rename_no_replace(part, to);
  if (moved != EINVAL && moved != ENOSYS) return moved;
  // A file system without the no-replace rename: the existence check just made has to do.
  return platform::rename_replace(part, to);
}

}  // namespace

std::string export_take(const ExportArgs& a) {
  check_take_id(a.take_id);
  check_project_id(a.project_id);

  const auto rec_manifest = load_manifest_shared(a.project_id);
  const fs::path rec_dir = recording_dir_for_manifest(*rec_manifest, a.project_id);
  const std::string track_component = sanitize_file_name(a.track_name);
  const fs::path track_dir =
      track_component.empty() ? rec_dir : rec_dir / platform::path_from_utf8(track_component);
  make_recordings_dir(track_dir, *rec_manifest, a.project_id, "create track dir");
  auto file_name = [&](std::uint32_t take_number) {
    return take_wav_file_name(a.project_name, a.track_name, a.track_number, a.start_frame,
                              take_number, a.sample_rate, a.bpm, a.beats_per_bar);
  };
  std::uint32_t take_number = std::max<std::uint32_t>(a.comp_pass, 1);
  const std::string name = file_name(take_number);
  // The decoded or copied file is written under this name and renamed into place only whole, so
  // a destination that exists is always a finished export.
  const fs::path part = track_dir / platform::path_from_utf8("." + name + ".part");

  // Every take whose musical name is this one is exported one at a time.
  NameLocks::Guard guard(
      name_locks(),
      "export\n" + platform::path_to_utf8(track_dir / platform::path_from_utf8(name)));
  const ProjectManifest manifest = load_manifest_locked(a.project_id);

  // Two takes can get the same musical name (another member's take at the bar of one recorded
  // here under the same number). A name held by another take is never answered for this one:
  // the take number steps up to a name that is free or already holds this take, as recordings
  // do. A file whose take cannot be told is taken as this one's, as it always was.
  fs::path dest;
  // The first candidate name that does not hold another take, and who holds it.
  auto find_destination = [&]() -> Holder {
    for (;;) {
      dest = track_dir / platform::path_from_utf8(file_name(take_number));
      const Holder h = holder_of(dest, manifest, a.take_id);
      if (h != Holder::OtherTake) return h;
      if (take_number == UINT32_MAX)
        throw std::runtime_error(fmt::format("no free file name for take {}", a.take_id));
      ++take_number;
    }
  };
  auto answered = [](Holder h) { return h == Holder::ThisTake || h == Holder::Unknown; };
  if (answered(find_destination())) return path_text(dest);
  // Moves the finished part file to the free name found (or a later one, should another export
  // take that name meanwhile) and marks it as this take's. A folder in the way fails the export.
  auto place = [&](const char* failure_text) {
    mark_exported_take(part, a.take_id);
    for (;;) {
      int e = place_no_replace(part, dest);
      if (e == 0) return path_text(dest);
      if (e == EEXIST) {
        const Holder h = find_destination();
        if (answered(h)) {
          remove_quietly(part);
          return path_text(dest);
        }
        if (h != Holder::NotAFile) continue;
        e = EISDIR;
      }
      remove_quietly(part);
      throw std::runtime_error(fmt::format(fmt::runtime(failure_text), os_error_text(e)));
    }
  };

  auto it = std::find_if(manifest.takes.begin(), manifest.takes.end(),
                         [&](const LocalTake& t) { return t.take_id == a.take_id; });
  // A take of this computer is copied, except the decoded Opus proxy that the sync left at the
  // top of the recordings folder when the master is asked for: copying that would hand out the
  // lossy proxy as the master.
  const bool synced_proxy = it != manifest.takes.end() &&
                            platform::path_from_utf8(it->wav_path).lexically_normal() ==
                                (track_dir.parent_path() / (a.take_id + ".wav")).lexically_normal();
  if (it != manifest.takes.end() && !(a.use_flac && synced_proxy)) {
    std::error_code ec;
    if (fs::exists(platform::path_from_utf8(it->wav_path), ec)) {
      fs::copy_file(platform::path_from_utf8(it->wav_path), part,
                    fs::copy_options::overwrite_existing, ec);
      if (ec) {
        remove_quietly(part);
        throw std::runtime_error(fmt::format("copy local file: {}", os_error_text(ec)));
      }
      return place("copy local file: {}");
    }
  }

  const std::string format = a.use_flac ? "flac" : "opus";
  HttpClient client;
  const std::string url = fetch_dl_url(client, a.api_url, a.auth_token, a.take_id, format);
  // The download goes to a hidden name of its own beside the destination and never outlives
  // the command: a failed export leaves no stray file in the track folder.
  const fs::path tmp = track_dir / ("." + name + "." + format + ".part");
  // What the take can be at most: the manifest's record of it when there is one (its file was
  // lost), else the fixed cap.
  std::uint64_t cap = 0;
  if (it == manifest.takes.end()) {
    cap = a.use_flac ? transfer_timings().unknown_file_cap : proxy_cap(0);
  } else {
    cap = a.use_flac ? master_cap(it->duration_frames, it->channels)
                     : proxy_cap(static_cast<std::int64_t>(
                           std::min<std::uint64_t>(it->duration_ms, INT64_MAX)));
  }
  const StreamedFile got = stream_to_file(
      client, url, tmp,
      {"download: {}", "create temp: {}", "read chunk: {}", "write chunk: {}", "flush: {}"}, cap);
  if (got.failing)
    throw std::runtime_error(fmt::format("S3 returned {}", status_text(got.failing)));

  std::exception_ptr failure;
  try {
    if (a.use_flac) {
      blocking_decode_flac(tmp, part).get();
    } else {
      blocking_decode_opus_msg(tmp, part, a.sample_rate).get();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  remove_quietly(tmp);
  if (failure) {
    remove_quietly(part);
    try {
      std::rethrow_exception(failure);
    } catch (const BlockingTaskFailed& e) {
      throw std::runtime_error(fmt::format("decode task: {}", e.what()));
    } catch (const std::runtime_error&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("decode task: {}", e.what()));
    }
  }
  return place("rename decoded file: {}");
}

}  // namespace sorvane
