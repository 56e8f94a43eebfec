#include "engine/placed.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "engine/fetch.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_text.hpp"
#include "platform/json_tree.hpp"
#include "platform/folder_names.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::FileStatus;

namespace {

struct Identity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified = 0, changed = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const FileStatus& st) { return {st.device, st.inode, st.size, st.modified_ns, st.changed_ns}; }

struct Remembered {
  Identity id;
  std::string sha256;
};
using Entries = std::map<std::string, Remembered>;

// The file's entries as read; a damaged or foreign file counts as empty (its digests are
// computed again).
Entries read_entries(const fs::path& path) {
  Entries out;
  auto text = read_cache_file(path);
  if (!text) return out;
  auto tree = parse_json_tree(*text, JsonParseOptions{.max_depth = 2});
  if (!tree || !tree->is_object()) return out;
  for (const JsonMember& m : tree->members) {
    if (!m.value.is_object()) continue;
    Remembered r;
    bool ok = true;
    auto number = [&](const char* key, auto& into) {
      const JsonMember* f = m.value.find(key);
      if (!f || !f->value.is_number()) {
        ok = false;
        return;
      }
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(into)>, std::int64_t>) {
        auto v = f->value.as_int64();
        ok = ok && v.has_value();
        into = v.value_or(0);
      } else {
        auto v = f->value.as_uint64();
        ok = ok && v.has_value();
        into = v.value_or(0);
      }
    };
    number("device", r.id.device);
    number("inode", r.id.inode);
    number("size", r.id.size);
    number("modified", r.id.modified);
    number("changed", r.id.changed);
    const JsonMember* sha = m.value.find("sha256");
    if (!ok || !sha || !sha->value.is_string()) continue;
    r.sha256 = sha->value.text;
    out[m.key] = std::move(r);
  }
  return out;
}

// What is remembered, shared by every plan of this process; read again whenever the file changed
// (another process may have written it). What is stored is written at most once a write interval
// and at the end (flush): a crash loses only the memory of the latest digests, which are then
// computed again. The file is a memory, not a record: it is never flushed to the disk.
class Memo {
 public:
  std::optional<std::string> lookup(const fs::path& file, const std::string& key, const Identity& id) {
    std::lock_guard lock(mutex_);
    const Held& h = current(file);
    const Remembered* r = nullptr;
    if (auto p = h.pending.find(key); p != h.pending.end()) {
      r = &p->second;
    } else if (auto e = h.entries.find(key); e != h.entries.end()) {
      r = &e->second;
    }
    if (!r || !(r->id == id)) return std::nullopt;
    return r->sha256;
  }

  void store(const fs::path& file, const std::string& key, const Identity& id, std::string sha256) {
    std::lock_guard lock(mutex_);
    Held& h = current(file);
    h.pending[key] = Remembered{id, std::move(sha256)};
    const auto now = Clock::now();
    if (h.written && now - *h.written < interval_) return;  // a later store or the flush writes it
    write(file, h, now);
  }

  void flush() {
    std::lock_guard lock(mutex_);
    for (auto& [name, h] : held_)
      if (!h.pending.empty()) write(fs::path(name), current(fs::path(name)), Clock::now());
  }

  void set_interval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    interval_ = interval;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Identity file;      // of the memo file as last read or written
    Entries entries;    // as the file holds them
    Entries pending;    // stored since the last write
    std::optional<Clock::time_point> written;
  };

  Held& current(const fs::path& file) {
    const Identity now = identity_of(platform::file_status(file));
    auto [it, fresh] = held_.try_emplace(file.string());
    if (fresh || !(it->second.file == now)) {
      it->second.file = now;
      it->second.entries = read_entries(file);
    }
    return it->second;
  }

  // The file's entries with those stored since: only these are looked at (a file changed or gone
  // meanwhile is not remembered), so a write costs what it adds, not all that is remembered.
  void write(const fs::path& file, Held& h, Clock::time_point now) {
    h.written = now;
    Entries entries = h.entries;
    for (const auto& [k, r] : h.pending) {
      const FileStatus st = platform::file_status(fs::path(k));
      if (st.kind == FileStatus::Kind::regular && identity_of(st) == r.id) {
        entries[k] = r;
      } else {
        entries.erase(k);
      }
    }
    json doc = json::object();
    for (const auto& [k, r] : entries) {
      json o = json::object();
      o["changed"] = r.id.changed;
      o["device"] = r.id.device;
      o["inode"] = r.id.inode;
      o["modified"] = r.id.modified;
      o["sha256"] = r.sha256;
      o["size"] = r.id.size;
      doc[k] = std::move(o);
    }
    if (auto made = platform::create_dirs(file.parent_path()); !made) return;
    // A sibling of this process's own, so that two installers never write one.
    if (!platform::replace_through_sibling(file, fmt::format(".{}.tmp", ::getpid()), to_text(doc), platform::Flush::no))
      return;
    h.file = identity_of(platform::file_status(file));
    h.entries = std::move(entries);
    h.pending.clear();
  }

  std::mutex mutex_;
  std::map<std::string, Held> held_;
  std::chrono::milliseconds interval_{1'000};
};

Memo& memo() {
  // Never destroyed: an engine that ends during the program's exit still writes through it.
  static Memo* m = new Memo;
  return *m;
}

// The digest of the regular file at path, or none when it cannot be read or is not the file
// that was looked at.
std::optional<std::string> hash_file(const fs::path& path, const Identity& expected) {
  auto f = platform::File::open(path, platform::File::Mode::Read);
  if (!f) return std::nullopt;
  auto st = f->status();
  if (!st || st->kind != FileStatus::Kind::regular || !(identity_of(*st) == expected)) return std::nullopt;
  platform::Sha256 hash;
  std::vector<char> buffer(hash_buffer_for(st->size, 4 << 20));
  for (;;) {
    auto n = f->read(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
  }
  return hash.finish_hex();
}

std::string key_of(const fs::path& path) { return path.lexically_normal().string(); }

}  // namespace

fs::path placed_digests_path(const Dirs& dirs) { return join_path(dirs.cache, "placed-digests.json"); }

fs::path placed_path(const Artifact& artifact, const Dirs& dirs) {
  return join_path(expand_placeholders(artifact.dest.value_or("{models}"), dirs), artifact.file);
}

bool placed_copy_valid(const fs::path& path, const Artifact& artifact, const Dirs& dirs) {
  const FileStatus st = platform::file_status(path);
  if (st.kind != FileStatus::Kind::regular) return false;
  if (artifact.size && st.size != *artifact.size) return false;
  if (!artifact.sha256 || platform::trim_space(*artifact.sha256).empty()) return true;
  const Identity id = identity_of(st);
  const std::string key = key_of(path);
  std::optional<std::string> digest = memo().lookup(placed_digests_path(dirs), key, id);
  if (!digest) {
    digest = hash_file(path, id);
    if (!digest) return false;
    // The file's digest, matching or not: a same-size update is told apart without hashing again.
    memo().store(placed_digests_path(dirs), key, id, *digest);
  }
  return digest_matches(*digest, *artifact.sha256);
}

void flush_placed_digests() { memo().flush(); }

void set_placed_digests_interval(std::chrono::milliseconds interval) { memo().set_interval(interval); }

void remember_placed(const fs::path& path, std::string_view sha256, const Dirs& dirs) {
  const FileStatus st = platform::file_status(path);
  if (st.kind != FileStatus::Kind::regular) return;
  memo().store(placed_digests_path(dirs), key_of(path), identity_of(st),
               std::string(platform::trim_space(sha256)));
}

}  // namespace dh
