#pragma once
// The operating-system layer: every call into the OS goes through src/platform/.
// The build targets POSIX today; the system name the installer reports stays that of
// the edition it installs.
#include <optional>
#include <string>
#include <string_view>

namespace dh::platform {

// The system's name as manifests and path templates know it ("{os}", "models.windows", post-step `os`).
inline constexpr std::string_view system_name = "windows";

// An environment variable as UTF-8 text; unset, or not valid UTF-8, reads as nullopt.
std::optional<std::string> env(const char* name);

}  // namespace dh::platform
