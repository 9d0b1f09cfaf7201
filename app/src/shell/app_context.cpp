/*
 * Builds the context the shell runs with: it checks that the start page is embedded, draws the
 * window icon and creates the web view's data and cache folders. A failure is thrown, so no
 * half-built context is returned.
 */
#include "shell/app_context.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>

#include "commands/app_settings/app_settings.hpp"
#include "util/os_error.hpp"

namespace sorvane::shell {

namespace {

void make_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The second test catches a path that exists but is no directory when no error was reported;
  // ENOTDIR then supplies the message.
  if (ec || !std::filesystem::is_directory(dir)) {
    const int code = ec ? ec.value() : ENOTDIR;
    throw std::runtime_error("create data folder " + dir.string() + ": " + os_error_text(code));
  }
}

// The default window icon: the accent colour as a round badge on transparency.
std::vector<std::uint8_t> make_icon(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4, 0);
  const double c = (size - 1) / 2.0;
  const double r = size / 2.0 - 1.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double d = std::hypot(x - c, y - c);
      // Fades the rim over one pixel. At size 32 the radius is 15: alpha is full up to distance
      // 14.5, half at 15 and zero from 15.5.
      const double a = std::clamp(r - d + 0.5, 0.0, 1.0);
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = 0xe9, p[1] = 0x45, p[2] = 0x60, p[3] = static_cast<std::uint8_t>(a * 255.0);
    }
  }
  return px;
}

}  // namespace

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  if (assets.find("/index.html") == nullptr) {
    throw std::runtime_error("the embedded asset table has no /index.html");
  }
  // Only the address is kept, so the table must outlive the context.
  ctx.assets = &assets;
  ctx.icon_rgba = make_icon(ctx.icon_size);
  ctx.webview_data_dir = app_data_dir() / "webview";
  ctx.webview_cache_dir = std::filesystem::path(g_get_user_cache_dir()) / "Sorvane" / "webview";
  make_dir(ctx.webview_data_dir);
  make_dir(ctx.webview_cache_dir);
  return ctx;
}

}  // namespace sorvane::shell
