#pragma once
// The crypto module: the one place that calls OpenSSL's libcrypto.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace dh::platform {

// Incremental SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> data);
  void update(std::string_view data) { update(std::as_bytes(std::span(data.data(), data.size()))); }
  // The digest as 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);

// Bytes from the operating system's cryptographically secure random source.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

inline constexpr std::size_t aead_key_size = 32;
inline constexpr std::size_t aead_nonce_size = 12;
inline constexpr std::size_t aead_tag_size = 16;

// ChaCha20-Poly1305 (RFC 8439) with empty associated data: ciphertext followed by the 16-byte tag.
Result<std::vector<std::uint8_t>> chacha20_poly1305_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> plaintext);
// The inverse; fails when the tag does not match.
Result<std::vector<std::uint8_t>> chacha20_poly1305_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> sealed);

// Base64 with the standard alphabet and "=" padding (RFC 4648), no line breaks.
std::string base64_encode(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace dh::platform
