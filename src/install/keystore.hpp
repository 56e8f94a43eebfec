#pragma once
// The platform's key store: "secret.key" (32 raw bytes) and "keys.json", a JSON object of
// provider id -> "ksbe:v1:" + Base64(nonce || ciphertext || tag), sealed with ChaCha20-Poly1305.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace dh {

inline constexpr std::string_view sealed_prefix = "ksbe:v1:";

// Seals every entry of `keys` into the store in `folder`, beside the entries already there, and
// returns the number of entries sealed. Creates the folder and, when it does not exist yet,
// "secret.key". Errors: "mkdir {}: {}", "read {}: {}", "{} is not a 32-byte key", "rng failure",
// "encrypt failed", "write {}: {}".
Result<std::size_t> seal_key_store(const std::string& folder, const std::map<std::string, std::string>& keys);

// Replaces the file at `path` by `bytes` through a fresh temporary sibling (extension "tmp"),
// readable and writable by its owner only, flushed and then renamed over `path`. The error is the
// operating system's text.
Result<void> write_atomic(const std::string& path, std::string_view bytes);

}  // namespace dh
