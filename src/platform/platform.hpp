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
// True when the variable is set, even to an empty value.
bool env_present(const char* name);
// Sets the variable for this process and the programs it starts. The environment is not guarded:
// call it where no other thread reads the environment at the same moment.
void set_env(const char* name, const std::string& value);

}  // namespace dh::platform
