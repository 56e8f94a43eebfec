/*
 * Sorts the page's calls by name and grant, and supplies the refusal texts and the event name
 * check. GtkApp::handle_call acts on the result of decide_call, which looks at the grant only once
 * is_builtin has recognised the name.
 */
#include "shell/permissions.hpp"

#include <array>

#include <fmt/format.h>

namespace dh::shell {

bool is_builtin(std::string_view name) {
  static constexpr std::array<std::string_view, 10> services{"app",  "dialog",    "event", "image",   "menu",
                                                             "path", "resources", "tray",  "webview", "window"};
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  const auto service = name.substr(0, bar);
  for (auto s : services)
    if (s == service) return true;
  return false;
}

PermissionGrant installer_grant() {
  PermissionGrant g;
  g.windows = {"main"};
  // A name listed here also needs its branch in GtkApp::run_builtin, or the call is answered as
  // not found.
  g.operations = {"window|minimize", "window|close",    "window|start_dragging", "window|toggle_maximize",
                  "window|mark_keys", "event|listen",    "event|unlisten",        "dialog|open"};
  return g;
}

Decision decide_call(const PermissionGrant& grant, std::string_view window_label, bool own_origin,
                     std::string_view name) {
  if (!is_builtin(name)) return Decision::Command;
  if (own_origin && grant.windows.contains(window_label) && grant.operations.contains(name)) return Decision::Builtin;
  // A name such as "tray|x" ends here: its service is built in but the grant lacks it, so it never
  // reaches the dispatcher.
  return Decision::NotAllowed;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Explicit ASCII ranges keep the check independent of the locale and turn down every byte of a
  // non-ASCII UTF-8 character.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace dh::shell
