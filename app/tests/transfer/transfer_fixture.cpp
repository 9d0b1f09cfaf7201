#include "transfer_fixture.hpp"

#include <cmath>

#include "codecs/flac.hpp"
#include "codecs/ogg_opus.hpp"

namespace sorvane::test {

void write_sine_wav(const fs::path& p, std::uint64_t frames, std::uint32_t rate,
                    std::uint16_t channels) {
  fs::create_directories(p.parent_path());
  auto w = WavWriter::create(p.string(), WavSpec{channels, rate, 24, WavSampleFormat::Int});
  const double two_pi = 6.283185307179586;
  for (std::uint64_t i = 0; i < frames; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      const double f = c == 0 ? 440.0 : 660.0;
      const double v = 0.5 * std::sin(two_pi * f * static_cast<double>(i) / rate);
      // Full scale at 24 bits is 2^23 - 1 = 8388607, so the half-scale sine peaks near 4194304.
      w.write_i32(static_cast<std::int32_t>(std::lround(v * 8388607.0)));
    }
  }
  w.finalize();
}

std::string opus_bytes_of(const fs::path& wav) {
  const fs::path out = fs::path(wav).replace_extension("fixture.opus");
  encode_wav_to_ogg_opus(wav.string(), out.string(), 128000);
  std::string bytes = read_file(out);
  fs::remove(out);
  return bytes;
}

std::string flac_bytes_of(const fs::path& wav) {
  const fs::path out = fs::path(wav).replace_extension("fixture.flac");
  encode_wav_to_flac(wav.string(), out.string());
  std::string bytes = read_file(out);
  fs::remove(out);
  return bytes;
}

std::vector<std::int32_t> int_samples_of(const fs::path& wav) {
  auto r = WavReader::open(wav.string());
  std::vector<std::int32_t> out(r.len());
  // read_i32 returns how many samples it delivered; cutting to that count drops an unfilled tail.
  out.resize(r.read_i32(out));
  return out;
}

void TransferTest::SetUp() {
  root_ = fs::temp_directory_path() / ("sorvane-transfer-" + Uuid::new_v4().to_string());
  fs::create_directories(root_ / "xdg");
  // Copied before setenv runs, which may invalidate the pointer getenv returned.
  if (const char* old = std::getenv("XDG_DATA_HOME")) old_xdg_ = old;
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  transfer::set_transfer_timings_for_tests(quick_timings());
  server_ = std::make_unique<Standin>();
}

void TransferTest::TearDown() {
  server_.reset();
  transfer::set_transfer_timings_for_tests(transfer::TransferTimings{});
  if (old_xdg_)
    ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  // With an error code, a failed removal does not throw out of TearDown.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Reply TransferTest::call(const std::string& name, const nlohmann::json& args) {
  const Command* c = table_.find(name);
  EXPECT_NE(c, nullptr) << name;
  // EXPECT_NE records the failure but carries on, so null has to be stopped before the dereference
  // below.
  if (!c) return {false, "no such command"};
  return Dispatcher::run_body(*c, name, ctx_, args);
}

Reply TransferTest::call_logged(const std::string& name, const nlohmann::json& args,
                                std::string& log) {
  ::testing::internal::CaptureStderr();
  Reply r = call(name, args);
  log = ::testing::internal::GetCapturedStderr();
  return r;
}

nlohmann::json TransferTest::server_args(nlohmann::json extra) const {
  extra["apiUrl"] = server_->url();
  extra["authToken"] = server_->token();
  return extra;
}

}  // namespace sorvane::test
