#include "install/keystore.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"
#include "platform/json_text.hpp"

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

// Others may read the file: it is replaced by a private one (never changed in place, where it may
// be a hard link to a file that is not the store's).
bool exposed(const pf::CheckedFile& file) { return (file.mode & 077) != 0; }

void note_private(const SealOptions& options, const std::string& path) {
  if (options.notes) options.notes->push_back(made_private(path));
}

// Reads a clean store straight into its entries: one JSON object whose members are texts, each
// id once. Anything else (not UTF-8, not JSON, nested, a number, an id twice ...) is no store.
class StoreReader final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return refuse(); }
  bool boolean(bool) override { return refuse(); }
  bool number_integer(number_integer_t) override { return refuse(); }
  bool number_unsigned(number_unsigned_t) override { return refuse(); }
  bool number_float(number_float_t, const string_t&) override { return refuse(); }
  bool binary(binary_t&) override { return refuse(); }
  bool start_array(std::size_t) override { return refuse(); }
  bool end_array() override { return refuse(); }
  bool start_object(std::size_t) override { return depth_++ == 0 || refuse(); }
  bool end_object() override { return --depth_ == 0 || refuse(); }
  bool key(string_t& id) override {
    if (entries.contains(id)) return refuse();
    id_ = std::move(id);
    return true;
  }
  bool string(string_t& value) override {
    if (depth_ != 1) return refuse();
    entries[id_] = std::move(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return refuse(); }

  json entries = json::object();
  bool clean = true;

 private:
  bool refuse() {
    clean = false;
    return false;
  }
  int depth_ = 0;
  std::string id_;
};

std::optional<json> clean_entries(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  StoreReader reader;
  if (!json::sax_parse(bytes, &reader) || !reader.clean) return std::nullopt;
  return std::move(reader.entries);
}

constexpr std::string_view kept_prefix = "keys.json.unreadable-";

// A copy kept aside earlier that holds exactly `bytes`: a file of this user's alone that nobody
// else may change. While the store cannot be rewritten, every run finds the same content again.
std::optional<std::string> kept_before(const pf::Folder& dir, std::string_view bytes) {
  auto names = dir.list();
  if (!names) return std::nullopt;
  for (const pf::Listed& entry : *names) {
    const std::string& name = entry.name;
    if (!name.starts_with(kept_prefix)) continue;
    const pf::FileStatus status = dir.look(name);
    if (!status.own_file() || status.size != bytes.size()) continue;
    auto kept = pf::read_checked_file(dir, name, bytes.size());
    if (kept && (kept->mode & 022) == 0 && kept->bytes == bytes) return name;
  }
  return std::nullopt;
}

// Keeps the bytes of a "keys.json" that is no store under a name of their own beside it, so that
// the rewrite loses none of the values it held; a content kept already is not kept again.
// Creates the file anew with exactly these permission bits, writes it whole and flushes it; a
// failure leaves nothing behind.
std::expected<void, pf::OsError> create_whole(const pf::Folder& dir, const std::string& name, std::string_view bytes,
                                              unsigned mode) {
  auto made = dir.create(name, mode);
  if (!made) return std::unexpected(made.error());
  auto undo = [&](const std::string& why) {
    (void)made->close();
    (void)dir.remove(name);
    return std::unexpected(pf::OsError{0, why});
  };
  if (auto w = made->write(bytes); !w) return undo(w.error());
  if (auto s = made->sync(); !s) return undo(s.error());
  if (auto c = made->close(); !c) return undo(c.error());
  return {};
}

// Replaces `name` through its "tmp" sibling, owner-only, flushed; nothing is left on failure.
Result<void> replace_private(const pf::Folder& dir, const std::string& name, std::string_view bytes) {
  return pf::replace_through_sibling(dir, name, temporary_name(name), bytes, pf::Flush::yes, 0600);
}

