#include "install/import.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "engine/engine.hpp"
#include "manifest/paths.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode_text.hpp"

namespace dh {
namespace fs = std::filesystem;

namespace {

std::string ec_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return platform::os_error_text(ec.value());
  return ec.message();
}

// The walker's own wording: the path it stopped at and the system's reason.
std::string walk_error(const fs::path& at, const std::error_code& ec) {
  return fmt::format("walk: {}: {}", path_text(at), ec_text(ec));
}

using Kind = platform::FileStatus::Kind;

// The user's own link at a place the copy fills (a skill or an agent kept in a dotfiles folder)
// is followed and stays; any other link there is replaced.
using platform::own_link;

// Copies one file to `to` as the system's file copy does (the source's bits less the umask, no
// flush). A new name is created exclusively; anything already there is replaced through a fresh
// sibling renamed over it, so a link is never written through: the user's own link is followed
// to the file it leads to, which is replaced in turn, and any other link is replaced itself. A
// file of another user is left alone, and a file that is its own target is left as it is.
std::string copy_one(const fs::path& from, const fs::path& to) {
  fs::path place = to;
  platform::FileStatus status = platform::file_status(place);
  if (own_link(place, status)) {
    std::error_code ec;
    fs::path behind = fs::canonical(place, ec);
    if (!ec) {  // one that leads nowhere is replaced itself
      place = std::move(behind);
      status = platform::file_status(place);
    }
  }
  switch (status.kind) {
    case Kind::missing: {
      auto made = platform::copy_to_new_file(from, place);
      if (made) return {};
      if (made.error().code != EEXIST) return made.error().text;
      break;  // made meanwhile: replaced as any file would be
    }
    case Kind::folder: return platform::os_error_text(EISDIR);
    case Kind::regular: {
      if (!status.own) return fmt::format("{}, not replaced", status.what());
      std::error_code ec;
      if (fs::equivalent(from, place, ec)) return {};
      break;
    }
    case Kind::link:
    case Kind::other: break;  // a link of someone else, a FIFO, a socket: replaced
  }
  if (auto copied = platform::copy_over_file(from, place); !copied) return copied.error().text;
  return {};
}

// Makes the folder `target`. A folder there is used, and so is the user's own link to a folder;
// any other link is replaced by a real folder, so that nothing is copied to wherever it leads.
std::error_code make_folder(const fs::path& target) {
  std::error_code ec;
  const platform::FileStatus status = platform::file_status(target);
  if (status.kind == Kind::folder) return {};
  if (status.kind == Kind::link) {
    if (own_link(target, status)) {
      const fs::file_status behind = fs::status(target, ec);
      if (fs::is_directory(behind)) return {};
      // The user's link to a file, or one that cannot be followed, stays and fails the copy;
      // one that leads nowhere has nothing behind it to keep.
      if (behind.type() != fs::file_type::not_found)
        return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    }
    fs::remove(target, ec);
    if (ec) return ec;
  }
  fs::create_directories(target, ec);
  return ec;
}

// The parent folders as given, then the folder itself as make_folder makes it.
std::error_code make_folder_with_parents(const fs::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return ec;
  return make_folder(target);
}

// True when the walk's folder `entry` is where the copy writes `destination` to.
bool is_destination(const fs::path& entry, const fs::path& destination, bool followed) {
  if (!followed) return false;
  std::error_code ec;
  return fs::equivalent(entry, destination, ec) && !ec;
}

enum class EntryKind { folder, file, other };

struct WalkEntry {
  fs::path path;
  fs::path relative;
  EntryKind kind;
};

}  // namespace

std::string import_name(const std::string& source, const std::string& fallback) {
  // Trailing separators and "." components say nothing about the name.
  std::string s = source;
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  std::string name = path_text(fs::path(s).filename());
  if (name.empty() || name == "." || name == ".." || name == "/") return fallback;
  return name;
}

