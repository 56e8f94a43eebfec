#pragma once
// The shell's built-in operations and the grant that decides which of them a page may call.
// Nothing here touches GTK.
#include <string>
#include <string_view>

#include "shell/app_context.hpp"

namespace dh::shell {

// The built-in services: a call named "service|operation" with one of these services is a
// built-in operation; every other name goes to the command dispatcher.
bool is_builtin(std::string_view name);

// What the installer's page uses, and nothing else: minimise, close, the drag region's move and
// maximise toggle, event listening, and the file and folder picker.
PermissionGrant installer_grant();

enum class Decision { Builtin, Command, NotAllowed };

// How a call is decided: a built-in that the grant lists for the window, from a page of the
// shell's own origin, runs; any other built-in is refused; everything else is a command.
Decision decide_call(const PermissionGrant& grant, std::string_view window_label, bool own_origin,
                     std::string_view name);

// "Command {} not found" and "Command {} not allowed by ACL".
std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);

// Event names the shell accepts: letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

}  // namespace dh::shell
