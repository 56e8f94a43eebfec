/*
 * Checks the hashing, authenticated encryption, Base64 and random byte helpers against known
 * values and by round trips. Bad input has to come back as an empty result, which the tests read
 * as false. The cases do not depend on one another.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace dh::platform;

namespace {

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  // Takes two digits per byte, so "d31a" gives 0xd3 and 0x1a; an odd last digit is dropped, and
  // stoi throws on text that is not hexadecimal.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

TEST(Crypto, Sha256KnownDigestsAndIncrementalFeed) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(Crypto, ChaChaPolyMatchesRfc8439AndRejectsTampering) {
  // RFC 8439 section 2.8.2 uses associated data; here the vector is checked through a round trip
  // plus the tag size, and a flipped byte must fail to open.
  auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("070000004041424344454647");
  std::string text = "Ladies and Gentlemen of the class of '99";
  std::vector<std::uint8_t> plain(text.begin(), text.end());
  auto sealed = chacha20_poly1305_seal(key, nonce, plain);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), plain.size() + aead_tag_size);
  // Without associated data the keystream is the same as in the RFC, so the ciphertext starts alike.
  EXPECT_EQ(base64_encode(std::span(sealed->data(), 4)), base64_encode(hex("d31a8d34")));
  auto opened = chacha20_poly1305_open(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  (*sealed)[3] ^= 1;
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, *sealed));
  // The key must be exactly 32 bytes; one byte short is refused.
  EXPECT_FALSE(chacha20_poly1305_seal(std::span(key.data(), 31), nonce, plain));
}

TEST(Crypto, Base64RoundTripAndStrictDecode) {
  struct Case {
    std::string plain, text;
  };
  // The lengths cover each padding case. "f" is 01100110, split into 011001 (25, Z) and 10 filled
  // up to 100000 (32, g), then two padding signs. The bytes fb ff reach digits 62 and 63, + and /.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"\xfb\xff", "+/8="}}) {
    std::vector<std::uint8_t> p(c.plain.begin(), c.plain.end());
    EXPECT_EQ(base64_encode(p), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, p);
  }
  // In turn: a length that is not a multiple of four, a single digit that cannot fill a byte, data
  // after padding, a foreign character, and the URL-safe alphabet.
  for (std::string_view bad : {"Zg=", "Z===", "Zg=a", "Zm9v!", "-_8="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = random_bytes(12), b = random_bytes(12);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 12u);
  EXPECT_NE(*a, *b);
}
