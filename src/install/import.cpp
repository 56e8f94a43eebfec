#include "install/import.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/engine.hpp"
#include "manifest/paths.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode_text.hpp"

namespace dh {
namespace fs = std::filesystem;

namespace {

namespace pf = platform;
using Kind = pf::FileStatus::Kind;

// Copies what is left of `in` to `out`; the system's text, or nothing.
std::optional<std::string> copy_rest(pf::File& in, pf::File& out) {
  std::vector<char> buf(65536);
  for (;;) {
    auto n = in.read(buf);
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
    if (auto w = out.write(std::string_view(buf.data(), *n)); !w) return w.error();
  }
}

// Copies the open source file to `name` in `dir` as the system's file copy does (the source's bits
// less the umask, never a set-id bit, no flush). A new name is made exclusively; anything already
// there that is ours is replaced through a fresh sibling renamed over it, so a link is never
// written through: the user's own link is followed to the file it leads to, which is replaced in
// turn. Another user's entry is left alone, and a file that is its own target is left as it is.
std::string copy_one(pf::File& in, const pf::FileStatus& src, const pf::Folder& dir, const std::string& name) {
  const unsigned mode = src.mode & 0777;
  pf::FolderAndName place{dir, name};
  pf::FileStatus status = dir.look(name);
  if (status.kind == Kind::link) {
    // The user's own link leads to the place (one that leads nowhere is replaced itself).
    if (auto behind = pf::resolve_name(dir / name)) {
      place = std::move(*behind);
      status = place.folder.look(place.name);
    }
  }
  switch (status.kind) {
    case Kind::missing: {
      auto made = place.folder.create(place.name, mode);
      if (made) {
        auto err = copy_rest(in, *made);
        if (auto c = made->close(); !c && !err) err = c.error();
        if (!err) return {};
        (void)place.folder.remove(place.name);
        return *err;
      }
      if (made.error().code != EEXIST) return made.error().text;
      status = place.folder.look(place.name);  // made meanwhile: replaced as any file would be
      break;
    }
    case Kind::folder: return pf::os_error_text(EISDIR);
    case Kind::regular:
      if (status.same_file(src)) return {};
      break;
    case Kind::link:
    case Kind::other: break;
  }
  if (!pf::may_clear(status, pf::Owners::ours())) return fmt::format("{}, not replaced", status.what());
  pf::CopyOptions options;
  options.mode = mode;
  auto copied = pf::copy_into(in, place.folder, place.name, options);
  if (!copied) return copied.error().cause;
  return {};
}

// The folder `name` in `dir`, made where nothing is: a folder there is used, and so is the user's
// own link to one. A link of someone else is refused; the user's link that leads nowhere has
// nothing behind it to keep and gives way to a real folder, one to a file stays and fails the copy.
std::expected<pf::Folder, std::string> make_folder(const pf::Folder& dir, const std::string& name) {
  auto entered = dir.enter(name, pf::Folder::Make::yes);
  if (entered) return std::move(*entered);
  const pf::FileStatus status = dir.look(name);
  if (entered.error().kind == pf::FolderError::Kind::missing && status.kind == Kind::link &&
      pf::may_clear(status, pf::Owners::ours())) {
    if (auto removed = dir.remove(name); !removed) return std::unexpected(removed.error());
    auto made = dir.below(name, pf::Folder::Make::yes);
    if (made) return std::move(*made);
    return std::unexpected(made.error().text(dir / name));
  }
  return std::unexpected(entered.error().text(dir / name));
}

// The destination folder of a whole tree, with its parents.
std::expected<pf::Folder, std::string> make_destination(const fs::path& target) {
  auto at = pf::open_parent(target, pf::Folder::Make::yes);
  if (!at) return std::unexpected(at.error().text(target));
  return make_folder(at->folder, at->name);
}

std::string text_of(const pf::FolderError& e, const fs::path& shown) { return e.text(shown); }

// Copies the walked tree into the destination as the walk goes: each folder of the source is made
// at the destination when it is entered, and each file is opened without following a link and
// checked to be the very file the listing named before it is copied. A destination inside the
// source is passed over.
class TreeCopy final : public pf::TreeVisitor {
 public:
  TreeCopy(const fs::path& source, const fs::path& destination, pf::Folder dest, pf::FileStatus dest_id)
      : source_(source), destination_(destination), dest_id_(dest_id) {
    stack_.push_back({"", std::move(dest)});
  }

  Result<bool> enter(const std::string& relative, const pf::Folder& folder) override {
    if (relative.empty()) return true;
    if (auto id = folder.status(); id && id->device == dest_id_.device && id->inode == dest_id_.inode) return false;
    pop_to(parent_of(relative));
    const fs::path target = destination_ / relative;
    auto made = make_folder(stack_.back().folder, fs::path(relative).filename().string());
    if (!made) return fail(fmt::format("mkdir {}: {}", path_text(target), made.error()));
    stack_.push_back({relative, std::move(*made)});
    return true;
  }

