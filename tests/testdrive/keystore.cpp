// keystore-seal DIR ID=KEY...: seals the keys into the store in DIR; prints the count.
// keystore-open DIR: prints the store in DIR opened, as a JSON object of provider id -> key.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "install/keystore.hpp"
#include "platform/crypto.hpp"
#include "testdrive.hpp"

namespace {

// Prints the count that seal_key_store returns. A word without '=' ends the command before the
// store is touched.
int seal(std::span<char*> args) {
  if (args.empty()) return 2;
  std::map<std::string, std::string> keys;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string kv = args[i];
    auto eq = kv.find('=');
    if (eq == std::string::npos) return 2;
    // Splits at the first '=' only, so a key may itself contain one: "a=b=c" stores "b=c" under
    // "a". When an id is repeated, the last key wins.
    keys[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  auto r = dh::seal_key_store(args[0], keys);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%zu\n", *r);
  return 0;
}

// A file that cannot be opened reads as empty text rather than as an error, so callers have to
// check what they get.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int open_store(std::span<char*> args) {
  if (args.size() != 1) return 2;
  const std::string dir = args[0];
  const std::string secret = slurp(dir + "/secret.key");
  // The span over the secret further down is always 32 bytes long, so a shorter file must be
  // stopped here; a missing one has size 0 and stops here too.
  if (secret.size() != 32) {
    std::fprintf(stderr, "no 32-byte secret.key in %s\n", dir.c_str());
    return 1;
  }
  // With exceptions turned off, malformed text gives a discarded value, which is no object either,
  // so a missing, broken or wrongly shaped file ends in the same message.
  auto store = nlohmann::json::parse(slurp(dir + "/keys.json"), nullptr, false);
  if (!store.is_object()) {
    std::fprintf(stderr, "keys.json in %s is no object\n", dir.c_str());
    return 1;
  }
  const auto* key = reinterpret_cast<const std::uint8_t*>(secret.data());
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, value] : store.items()) {
    const std::string text = value.is_string() ? value.get<std::string>() : "";
    auto blob = text.starts_with(dh::sealed_prefix) ? dh::platform::base64_decode(text.substr(dh::sealed_prefix.size()))
                                                    : std::nullopt;
    // The blob is the nonce followed by the ciphertext with its tag. The size check keeps the
    // subtraction below from wrapping around; a blob of exactly this size holds an empty key.
    if (!blob || blob->size() < dh::platform::aead_nonce_size + dh::platform::aead_tag_size) {
      std::fprintf(stderr, "%s is not sealed\n", id.c_str());
      return 1;
    }
    auto plain = dh::platform::chacha20_poly1305_open(
        std::span(key, 32), std::span(blob->data(), dh::platform::aead_nonce_size),
        std::span(blob->data() + dh::platform::aead_nonce_size, blob->size() - dh::platform::aead_nonce_size));
    // One entry that does not open ends the command before anything is printed, so standard output
    // gets the whole store or nothing.
    if (!plain) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), plain.error().c_str());
      return 1;
    }
    out[id] = std::string(plain->begin(), plain->end());
  }
  // Opened keys may hold any bytes, and dump would throw on invalid UTF-8; the replace handler
  // writes a substitute character instead.
  std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("keystore-seal", "DIR ID=KEY...", seal);
TESTDRIVE_COMMAND("keystore-open", "DIR", open_store);
