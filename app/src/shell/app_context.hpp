#pragma once
// The application's configuration and the context built from it on the start-up thread.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace sorvane::shell {

struct WindowConfig {
  std::string_view label = "main";
  std::string_view url = "sorvane://localhost/index.html";
  std::string_view title = "Sorvane";
  int width = 1200;
  int height = 800;
  bool resizable = true;
  bool decorations = true;
  bool incognito = false;  // local storage persists across runs
};

struct AppConfig {
  std::string_view product_name = "Sorvane";
  std::string_view version = "0.1.0";
  std::string_view identifier = "com.sorvane.desktop";
  std::string_view package_name = "sorvane-app";
  WindowConfig window;
};

struct AppContext {
  AppConfig config;
  const AssetTable* assets = nullptr;
  int icon_size = 32;
  std::vector<std::uint8_t> icon_rgba;      // icon_size * icon_size * 4 bytes
  std::filesystem::path webview_data_dir;   // local storage and the rest of the site data
  std::filesystem::path webview_cache_dir;  // disposable
};

// Runs on the start-up thread. Throws std::runtime_error when the context cannot be made (for
// example when the per-user data folder cannot be created).
AppContext build_app_context(const AssetTable& assets);

}  // namespace sorvane::shell
