#include "install/keystore.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_text.hpp"
#include "platform/json_tree.hpp"

namespace dh {

namespace {

namespace fs = std::filesystem;
namespace pf = dh::platform;
using ReadKind = pf::CheckedReadError::Kind;

constexpr std::string_view key_name = "secret.key";
constexpr std::string_view store_name = "keys.json";

std::string join(const std::string& folder, std::string_view name) { return (fs::path(folder) / name).string(); }

// "x.json" -> "x.tmp"; a name without extension gets one.
std::string temporary_name(std::string_view name) { return fs::path(name).replace_extension("tmp").string(); }

void note(const SealOptions& options, bool warning, std::string text) {
  if (options.notes) options.notes->push_back(Note{warning, std::move(text)});
}

void note_tightened(const SealOptions& options, const pf::CheckedFile& file, const std::string& path) {
  if (file.tightened) note(options, false, fmt::format("{} was readable by other users; now only its owner may read it", path));
}

// The entries of a clean store: one JSON object whose members are texts, each id once. Anything
// else (not UTF-8, not JSON, nested, an id twice ...) is no store.
std::optional<json> clean_entries(std::string_view bytes) {
  auto tree = parse_json_tree(bytes, JsonParseOptions{1});
  if (!tree || !tree->is_object()) return std::nullopt;
  json entries = json::object();
  for (const JsonMember& m : tree->members) {
    if (!m.value.is_string() || entries.contains(m.key)) return std::nullopt;
    entries[m.key] = m.value.text;
  }
  return entries;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Keeps the bytes of a "keys.json" that is no store under a name of their own beside it, so that
// the rewrite loses none of the values it held.
Result<std::string> keep_unreadable(const pf::OpenFolder& dir, const std::string& folder, std::string_view bytes) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string base = fmt::format("{}.unreadable-{:%Y%m%dT%H%M%SZ}", store_name, fmt::gmtime(now));
  for (int attempt = 1;; ++attempt) {
    std::string name = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    auto made = dir.create(name, bytes, 0600);
    if (made) return join(folder, name);
    if (made.error().code != EEXIST || attempt >= 100)
      return fail(fmt::format("write {}: {}", join(folder, name), made.error().text));
  }
}

Result<std::vector<std::uint8_t>> load_or_make_key(const pf::OpenFolder& dir, const std::string& folder,
                                                   const SealOptions& options) {
  const std::string key_path = join(folder, key_name);
  // One byte more than a key is enough to tell that the file is none.
  auto read = dir.read(key_name, {.limit = pf::aead_key_size, .tighten = true});
  if (read) {
    if (read->bytes.size() != pf::aead_key_size) return fail(fmt::format("{} is not a 32-byte key", key_path));
    note_tightened(options, *read, key_path);
    return std::vector<std::uint8_t>(read->bytes.begin(), read->bytes.end());
  }
  switch (read.error().kind) {
    case ReadKind::Missing:
    case ReadKind::DanglingLink: break;  // no key yet: a new one (the link is replaced, not followed)
    case ReadKind::TooLarge: return fail(fmt::format("{} is not a 32-byte key", key_path));
    default:
      // A key that exists but cannot be read is never replaced: a new one would orphan every
      // value sealed under it.
      return fail(fmt::format("read {}: {}", key_path, read.error().text()));
  }
  auto fresh = pf::random_bytes(pf::aead_key_size);
  if (!fresh) return fail("rng failure");
  std::string raw(fresh->begin(), fresh->end());
  if (auto w = dir.replace(key_name, temporary_name(key_name), raw, 0600); !w)
    return fail(fmt::format("write {}: {}", key_path, w.error()));
  return std::move(*fresh);
}

// The entries already stored. Only a file that exists but cannot be read is an error: treating
// it as empty would drop every stored key on the rewrite.
Result<json> load_entries(const pf::OpenFolder& dir, const std::string& folder, const SealOptions& options) {
  const std::string store_path = join(folder, store_name);
  auto read = dir.read(store_name, {.tighten = true});
  if (!read) {
    if (read.error().kind == ReadKind::Missing || read.error().kind == ReadKind::DanglingLink) return json::object();
    return fail(fmt::format("read {}: {}", store_path, read.error().text()));
  }
  note_tightened(options, *read, store_path);
  if (auto entries = clean_entries(read->bytes)) return std::move(*entries);
  if (blank(read->bytes)) return json::object();
  auto kept = keep_unreadable(dir, folder, read->bytes);
  if (!kept) return fail(kept.error());
  note(options, true, fmt::format("{} was no key store (a JSON object of texts); kept it as {}", store_path, *kept));
  return json::object();
}

}  // namespace

Result<void> write_atomic(const std::string& path, std::string_view bytes) {
  const fs::path target(path);
  auto dir = pf::OpenFolder::open(target.has_parent_path() ? target.parent_path() : fs::path("."));
  if (!dir) return fail(dir.error());
  const std::string name = target.filename().string();
  return dir->replace(name, temporary_name(name), bytes, 0600);
}

Result<std::size_t> seal_key_store(const std::string& folder, const std::map<std::string, std::string>& keys,
                                   const SealOptions& options) {
  if (auto d = pf::create_dirs(folder); !d) return fail(fmt::format("mkdir {}: {}", folder, d.error()));
  auto dir = pf::OpenFolder::open(folder);
  if (!dir) return fail(fmt::format("open {}: {}", folder, dir.error()));

  auto key = load_or_make_key(*dir, folder, options);
  if (!key) return fail(key.error());
  auto entries = load_entries(*dir, folder, options);
  if (!entries) return fail(entries.error());

  for (const auto& [id, text] : keys) {
    auto nonce = pf::random_bytes(pf::aead_nonce_size);
    if (!nonce) return fail("rng failure");
    auto sealed = pf::chacha20_poly1305_seal(
        *key, *nonce, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!sealed) return fail("encrypt failed");
    std::vector<std::uint8_t> blob = std::move(*nonce);
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    (*entries)[id] = std::string(sealed_prefix) + pf::base64_encode(blob);
  }

  const std::string store_path = join(folder, store_name);
  if (auto w = dir->replace(store_name, temporary_name(store_name), to_text(*entries, 2), 0600); !w)
    return fail(fmt::format("write {}: {}", store_path, w.error()));
  if (options.written) options.written(*dir);
  return keys.size();
}

}  // namespace dh
