#include "install/keystore.hpp"

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

namespace dh {

namespace {

namespace fs = std::filesystem;
namespace pf = dh::platform;

std::string join(const std::string& folder, std::string_view name) { return (fs::path(folder) / name).string(); }

// The stored entries, or none when the file is not a key store (not UTF-8, not JSON, not an
// object of texts). Only a file that exists but cannot be read is an error: treating it as
// empty would drop every stored key on the rewrite.
Result<json> load_entries(const std::string& path) {
  auto text = pf::read_file(path);
  if (!text) {
    if (text.error().code == ENOENT) return json::object();
    return fail(fmt::format("read {}: {}", path, text.error().text));
  }
  if (!pf::is_utf8(*text)) return json::object();
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return json::object();
  for (auto& [id, value] : doc.items()) {
    if (!value.is_string()) return json::object();
  }
  return doc;
}

}  // namespace

Result<void> write_atomic(const std::string& path, std::string_view bytes) {
  const std::string tmp = fs::path(path).replace_extension("tmp").string();
  if (auto w = pf::write_new_file(tmp, bytes, 0600); !w) return w;
  // Renaming over the target replaces it in one step; deleting it first would leave a moment
  // without the file and lose it for good when the rename then fails.
  return pf::rename_file(tmp, path);
}

Result<std::size_t> seal_key_store(const std::string& folder, const std::map<std::string, std::string>& keys) {
  if (auto d = pf::create_dirs(folder); !d) return fail(fmt::format("mkdir {}: {}", folder, d.error()));

  const std::string key_path = join(folder, "secret.key");
  std::vector<std::uint8_t> key;
  if (auto bytes = pf::read_file(key_path)) {
    if (bytes->size() != pf::aead_key_size) return fail(fmt::format("{} is not a 32-byte key", key_path));
    key.assign(bytes->begin(), bytes->end());
  } else if (bytes.error().code == ENOENT) {
    auto fresh = pf::random_bytes(pf::aead_key_size);
    if (!fresh) return fail("rng failure");
    key = std::move(*fresh);
    std::string raw(key.begin(), key.end());
    if (auto w = write_atomic(key_path, raw); !w) return fail(fmt::format("write {}: {}", key_path, w.error()));
  } else {
    // A key that exists but cannot be read is never replaced: a new one would orphan every
    // value sealed under it.
    return fail(fmt::format("read {}: {}", key_path, bytes.error().text));
  }

  const std::string store_path = join(folder, "keys.json");
  auto entries = load_entries(store_path);
  if (!entries) return fail(entries.error());

  for (const auto& [id, text] : keys) {
    auto nonce = pf::random_bytes(pf::aead_nonce_size);
    if (!nonce) return fail("rng failure");
    auto sealed = pf::chacha20_poly1305_seal(
        key, *nonce, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!sealed) return fail("encrypt failed");
    std::vector<std::uint8_t> blob = std::move(*nonce);
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    (*entries)[id] = std::string(sealed_prefix) + pf::base64_encode(blob);
  }

  if (auto w = write_atomic(store_path, to_text(*entries, 2)); !w)
    return fail(fmt::format("write {}: {}", store_path, w.error()));
  return keys.size();
}

}  // namespace dh
