/*
 * Checks the two build products that can be unusable, the front end table and the window icon, and
 * then fills one configuration record from constants and the caller's data. A failed check returns
 * its text before any of the record is built. The tables are kept by pointer and the icon pixels
 * as a span, so the record refers to data it does not own.
 */
#include "shell/app_context.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "shell/permissions.hpp"

namespace dh::shell {

Result<AppContext> build_app_context(const FrontendTable& frontend, const FrontendTable& icons,
                                     std::span<const std::uint8_t> window_icon_rgba) {
  // Table paths start with a slash, while the window's page below is written without one.
  const bool has_index = std::any_of(frontend.files.begin(), frontend.files.end(),
                                     [](const EmbeddedFile& f) { return f.path == "/index.html"; });
  if (!has_index) return fail("the embedded front end has no /index.html");
  // 32 by 32 pixels at four bytes each make 4096; a 16 by 16 icon has 1024 and is refused.
  if (window_icon_rgba.size() != 32 * 32 * 4)
    return fail(fmt::format("the window icon has {} bytes instead of 4096", window_icon_rgba.size()));

  AppContext c;
  c.identity = Identity{
      .product_name = "Duskharbor Setup",
      .main_binary_name = "duskharbor-setup",
      .version = "1.0.0",
      .identifier = "com.ostravane.installer",
      .package_name = "ostravane-platform-installer",
      .authors = "Ostravane",
      .description = "Installer of the Ostravane platform of local AI agents (Windows, macOS and Linux editions)",
  };
  c.window = WindowConfig{
      .label = "main",
      .page = "index.html",
      .title = "Duskharbor Setup",
      .width = normal_width,
      .height = normal_height,
      .min_width = normal_min_width,
      .min_height = normal_min_height,
      .center = true,
      .decorations = false,
      .background = Rgba{0x05, 0x06, 0x0a, 255},
  };
  // No frames in the page nor the page in a frame: a frame of the shell's own origin could post to
  // the page's message handler.
  c.csp = fmt::format(
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "script-src 'self'; frame-src 'none'; child-src 'none'; frame-ancestors 'none'; connect-src ipc: {}",
      ipc_origin);
  c.global_script_object = true;
  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.window_icon_rgba = window_icon_rgba;
  // Both tables, like the icon's bytes, have to outlive the returned context.
  c.frontend = &frontend;
  c.icons = &icons;
  c.grant = installer_grant();
  return c;
}

}  // namespace dh::shell