Result<std::string> keep_unreadable(const pf::Folder& dir, const std::string& folder, std::string_view bytes) {
  if (auto name = kept_before(dir, bytes)) return join(folder, *name);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string base = fmt::format("{}{:%Y%m%dT%H%M%SZ}", kept_prefix, fmt::gmtime(now));
  for (int attempt = 1;; ++attempt) {
    std::string name = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    auto made = create_whole(dir, name, bytes, 0600);
    if (made) return join(folder, name);
    if (made.error().code != EEXIST || attempt >= 100)
      return fail(fmt::format("write {}: {}", join(folder, name), made.error().text));
  }
}

Result<std::vector<std::uint8_t>> load_or_make_key(const pf::Folder& dir, const std::string& folder,
                                                   const SealOptions& options) {
  const std::string key_path = join(folder, key_name);
  // One byte more than a key is enough to tell that the file is none.
  auto read = pf::read_checked_file(dir, key_name, pf::aead_key_size);
  if (read) {
    if (read->bytes.size() != pf::aead_key_size) return fail(fmt::format("{} is not a 32-byte key", key_path));
    if (exposed(*read)) {
      // The same key in a file of the owner's alone: every stored value still opens with it.
      if (auto w = replace_private(dir, std::string(key_name), read->bytes); !w)
        return fail(fmt::format("write {}: {}", key_path, w.error()));
      note_private(options, key_path);
    }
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
  if (auto w = replace_private(dir, std::string(key_name), raw); !w)
    return fail(fmt::format("write {}: {}", key_path, w.error()));
  return std::move(*fresh);
}

struct Stored {
  json entries;
  bool exposed = false;  // others could read the file
};

// The entries already stored. Only a file that exists but cannot be read is an error: treating
// it as empty would drop every stored key on the rewrite.
Result<Stored> load_entries(const pf::Folder& dir, const std::string& folder, const SealOptions& options) {
  const std::string store_path = join(folder, store_name);
  auto read = pf::read_checked_file(dir, store_name);
  if (!read) {
    if (read.error().kind == ReadKind::Missing || read.error().kind == ReadKind::DanglingLink) return Stored{json::object()};
    return fail(fmt::format("read {}: {}", store_path, read.error().text()));
  }
  Stored out{json::object(), exposed(*read)};
  if (auto entries = clean_entries(read->bytes)) {
    out.entries = std::move(*entries);
    return out;
  }
  if (json_blank(read->bytes)) return out;
  auto kept = keep_unreadable(dir, folder, read->bytes);
  if (!kept) return fail(kept.error());
  note(options, true, fmt::format("{} was no key store (a JSON object of texts); kept it as {}", store_path, *kept));
  return out;
}

}  // namespace

Result<void> write_atomic(const std::string& path, std::string_view bytes) {
  auto at = pf::open_parent(path);
  if (!at) return fail(at.error().text(fs::path(path).parent_path()));
  return replace_private(at->folder, at->name, bytes);
}

Result<std::size_t> seal_key_store(const std::string& folder, const std::map<std::string, std::string>& keys,
                                   const SealOptions& options) {
  auto dir = pf::Folder::open(folder, pf::Folder::Make::yes);
  if (!dir) return fail(fmt::format("mkdir {}: {}", folder, dir.error().text(folder)));

  auto key = load_or_make_key(*dir, folder, options);
  if (!key) return fail(key.error());
  auto stored = load_entries(*dir, folder, options);
  if (!stored) return fail(stored.error());
  json& entries = stored->entries;

  for (const auto& [id, text] : keys) {
    auto nonce = pf::random_bytes(pf::aead_nonce_size);
    if (!nonce) return fail("rng failure");
    auto sealed = pf::chacha20_poly1305_seal(
        *key, *nonce, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!sealed) return fail("encrypt failed");
    std::vector<std::uint8_t> blob = std::move(*nonce);
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    entries[id] = std::string(sealed_prefix) + pf::base64_encode(blob);
  }

  const std::string store_path = join(folder, store_name);
  // The new file is the owner's alone, whatever the old one was.
  if (auto w = replace_private(*dir, std::string(store_name), to_text(entries, 2)); !w)
    return fail(fmt::format("write {}: {}", store_path, w.error()));
  if (stored->exposed) note_private(options, store_path);
  if (options.written) options.written(*dir);
  return keys.size();
}

}  // namespace dh
