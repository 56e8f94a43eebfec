#pragma once
// Starting the installed app (Engine::launch, engine/engine.hpp; defined in launch.cpp) and
// opening a folder or an address with the system's shell.
#include <string>

#include "platform/result.hpp"

namespace dh {

// Opens an existing absolute folder or an http(s) address with the desktop's opener: starts
// "xdg-open" (found on PATH) with `target` as its one argument and returns at once; whether it
// could open the target is not checked. Errors: "open {}: not a folder or web address" for any
// other target (nothing is started), "open {}: {}" (target, system text) when the opener cannot
// be started.
Result<void> open_with_explorer(const std::string& target);

}  // namespace dh
