#pragma once
// The platform's key store: "secret.key" (32 raw bytes) and "keys.json", a JSON object of
// provider id -> "ksbe:v1:" + Base64(nonce || ciphertext || tag), sealed with ChaCha20-Poly1305.
// The folder may belong to someone else (the elevated helper writes stores of other users), so
// it is opened once (never through another user's link on the way) and both files are reached
// only inside it, never through a link, read only when they are regular files, written through
// temporaries that never take the place of another user's file nor outlast a failure, and end
// readable by their owner alone.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "install/notes.hpp"
#include "platform/checked_files.hpp"
#include "platform/folder_names.hpp"
#include "platform/result.hpp"

namespace dh {

inline constexpr std::string_view sealed_prefix = "ksbe:v1:";

struct SealOptions {
  // Receives what the sealing found on the way: a file made private, a "keys.json" that was no
  // key store and was kept aside.
  Notes* notes = nullptr;
  // Called with the store folder as it was opened, once both files are written.
  std::function<void(const platform::Folder&)> written;
};

// Seals every entry of `keys` into the store in `folder`, beside the entries already there, and
// returns the number of entries sealed. Creates the folder and, when there is none (also a link
// that leads nowhere), "secret.key". A "keys.json" that is no clean object of texts is kept as
// "keys.json.unreadable-{time}" before the store is rewritten with the new entries. Errors:
// "mkdir {}: {}", "open {}: {}", "read {}: {}", "{} is not a 32-byte key", "rng failure",
// "encrypt failed", "write {}: {}".
Result<std::size_t> seal_key_store(const std::string& folder, const std::map<std::string, std::string>& keys,
                                   const SealOptions& options = {});

// Replaces the file at `path` by `bytes` through a temporary sibling (extension "tmp"; a fresh
// private name beside it where that name holds what is not ours), readable and writable by its
// owner only, flushed and then renamed over `path`. On failure no temporary is left. The error is
// the operating system's text.
Result<void> write_atomic(const std::string& path, std::string_view bytes);

}  // namespace dh
