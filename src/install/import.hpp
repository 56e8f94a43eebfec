#pragma once
// Importing the user's agent and skill definitions where Claude Code (and, for single Markdown
// agents, opencode) finds them. Blocking file work on the caller's thread; no engine lock is taken.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace dh {

class Engine;
struct Dirs;

// Copies one file or one folder tree to `destination` and returns the number of files copied.
// Files are copied as the system's file copy does (the source's permission bits less the umask,
// never set-id bits, nothing flushed to the disk). Links inside the source tree are skipped;
// nothing at the destination is deleted. A link that this user made inside a folder of this
// user's, standing at a place the copy fills, is the user's own and followed (the folder or file
// it leads to is filled or replaced, the link stays); any other link there is replaced (a file
// through a fresh sibling, a folder by a real one), never written through, and a file of another
// user is not replaced. The tree is listed in full before anything is copied, and a destination
// inside the source is left out of the walk, so importing a folder into itself ends; a file that
// would be copied onto itself is left untouched. Errors: "mkdir: {path}: {}",
// "copy file: {destination}: {}", "mkdir {}: {}", "copy {}: {}", "walk: {}".
Result<std::size_t> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// The name a source lands under: its last path component, or `fallback` when it has none.
std::string import_name(const std::string& source, const std::string& fallback);

// Copies every source into the "agents" folder of the Claude Code folder; a Markdown file also
// goes to opencode's "agent" folder. One line "{name} ({n} file(s))" per source, or the first
// error ("mkdir agents: {}" or copy_tree's).
Result<std::vector<std::string>> import_agents(const Engine& engine, const std::vector<std::string>& sources);
// The same into the "skills" folder, without the opencode copy ("mkdir skills: {}").
Result<std::vector<std::string>> import_skills(const Engine& engine, const std::vector<std::string>& sources);

// The bodies of the two operations over a given folder record.
Result<std::vector<std::string>> import_agents(const Dirs& dirs, const std::vector<std::string>& sources);
Result<std::vector<std::string>> import_skills(const Dirs& dirs, const std::vector<std::string>& sources);

}  // namespace dh
