/*
 * Wraps libcrypto's EVP interface for hashing, random bytes and authenticated encryption, and
 * converts to and from Base64. Hashing aborts the process when the library fails, whereas random
 * bytes, sealing and opening return an error the caller must handle. Sealing and opening share one
 * size check and one context owner, and their messages don't tell which step failed.
 */
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace dh::platform {

// Defined here so that the header needs no OpenSSL types.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Only an out-of-memory condition makes these fail; no input can.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::span<const std::byte> data) {
  // An empty span may carry a null pointer, so it never reaches the library; the digest is
  // unchanged by it.
  if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) std::abort();
}

std::string Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, md, &len) != 1) std::abort();
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xA7 becomes "a7".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // The range check comes first because the library takes an int, and a larger count would not
  // survive the cast.
  if (count > static_cast<std::size_t>(INT_MAX) || RAND_priv_bytes(out.data(), static_cast<int>(count)) != 1)
    return fail("rng failure");
  return out;
}

namespace {

// Owns the context so that every early return frees it; freeing a null one does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Key and nonce reach the library as bare pointers, so their lengths must be checked here. The
// data length must fit an int.
bool sizes_ok(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::size_t len) {
  return key.size() == aead_key_size && nonce.size() == aead_nonce_size && len <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

// The caller must never use a nonce twice with the same key: that would expose relations between
// the plaintexts and allow forged tags.
Result<std::vector<std::uint8_t>> chacha20_poly1305_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> plaintext) {
  if (!sizes_ok(key, nonce, plaintext.size())) return fail("encrypt failed");
  CipherCtx c;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    return fail("encrypt failed");
  std::vector<std::uint8_t> out(plaintext.size() + aead_tag_size);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return fail("encrypt failed");
  int fin = 0;
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + len, &fin) != 1) return fail("encrypt failed");
  if (static_cast<std::size_t>(len + fin) != plaintext.size()) return fail("encrypt failed");
  // The tag exists only after the final step, and goes right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, aead_tag_size, out.data() + plaintext.size()) != 1)
    return fail("encrypt failed");
  return out;
}

Result<std::vector<std::uint8_t>> chacha20_poly1305_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> sealed) {
  // The minimum size is tested first, since the subtraction below would wrap around for shorter
  // input. Exactly 16 bytes is a sealed empty text.
  if (sealed.size() < aead_tag_size || !sizes_ok(key, nonce, sealed.size())) return fail("decrypt failed");
  const std::size_t n = sealed.size() - aead_tag_size;
  CipherCtx c;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    return fail("decrypt failed");
  std::vector<std::uint8_t> out(n);
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
    return fail("decrypt failed");
  std::uint8_t tag[aead_tag_size];
  std::copy(sealed.begin() + n, sealed.end(), tag);
  // The expected tag must be set before the final step, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, aead_tag_size, tag) != 1) return fail("decrypt failed");
  int fin = 0;
  // Until this succeeds `out` holds unauthenticated bytes; on a mismatch they are dropped and
  // never reach the caller.
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + len, &fin) != 1) return fail("decrypt failed");
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  // Four characters for each started group of three bytes: 10 bytes give 4 * (12 / 3) = 16.
  // EVP_EncodeBlock also writes a closing null, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; split larger inputs on multiples of three bytes.
  std::size_t in = 0, pos = 0;
  // A multiple of three keeps "=" out of the middle: only the last chunk can need padding.
  const std::size_t chunk = 3 * (1u << 20);
  while (in < data.size()) {
    std::size_t n = std::min(chunk, data.size() - in);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + pos), data.data() + in, static_cast<int>(n));
    pos += static_cast<std::size_t>(w);
    in += n;
  }
  out.resize(pos);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Strict: standard alphabet, length a multiple of four, padding only at the end.
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  // Empty text passes and gives an empty vector, not nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = text[i + k];
      // Padding may stand only in the last two places of the last group; the check below refuses
      // any other character after it, as in "TQ=A".
      if (ch == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = value(ch);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. "TQ==" gives 19, 16, 0, 0, hence 0x4D0000; with two pads
    // only the byte 0x4D is kept.
    std::uint32_t triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(triple >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(triple));
  }
  return out;
}

}  // namespace dh::platform
