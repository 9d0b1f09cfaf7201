// Fuzzes the readers of the server's reply records and the body text decoder: any input either
// reads or throws a std::exception; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "http/http_client.hpp"
#include "http/server_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane::transfer;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    auto list = read_remote_take_list(body);
    for (const auto& t : list) {
      if (t.id.size() > size) __builtin_trap();
    }
  } catch (const std::exception&) {
  }
  try {
    read_register_take_response(body);
  } catch (const std::exception&) {
  }
  try {
    read_download_url_response(body);
  } catch (const std::exception&) {
  }
  try {
    read_dl_resp(body);
  } catch (const std::exception&) {
  }
  // The first bytes up to a newline serve as a Content-Type.
  const std::size_t nl = body.find('\n');
  const std::string_view type =
      nl == std::string_view::npos ? std::string_view() : body.substr(0, nl);
  (void)decode_body_text(body.substr(nl == std::string_view::npos ? 0 : nl + 1), type);
  return 0;
}
