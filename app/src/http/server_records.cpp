// Readers of the server's reply records and writers of the request bodies.
#include "http/server_records.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "json/args.hpp"
#include "json/writer.hpp"

namespace sorvane::transfer {
namespace {

using Json = nlohmann::json;
namespace sj = sorvane::json;

// One object of a record: every listed field is looked up through here, so a repeated listed
// key fails and an unlisted one is never looked at.
class Fields {
 public:
  // Keeps references only, so the tree and the repeats must outlive it; the readers below hold
  // both as locals. A body of [] read as DlResp fails here with "invalid type: sequence, expected
  // struct DlResp".
  Fields(const Json& value, const sj::RepeatedKeys& repeats, std::string_view record)
      : v_(value), repeats_(repeats) {
    if (!v_.is_object()) throw sj::ReadError(sj::invalid_type(v_, "struct " + std::string(record)));
  }

  // Only an absent key counts as missing. A null is handed to the reader, which refuses it as a
  // wrong type.
  template <class Read>
  auto required(std::string_view key, Read&& read) {
    const Json* f = find(key);
    if (!f) throw sj::ReadError(sj::missing_field(key));
    return read(*f);
  }

  // An absent key and a null both give nullopt, but a present value of the wrong type still
  // throws.
  template <class Read>
  auto optional(std::string_view key, Read&& read)
      -> std::optional<std::invoke_result_t<Read, const Json&>> {
    const Json* f = find(key);
    if (!f || f->is_null()) return std::nullopt;
    return read(*f);
  }

 private:
  // The repeat check comes first because the parsed object holds one value per key, so looking in
  // the tree alone could not show that the key was given twice. The pointer answered leads into
  // the tree.
  const Json* find(std::string_view key) {
    if (repeats_.repeated(v_, key)) throw sj::ReadError(sj::duplicate_field(key));
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }

  const Json& v_;
  const sj::RepeatedKeys& repeats_;
};

// Reads at 64 bits and then narrows: 48000 passes, 2147483648 is refused as not an i32, and a
// number beyond 64 signed bits already fails in read_i64 with i64 in its text.
std::int32_t read_i32(const Json& v) {
  const std::int64_t x = sj::read_i64(v);
  if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
    throw sj::ReadError(sj::invalid_value(v, "i32"));
  return static_cast<std::int32_t>(x);
}

// One set of repeats serves all elements of a list, as it is keyed by object. The fields are read
// in this order, so of several bad ones the first listed is the one reported.
RemoteTake read_remote_take(const Json& v, const sj::RepeatedKeys& reps) {
  Fields f(v, reps, "RemoteTake");
  RemoteTake t;
  t.id = f.required("id", sj::read_string);
  t.track_id = f.required("track_id", sj::read_string);
  t.wav_key = f.required("wav_key", sj::read_string);
  t.opus_key = f.optional("opus_key", sj::read_string);
  t.duration_ms = f.required("duration_ms", sj::read_i64);
  t.sample_rate = f.required("sample_rate", read_i32);
  t.start_frame = f.optional("start_frame", sj::read_i64);
  t.upload_status = f.required("upload_status", sj::read_string);
  t.recorded_at = f.required("recorded_at", sj::read_string);
  return t;
}

// The repeats are filed under the addresses of the objects in the answered tree. Look them up with
// that tree and not with a copy, whose objects have other addresses.
Json parse_body(std::string_view body, sj::RepeatedKeys& reps) {
  return sj::parse_keeping_repeats(body, reps);
}

}  // namespace

// An empty array gives an empty list, and the takes keep the order of the reply.
std::vector<RemoteTake> read_remote_take_list(std::string_view body) {
  sj::RepeatedKeys reps;
  const Json v = parse_body(body, reps);
  if (!v.is_array()) throw sj::ReadError(sj::invalid_type(v, "a sequence"));
  std::vector<RemoteTake> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read_remote_take(e, reps));
  return out;
}

RegisterTakeResponse read_register_take_response(std::string_view body) {
  sj::RepeatedKeys reps;
  const Json v = parse_body(body, reps);
  Fields f(v, reps, "RegisterTakeResponse");
  RegisterTakeResponse r;
  r.take_id = f.required("take_id", sj::read_string);
  r.opus_upload_url = f.required("opus_upload_url", sj::read_string);
  r.flac_upload_url = f.required("flac_upload_url", sj::read_string);
  return r;
}

// The expiry may be left out, but a given one must fit a u64: -1 fails the whole record.
DownloadUrlResponse read_download_url_response(std::string_view body) {
  sj::RepeatedKeys reps;
  const Json v = parse_body(body, reps);
  Fields f(v, reps, "DownloadUrlResponse");
  DownloadUrlResponse r;
  r.download_url = f.required("download_url", sj::read_string);
  r.expires_in_secs = f.optional("expires_in_secs", sj::read_u64);
  return r;
}

// Looks up the URL alone, so an expiry of any type in the same reply does not matter here, unlike
// in read_download_url_response.
DlResp read_dl_resp(std::string_view body) {
  sj::RepeatedKeys reps;
  const Json v = parse_body(body, reps);
  Fields f(v, reps, "DlResp");
  DlResp r;
  r.download_url = f.required("download_url", sj::read_string);
  return r;
}

// The fields are written in the key order the header promises, so a new key belongs at its sorted
// place. A start_frame of 2^64-1 goes out as -1.
std::string take_registration_body(std::optional<std::uint64_t> duration_ms,
                                   std::uint32_t sample_rate, std::uint64_t start_frame,
                                   std::string_view take_id) {
  sorvane::json::Writer w;
  w.begin_object()
      .field("duration_ms", duration_ms)
      .field("sample_rate", sample_rate)
      // The server's record holds a signed frame; the value goes over bit for bit.
      .field("start_frame", static_cast<std::int64_t>(start_frame))
      .field("take_id", take_id)
      .end_object();
  return w.take();
}

std::string flac_registration_body(std::uint32_t sample_rate, std::string_view take_id) {
  sorvane::json::Writer w;
  w.begin_object().field("sample_rate", sample_rate).field("take_id", take_id).end_object();
  return w.take();
}

std::string status_update_body(std::string_view status) {
  sorvane::json::Writer w;
  w.begin_object().field("status", status).end_object();
  return w.take();
}

}  // namespace sorvane::transfer