  Result<void> entry(const pf::Folder& in, const std::string& relative, const pf::Listed& listed) override {
    // Links (never followed inside the tree) and special files are not copied.
    if (listed.kind != Kind::regular) return {};
    const fs::path from = source_ / relative;
    pop_to(parent_of(relative));
    pf::FileStatus st;
    auto file = in.open_file(listed.name, pf::File::Mode::Read, pf::File::Take::regular, &st);
    if (!file) {
      // Swapped for a link or something else since it was listed: not the file to copy.
      return fail(fmt::format("copy {}: {}", path_text(from), file.error()));
    }
    if (st.inode != listed.inode) return fail(fmt::format("copy {}: no longer the file that was listed", path_text(from)));
    if (auto err = copy_one(*file, st, stack_.back().folder, listed.name); !err.empty())
      return fail(fmt::format("copy {}: {}", path_text(from), err));
    ++count;
    return {};
  }

  std::size_t count = 0;

 private:
  struct Level {
    std::string relative;
    pf::Folder folder;
  };
  static std::string parent_of(const std::string& relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
  }
  // Back to the destination folder of `relative`, which the walk entered before.
  void pop_to(const std::string& relative) {
    while (stack_.size() > 1 && stack_.back().relative != relative) stack_.pop_back();
  }

  fs::path source_, destination_;
  pf::FileStatus dest_id_;
  std::vector<Level> stack_;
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
  // The source itself is followed when it is the user's own link (or the system's), no other.
  auto top = pf::resolve_name(source);
  if (!top) return fail(fmt::format("walk: {}", text_of(top.error(), source)));
  const pf::FileStatus what = top->folder.look(top->name);
  if (what.kind == Kind::regular) {
    auto at = pf::open_parent(destination, pf::Folder::Make::yes);
    if (!at) return fail(fmt::format("mkdir: {}: {}", path_text(destination.parent_path()),
                                     at.error().text(destination.parent_path())));
    pf::FileStatus st;
    auto file = top->folder.open_file(top->name, pf::File::Mode::Read, pf::File::Take::regular, &st);
    if (!file) return fail(fmt::format("copy file: {}: {}", path_text(destination), file.error()));
    if (auto err = copy_one(*file, st, at->folder, at->name); !err.empty())
      return fail(fmt::format("copy file: {}: {}", path_text(destination), err));
    return 1;
  }
  if (what.kind == Kind::missing) return fail(fmt::format("walk: {}: {}", path_text(source), pf::os_error_text(ENOENT)));
  if (what.kind == Kind::link) {
    // The user's own link that leads nowhere; any other is not followed.
    if (pf::Owners::ours().has(what.uid))
      return fail(fmt::format("walk: {}: {}", path_text(source), pf::os_error_text(ENOENT)));
    return fail(fmt::format("walk: {} is a link of another user, not followed", path_text(source)));
  }
  if (what.kind != Kind::folder) return fail(fmt::format("walk: {}: {}", path_text(source), pf::os_error_text(ENOTDIR)));
  auto tree = top->folder.below(top->name);
  if (!tree) return fail(fmt::format("walk: {}", text_of(tree.error(), source)));

  auto dest = make_destination(destination);
  if (!dest) return fail(fmt::format("mkdir {}: {}", path_text(destination), dest.error()));
  auto dest_id = dest->status();
  if (!dest_id) return fail(fmt::format("mkdir {}: {}", path_text(destination), dest_id.error()));
  TreeCopy copy(source, destination, *dest, *dest_id);
  if (auto walked = pf::walk_tree(*tree, copy); !walked) {
    const std::string& e = walked.error();
    // The visitor's own texts stand as they are; the walk's name the folder it could not read.
    if (e.starts_with("copy ") || e.starts_with("mkdir ")) return fail(e);
    return fail(fmt::format("walk: {}", e));
  }
  return copy.count;
}

namespace {

enum class ImportKind { agents, skills };

Result<std::vector<std::string>> import_into(const Dirs& dirs, const std::vector<std::string>& sources,
                                             ImportKind kind) {
  const bool agents = kind == ImportKind::agents;
  const std::string folder = agents ? "agents" : "skills";
  const fs::path dest_dir = fs::path(dirs.claude) / folder;
  if (auto made = make_destination(dest_dir); !made) return fail(fmt::format("mkdir {}: {}", folder, made.error()));

  std::vector<std::string> lines;
  for (const std::string& source : sources) {
    std::string name = import_name(source, agents ? "imported-agent" : "imported-skill");
    auto copied = copy_tree(source, dest_dir / name);
    if (!copied) return fail(copied.error());
    if (agents && platform::to_lower_text(path_text(fs::path(source).extension())) == ".md") {
      // opencode reads single-file agents only; its copy is a courtesy and never fails the import.
      auto top = pf::resolve_name(source);
      pf::FileStatus st;
      auto file = top ? top->folder.open_file(top->name, pf::File::Mode::Read, pf::File::Take::regular, &st)
                      : Result<pf::File>(fail(""));
      if (file) {
        if (auto oc_dir = make_destination(fs::path(dirs.home) / ".config" / "opencode" / "agent"))
          (void)copy_one(*file, st, *oc_dir, name);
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
