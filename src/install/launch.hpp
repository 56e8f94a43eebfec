#pragma once
// Starting the installed app (Engine::launch, engine/engine.hpp; defined in launch.cpp) and
// opening a folder or an address with the system's shell.
#include <string>

#include "platform/result.hpp"

namespace dh {

// Starts "explorer" (found on PATH) with the one argument `target` and returns at once; whether it
// could open the target is not checked. Error: "open {}: {}" (target, system text).
Result<void> open_with_explorer(const std::string& target);

}  // namespace dh
