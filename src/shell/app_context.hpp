#pragma once
// The fixed configuration the shell is built from: who the application is, its one window, the
// policy of its page, the embedded front end and the permission grant. Built once before the
// event loop starts and read-only afterwards. Nothing here touches GTK.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "shell/frontend.hpp"

namespace dh::shell {

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label;
  std::string page;  // a path of the embedded front end
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // minimum inner size, logical pixels
  bool center = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  Rgba background;
};

// Which built-in operations ("window|close") a page may call, for which windows.
struct PermissionGrant {
  std::set<std::string, std::less<>> windows;
  std::set<std::string, std::less<>> operations;
};

struct AppContext {
  Identity identity;
  WindowConfig window;
  // The page's policy before the script hashes are added.
  std::string csp;
  bool global_script_object = true;
  std::vector<std::string> icon_files;             // in the package's order
  std::span<const std::uint8_t> window_icon_rgba;  // 32 × 32
  const FrontendTable* frontend = nullptr;
  const FrontendTable* icons = nullptr;
  PermissionGrant grant;
};

// The installer's window, 1180 × 720 logical pixels.
inline constexpr int normal_width = 1180;
inline constexpr int normal_height = 720;
inline constexpr int normal_min_width = 940;
inline constexpr int normal_min_height = 620;

// The origin the shell serves its front end from, and the IPC origin the policy names.
inline constexpr std::string_view app_scheme = "ostravane";
inline constexpr std::string_view app_origin = "ostravane://localhost";
inline constexpr std::string_view ipc_origin = "http://ipc.localhost";

// The whole configuration record for the given front end. Fails only when the build output is
// unusable (no "/index.html", a window icon of the wrong size).
Result<AppContext> build_app_context(const FrontendTable& frontend, const FrontendTable& icons,
                                     std::span<const std::uint8_t> window_icon_rgba);

}  // namespace dh::shell
