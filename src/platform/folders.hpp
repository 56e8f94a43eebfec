#pragma once
// The user's known folders, the running program's own path and path canonicalisation.
// On this system there are no application-data known folders: those queries report failure
// and the callers use their fallbacks under the profile folder.
#include <filesystem>
#include <optional>

namespace dh::platform {

// The user's profile folder: HOME when it is set and not empty, else the password database's
// entry for the current user. nullopt when neither gives one.
std::optional<std::filesystem::path> profile_folder();
// The local and the roaming application-data folders; not known on this system (always nullopt).
std::optional<std::filesystem::path> local_app_data_folder();
std::optional<std::filesystem::path> roaming_app_data_folder();

// An environment variable's raw bytes as a path (any content); nullopt when unset.
std::optional<std::filesystem::path> env_path(const char* name);

// The path of the running executable as the system reports it.
std::optional<std::filesystem::path> current_exe();

// True when the path names an existing folder (links followed).
bool is_folder(const std::filesystem::path& p);

// The absolute path with links, "." and ".." resolved; nullopt when the system cannot give it
// (for example when the path does not exist).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// Windows always defines LOCALAPPDATA, APPDATA and ProgramFiles; this gives each one that is
// unset (or empty) a value of this system (home/.local/share, home/.config, /opt), so templates
// over them never land at the file system's root. Changes the process environment: call once
// on the main thread before any other thread starts.
void fill_windows_folder_variables();

}  // namespace dh::platform