Result<std::size_t> copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (fs::is_regular_file(source, ec)) {
    if (destination.has_parent_path()) {
      fs::create_directories(destination.parent_path(), ec);
      if (ec) return fail(fmt::format("mkdir: {}: {}", path_text(destination.parent_path()), ec_text(ec)));
    }
    if (auto err = copy_one(source, destination); !err.empty())
      return fail(fmt::format("copy file: {}: {}", path_text(destination), err));
    return 1;
  }

  // List the whole walk before copying anything: a destination inside the source must not be
  // fed back into the walk it is being filled from.
  std::vector<WalkEntry> entries;
  // The destination is written through when it is a folder or the user's own link to one.
  const platform::FileStatus dest_status = platform::file_status(destination);
  const bool dest_followed = dest_status.kind != Kind::link || own_link(destination, dest_status);
  fs::file_status start = fs::status(source, ec);
  if (ec || !fs::is_directory(start)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail(walk_error(source, ec));
  }
  entries.push_back({source, {}, EntryKind::folder});
  fs::recursive_directory_iterator it(source, fs::directory_options::none, ec);
  if (ec) return fail(walk_error(source, ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(walk_error(source, ec));
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    fs::file_status st = entry.symlink_status(sec);
    if (sec) return fail(walk_error(entry.path(), sec));
    EntryKind kind = EntryKind::other;
    if (fs::is_directory(st)) {
      if (is_destination(entry.path(), destination, dest_followed)) {
        it.disable_recursion_pending();
        continue;
      }
      kind = EntryKind::folder;
    } else if (fs::is_regular_file(st)) {
      kind = EntryKind::file;
    } else {
      continue;  // links (never followed inside the tree) and special files are not copied
    }
    entries.push_back({entry.path(), entry.path().lexically_relative(source), kind});
  }
  if (ec) return fail(walk_error(source, ec));

  std::size_t count = 0;
  for (const WalkEntry& e : entries) {
    fs::path target = e.relative.empty() ? destination : destination / e.relative;
    if (e.kind == EntryKind::folder) {
      if (auto err = make_folder(target)) return fail(fmt::format("mkdir {}: {}", path_text(target), ec_text(err)));
      continue;
    }
    // Folders come before their contents, the source itself first: the parent is made already.
    if (auto err = copy_one(e.path, target); !err.empty()) return fail(fmt::format("copy {}: {}", path_text(e.path), err));
    ++count;
  }
  return count;
}

namespace {

enum class ImportKind { agents, skills };

Result<std::vector<std::string>> import_into(const Dirs& dirs, const std::vector<std::string>& sources,
                                             ImportKind kind) {
  const bool agents = kind == ImportKind::agents;
  const std::string folder = agents ? "agents" : "skills";
  const fs::path dest_dir = fs::path(dirs.claude) / folder;
  if (auto ec = make_folder_with_parents(dest_dir)) return fail(fmt::format("mkdir {}: {}", folder, ec_text(ec)));

  std::vector<std::string> lines;
  for (const std::string& source : sources) {
    std::string name = import_name(source, agents ? "imported-agent" : "imported-skill");
    auto copied = copy_tree(source, dest_dir / name);
    if (!copied) return fail(copied.error());
    if (agents) {
      fs::path src(source);
      std::error_code fec;
      if (fs::is_regular_file(src, fec) && platform::to_lower_text(path_text(src.extension())) == ".md") {
        // opencode reads single-file agents only; its copy is a courtesy and never fails the import.
        fs::path oc_dir = fs::path(dirs.home) / ".config" / "opencode" / "agent";
        if (!make_folder_with_parents(oc_dir)) (void)copy_one(src, oc_dir / name);
      }
    }
    lines.push_back(fmt::format("{} ({} file(s))", name, *copied));
  }
  return lines;
}

}  // namespace

Result<std::vector<std::string>> import_agents(const Dirs& dirs, const std::vector<std::string>& sources) {
  return import_into(dirs, sources, ImportKind::agents);
}

Result<std::vector<std::string>> import_skills(const Dirs& dirs, const std::vector<std::string>& sources) {
  return import_into(dirs, sources, ImportKind::skills);
}

Result<std::vector<std::string>> import_agents(const Engine& engine, const std::vector<std::string>& sources) {
  return import_agents(engine.dirs(), sources);
}

Result<std::vector<std::string>> import_skills(const Engine& engine, const std::vector<std::string>& sources) {
  return import_skills(engine.dirs(), sources);
}

}  // namespace dh
