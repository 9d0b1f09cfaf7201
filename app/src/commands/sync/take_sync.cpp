// Download, sync, export and save of takes from the server.
#include "commands/sync/take_sync.hpp"

#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "bridge/command_table.hpp"
#include "bridge/dialogs.hpp"
#include "bridge/engine_access.hpp"
#include "codecs/blocking_pool.hpp"
#include "codecs/wav.hpp"
#include "engine/recording_note.hpp"
#include "http/api_requests.hpp"
#include "json/args.hpp"
#include "json/writer.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "streaming/streaming_commands.hpp"
#include "util/audio_error.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"
#include "util/sat_cast.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using namespace transfer;

// Serialises the work on one name (a take's download files, an export's destination) across
// concurrent commands; different names never wait for each other.
class NameLocks {
 public:
  class Guard {
   public:
    Guard(NameLocks& locks, std::string name) : locks_(locks), name_(std::move(name)) {
      std::unique_lock lk(locks_.mu_);
      locks_.cv_.wait(lk, [&] { return !locks_.held_.count(name_); });
      locks_.held_.insert(name_);
    }
    ~Guard() {
      {
        std::lock_guard lk(locks_.mu_);
        locks_.held_.erase(name_);
      }
      locks_.cv_.notify_all();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    NameLocks& locks_;
    std::string name_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

NameLocks& name_locks() {
  static NameLocks locks;
  return locks;
}

// A file of the system's C library; closed on destruction.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
};

// The most an Opus proxy of a take `duration_ms` long can be: every 20 ms packet at the encoder's
// largest (4000 bytes), a second more for the pre-skip and padding, and a quarter on top for the
// Ogg pages. A take whose length is unknown gets the fixed proxy cap.
std::uint64_t proxy_cap(std::int64_t duration_ms) {
  if (duration_ms <= 0) return transfer_timings().unknown_proxy_cap;
  const auto ms = static_cast<std::uint64_t>(duration_ms);
  if (ms > UINT64_MAX / 1000) return UINT64_MAX;
  return (ms + 1000) * 200 / 4 * 5 + (std::uint64_t{64} << 10);
}

// The most a FLAC master of `frames` x `channels` can be: 32-bit samples stored verbatim, an
// eighth on top for the frame headers and a MiB for the metadata.
std::uint64_t master_cap(std::uint64_t frames, std::uint16_t channels) {
  if (frames == 0 || channels == 0) return transfer_timings().unknown_file_cap;
  if (frames > UINT64_MAX / 64 / channels) return UINT64_MAX;
  return frames * channels * 4 / 8 * 9 + (std::uint64_t{1} << 20);
}

// Streams an audio download into `path` under the download guards: the file is created only
// once the storage has answered with a successful status, and is removed again whenever the
// download does not end whole. A failing status is answered, not thrown.
struct StreamTexts {
  const char* send;    // the request could not be sent
  const char* create;  // the file could not be made
  const char* read;    // the body broke off or tripped a guard
  const char* write;   // a write failed
  const char* flush;   // the flush or close failed
};
struct StreamedFile {
  long failing = 0;  // a status outside 2xx (nothing was written)
  std::uint64_t count = 0;
};
// The first bytes of a body a head check looks at.
constexpr std::size_t kHeadBytes = 4096;

// `head_check` (if given) sees the body's first kHeadBytes once they are in and may refuse them
// with its text: the download stops there (a body shorter than that is the caller's to check).
StreamedFile stream_to_file(
    HttpClient& client, const std::string& url, const fs::path& path, const StreamTexts& texts,
    std::uint64_t max_bytes, const std::function<std::uint64_t()>& receive_pace = {},
    const std::function<std::optional<std::string>(std::string_view)>& head_check = {}) {
  std::string head;
  Request r;
  r.url = url;
  r.guard = download_guard(max_bytes);
  r.receive_pace = receive_pace;
  File out;
  StreamedFile result;
  bool created = false;
  try {
    HttpClient::Streamed s;
    try {
      s = client.stream(
          r,
          [&](long status, const std::string&) {
            if (!is_success(status)) {
              result.failing = status;
              return false;
            }
            out.f = platform::open_stream(path, "wb");
            if (!out.f)
              throw std::runtime_error(
                  fmt::format(fmt::runtime(texts.create), last_os_error_text()));
            created = true;
            return true;
          },
          [&](std::string_view piece) {
            if (piece.empty()) return;
            if (head_check && head.size() < kHeadBytes) {
              head.append(piece.substr(0, kHeadBytes - head.size()));
              if (head.size() == kHeadBytes)
                if (std::optional<std::string> wrong = head_check(head))
                  throw std::runtime_error(*wrong);
            }
            if (std::fwrite(piece.data(), 1, piece.size(), out.f) != piece.size()) {
              const int e = errno;
              throw std::runtime_error(
                  fmt::format(fmt::runtime(texts.write),
                              e ? os_error_text(e) : "failed to write whole buffer"));
            }
            result.count += piece.size();
          });
    } catch (const SendError& e) {
      throw std::runtime_error(fmt::format(fmt::runtime(texts.send), e.what()));
    }
    if (result.failing) return result;
    if (s.body_error)
      throw std::runtime_error(fmt::format(fmt::runtime(texts.read), *s.body_error));
    if (std::fflush(out.f) != 0)
      throw std::runtime_error(fmt::format(fmt::runtime(texts.flush), last_os_error_text()));
    const int rc = std::fclose(out.f);
    out.f = nullptr;
    if (rc != 0)
      throw std::runtime_error(fmt::format(fmt::runtime(texts.flush), last_os_error_text()));
  } catch (...) {
    out.close();
    if (created) remove_quietly(path);
    throw;
  }
  return result;
}

// The pace of a take's download: the live download rate while this participant listens to a
// live stream, so the download leaves the stream its share of the downlink.
std::function<std::uint64_t()> live_download_pace(AudioState& state) {
  return [&state]() -> std::uint64_t {
    if (!receives_live(state)) return 0;
    const TransferTimings t = transfer_timings();
    return std::max(t.live_download_rate, t.download_min_rate);
  };
}

// Downloads the take's proxy into `proxy`, asking once more for a fresh URL after a failing
// status.
void download_opus_with_retry(HttpClient& client, const std::string& api_url,
                              const std::string& token, const RemoteTake& record,
                              const fs::path& proxy,
                              const std::function<std::uint64_t()>& receive_pace) {
  const std::uint64_t cap = proxy_cap(record.duration_ms);
  const StreamTexts first{"download Opus: {}", "write Opus: {}", "read Opus bytes: {}",
                          "write Opus: {}", "write Opus: {}"};
  const StreamTexts retry{"download Opus (retry): {}", "write Opus: {}",
                          "read Opus bytes (retry): {}", "write Opus: {}", "write Opus: {}"};
  StreamedFile got = stream_to_file(client, fetch_download_url(client, api_url, token, record.id),
                                    proxy, first, cap, receive_pace);
  if (!got.failing) {
    log_line(fmt::format("[sync] downloaded Opus ({} bytes), decoding to WAV", got.count));
    return;
  }
  log_line(fmt::format("[sync] Opus download returned {}, retrying with fresh URL",
                       status_text(got.failing)));
  got = stream_to_file(client, fetch_download_url(client, api_url, token, record.id), proxy, retry,
                       cap, receive_pace);
  if (got.failing)
    throw std::runtime_error(
        fmt::format("Opus download failed after retry ({})", status_text(got.failing)));
  log_line(fmt::format("[sync] downloaded Opus ({} bytes), decoding to WAV", got.count));
}

RemoteTake fallback_record(const std::string& take_id, const std::string& track_id) {
  RemoteTake t;
  t.id = take_id;
  t.track_id = track_id;
  t.duration_ms = 0;
  t.sample_rate = 44100;
  t.upload_status = "ready";
  return t;
}

std::vector<RemoteTake> parse_list_or_throw(const Response& resp) {
  if (resp.body_error) throw std::runtime_error(*resp.body_error);
  return read_remote_take_list(resp.body);
}

std::string fetch_dl_url(HttpClient& client, const std::string& api_url, const std::string& token,
                         const std::string& take_id, const std::string& format) {
  Response resp;
  try {
    resp = send_download_url_request(client, api_url, token, take_id, format);
  } catch (const SendError& e) {
    throw std::runtime_error(fmt::format("fetch download url: {}", e.what()));
  }
  if (!is_success(resp.status))
    throw std::runtime_error(fmt::format("API returned {}", status_text(resp.status)));
  if (resp.body_error) throw std::runtime_error("parse download url: " + *resp.body_error);
  try {
    return read_dl_resp(resp.body).download_url;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("parse download url: {}", e.what()));
  }
}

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

// ---- what a saved file must be ---------------------------------------------------------------

namespace {

std::uint32_t be24(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// A FLAC stream: "fLaC", then a STREAMINFO block of 34 bytes with a rate, channels and a sample
// size that some stream can have.
bool readable_flac(const unsigned char* b, std::size_t n) {
  if (n < 42 || std::memcmp(b, "fLaC", 4) != 0) return false;
  if ((b[4] & 0x7F) != 0 || be24(b + 5) != 34) return false;
  const unsigned char* si = b + 8;
  const std::uint32_t min_block = (std::uint32_t{si[0]} << 8) | si[1];
  const std::uint32_t max_block = (std::uint32_t{si[2]} << 8) | si[3];
  const std::uint32_t rate =
      (std::uint32_t{si[10]} << 12) | (std::uint32_t{si[11]} << 4) | (si[12] >> 4);
  const unsigned channels = ((si[12] >> 1) & 0x07) + 1;
  const unsigned bits = (((si[12] & 0x01) << 4) | (si[13] >> 4)) + 1;
  return min_block >= 16 && max_block >= min_block && rate > 0 && rate <= 655350 && channels >= 1 &&
         bits >= 4;
}

// An Ogg stream: its first page ("OggS", version 0, the stream's first page) and, for Opus, the
// identification header "OpusHead" of version 0.x with at least one channel as its first packet.
bool readable_ogg(const unsigned char* b, std::size_t n, bool opus) {
  if (n < 27 || std::memcmp(b, "OggS", 4) != 0 || b[4] != 0 || (b[5] & 0x02) == 0) return false;
  const std::size_t segments = b[26];
  if (n < 27 + segments) return false;
  const unsigned char* body = b + 27 + segments;
  const std::size_t left = n - 27 - segments;
  if (!opus) return segments > 0;
  return left >= 19 && std::memcmp(body, "OpusHead", 8) == 0 && (body[8] & 0xF0) == 0 &&
         body[9] >= 1;
}

std::optional<std::string> not_the_audio_in(std::string_view bytes, std::string_view format) {
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const bool flac = readable_flac(head, n);
  const bool ogg = readable_ogg(head, n, format == "opus");
  if (format == "flac" ? flac : format == "opus" ? ogg : (flac || ogg)) return std::nullopt;
  const char* want = format == "flac"   ? "a FLAC file"
                     : format == "opus" ? "an Ogg Opus file"
                                        : "a FLAC or Ogg file";
  return fmt::format("downloaded file is not {}: the saved file is left as it was", want);
}

}  // namespace

std::optional<std::string> not_the_audio_asked_for(const fs::path& file, std::string_view format) {
  char head[kHeadBytes];
  std::size_t n = 0;
  if (std::FILE* f = platform::open_stream(file, "rb")) {
    n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  return not_the_audio_in(std::string_view(head, n), format);
}

// ---- the per-take download -------------------------------------------------------------------

LocalTake download_take_to_wav(const std::string& project_id, HttpClient& client,
                               const std::string& api_url, const std::string& token,
                               const RemoteTake& record,
                               const std::function<std::uint64_t()>& receive_pace) {
  check_take_id(record.id);
  if (record.sample_rate < kMinTakeRate || record.sample_rate > kMaxTakeRate) {
    throw std::runtime_error(
        fmt::format("take {} has an unsupported sample rate: {}", record.id, record.sample_rate));
  }
  const auto rate = static_cast<std::uint32_t>(record.sample_rate);
  log_line(fmt::format("[sync] downloading take {} for track {}", record.id, record.track_id));

  // Two downloads of one take would write, and one remove, the same two files.
  NameLocks::Guard guard(name_locks(), "download\n" + project_id + "\n" + record.id);

  const auto manifest = load_manifest_shared(project_id);
  const fs::path dir = recording_dir_for_manifest(*manifest, project_id);
  // Never in a folder made where the project's drive or folder is missing.
  make_recordings_dir(dir, *manifest, project_id, "create recordings dir");
  const fs::path proxy = dir / (record.id + ".opus");
  const fs::path wav = dir / (record.id + ".wav");
  // Decoded under a hidden name and put in place only whole and readable: a download cut short
  // leaves no take file behind.
  const fs::path part = dir / ("." + record.id + ".wav.part");
  download_opus_with_retry(client, api_url, token, record, proxy, receive_pace);

  std::exception_ptr decode_failure;
  try {
    blocking_decode_opus(platform::path_to_utf8(proxy), platform::path_to_utf8(part), rate).get();
  } catch (...) {
    decode_failure = std::current_exception();
  }
  remove_quietly(proxy);
  if (decode_failure) {
    remove_quietly(part);
    try {
      std::rethrow_exception(decode_failure);
    } catch (const AudioError& e) {
      throw std::runtime_error(fmt::format("Opus decode failed: {}", e.what()));
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("decode task failed: {}", e.what()));
    }
  }
  WavInfo info;
  try {
    info = probe_wav_info(platform::path_to_utf8(part), 4000);
  } catch (const std::exception& e) {
    remove_quietly(part);
    throw std::runtime_error(fmt::format("load WAV metadata: {}", e.what()));
  }
  crash_point("download:decoded");
  {
    if (const int e = platform::rename_replace(part, wav)) {
      remove_quietly(part);
      throw std::runtime_error(fmt::format("write WAV: {}", os_error_text(e)));
    }
  }
  log_line(fmt::format("[sync] decoded WAV to {}", path_text(wav)));

  LocalTake t;
  t.take_id = record.id;
  t.track_id = record.track_id;
  t.wav_path = path_text(wav);
  t.start_frame = static_cast<std::uint64_t>(record.start_frame.value_or(0));
  t.duration_frames = info.frames;
  if (info.sample_rate != 0) {
    const double ms =
        static_cast<double>(info.frames) / static_cast<double>(info.sample_rate) * 1000.0;
    t.duration_ms = ms <= 0.0                      ? 0
                    : ms >= 18446744073709551615.0 ? UINT64_MAX
                                                   : static_cast<std::uint64_t>(ms);
  }
  t.sample_rate = static_cast<std::uint32_t>(record.sample_rate);
  t.peaks = std::move(info.peaks);
  t.peaks_l = std::move(info.peaks_l);
  t.peaks_r = std::move(info.peaks_r);
  t.channels = info.channels;
  return t;
}

// ---- download_single_take ----------------------------------------------------------------------

LocalTake download_single_take(AudioState& state, const std::string& project_id,
                               const std::string& take_id, const std::string& track_id,
                               const std::string& api_url, const std::string& token) {
  check_project_id(project_id);
  check_take_id(take_id);  // the downloaded take's files are named by it
  HttpClient client;
  Response resp;
  try {
    resp = send_take_list(client, api_url, token, project_id, track_id);
  } catch (const SendError& e) {
    throw std::runtime_error(fmt::format("fetch takes list: {}", e.what()));
  }
  std::vector<RemoteTake> list;
  if (is_success(resp.status)) {
    try {
      list = parse_list_or_throw(resp);
    } catch (const std::exception&) {
      list.clear();
    }
  }
  auto it =
      std::find_if(list.begin(), list.end(), [&](const RemoteTake& t) { return t.id == take_id; });
  const RemoteTake record = it != list.end() ? *it : fallback_record(take_id, track_id);

  LocalTake take =
      download_take_to_wav(project_id, client, api_url, token, record, live_download_pace(state));
  load_take_into_engine(state, take.wav_path, take.track_id, take.start_frame);
  upsert_local_take(project_id, take);
  return take;
}

// ---- sync_project_takes ----------------------------------------------------------------------

std::string sync_result_json(const SyncResult& r) {
  json::Writer w;
  w.begin_object().key("synced_takes").begin_array();
  for (const auto& t : r.synced_takes) w.raw(local_take_json(t));
  w.end_array()
      .field("total_remote", r.total_remote)
      .field("downloaded", r.downloaded)
      .field("already_local", r.already_local)
      .end_object();
  return w.take();
}

SyncResult sync_project_takes(AudioState& state, const std::string& project_id,
                              const std::vector<std::string>& track_ids, const std::string& api_url,
                              const std::string& token) {
  check_project_id(project_id);
  HttpClient client;
  const ProjectManifest manifest = load_manifest_locked(project_id);
  std::unordered_set<std::string> local;
  for (const auto& t : manifest.takes) local.insert(t.take_id);

  SyncResult result;
  result.already_local = local.size();
  for (const auto& track_id : track_ids) {
    Response resp;
    try {
      resp = send_take_list(client, api_url, token, project_id, track_id);
    } catch (const SendError& e) {
      throw std::runtime_error(fmt::format("fetch takes: {}", e.what()));
    }
    if (!is_success(resp.status)) {
      log_line(fmt::format("[sync] failed to list takes for track {}: {}", track_id,
                           status_text(resp.status)));
      continue;
    }
    std::vector<RemoteTake> list;
    try {
      list = parse_list_or_throw(resp);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("parse takes: {}", e.what()));
    }
    result.total_remote += list.size();
    for (const auto& remote : list) {
      if (remote.upload_status != "ready" && remote.upload_status != "proxy_ready") {
        log_line(
            fmt::format("[sync] skipping take {} (status={})", remote.id, remote.upload_status));
        continue;
      }
      if (local.count(remote.id)) {
        log_line(fmt::format("[sync] take {} already local, skipping", remote.id));
        continue;
      }
      LocalTake take;
      try {
        take = download_take_to_wav(project_id, client, api_url, token, remote,
                                    live_download_pace(state));
      } catch (const std::exception& e) {
        log_line(fmt::format("[sync] failed to download take {}: {}", remote.id, e.what()));
        continue;
      }
      try {
        load_take_into_engine(state, take.wav_path, take.track_id, take.start_frame);
      } catch (const std::exception&) {
        // A sync goes on without an engine; the take is still recorded.
      }
      result.synced_takes.push_back(std::move(take));
      result.downloaded += 1;
    }
  }
  if (!result.synced_takes.empty()) upsert_local_takes(project_id, result.synced_takes);
  return result;
}

// ---- export_take -----------------------------------------------------------------------------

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
      fs::copy_file(it->wav_path, part, fs::copy_options::overwrite_existing, ec);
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
      blocking_decode_flac(platform::path_to_utf8(tmp), platform::path_to_utf8(part)).get();
    } else {
      blocking_decode_opus_msg(platform::path_to_utf8(tmp), platform::path_to_utf8(part),
                               a.sample_rate)
          .get();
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

// ---- save_file_from_url ----------------------------------------------------------------------

std::string save_file_from_url(Dialogs& dialogs, const std::string& api_url,
                               const std::string& take_id, const std::string& format,
                               const std::string& token, const std::string& default_name) {
  const std::optional<std::string> chosen = dialogs.save_file("", default_name, {});
  if (!chosen) throw std::runtime_error("cancelled");
  const fs::path path(*chosen);
  // The bytes go to a hidden part file beside the chosen one, which is replaced only by a whole
  // download: a broken or empty one leaves the chosen path as it was.
  const fs::path part =
      path.parent_path() / ("." + platform::path_to_utf8(path.filename()) + ".part");

  HttpClient client;
  const std::string url = fetch_dl_url(client, api_url, token, take_id, format);
  NameLocks::Guard guard(name_locks(), "save\n" + platform::path_to_utf8(path));
  const StreamedFile got = stream_to_file(
      client, url, part,
      {"download file: {}", "create file: {}", "read chunk: {}", "write chunk: {}", "flush: {}"},
      transfer_timings().unknown_file_cap, {},
      // Refused from its first bytes: a large body that is not the audio is not downloaded whole.
      [&format](std::string_view head) { return not_the_audio_in(head, format); });
  if (got.failing)
    throw std::runtime_error(fmt::format("S3 returned {}", status_text(got.failing)));
  if (got.count == 0) {
    remove_quietly(part);
    throw std::runtime_error("downloaded file is empty");
  }
  // Only the audio asked for replaces the user's file: an error page, or anything else a storage
  // answered with 200, is dropped.
  if (const std::optional<std::string> wrong = not_the_audio_asked_for(part, format)) {
    remove_quietly(part);
    throw std::runtime_error(*wrong);
  }
  if (const int e = platform::rename_replace(part, path)) {
    remove_quietly(part);
    throw std::runtime_error(fmt::format("rename saved file: {}", os_error_text(e)));
  }
  return path_text(path);
}

}  // namespace sorvane
