#include "platform/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dh::platform::hide_passwords;

TEST(HidePasswords, OnlyThePasswordOfEachAddressGoes) {
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@host/m.bin", "https://user:***@host/m.bin"},
      {"GET http://u:p@mirror:8080/a?b=c: SSL certificate problem", "GET http://u:***@mirror:8080/a?b=c: SSL certificate problem"},
      // A password with an "@" of its own, an empty one, an address in brackets or quotes.
      {"http://u:p@ss@host/", "http://u:***@host/"},
      {"http://u:@host/", "http://u:***@host/"},
      {"https://u:p@[::1]:443/x", "https://u:***@[::1]:443/x"},
      {"from 'http://a:b@h' to \"https://c:d@k/\"", "from 'http://a:***@h' to \"https://c:***@k/\""},
      {"redirect from https://a:1@x/p to http://b:2@y/q", "redirect from https://a:***@x/p to http://b:***@y/q"},
      // Nothing to hide: no password, an "@" or ":" outside the user part, no address at all.
      {"http://user@host/", "http://user@host/"},
      {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
      {"http://host/?to=http://x", "http://host/?to=http://x"},
      {"write: No space left on device (os error 28)", "write: No space left on device (os error 28)"},
      {"://", "://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_passwords(c.text), c.shown) << c.text;
}

// An event's payload: every string value at any depth, never a key nor anything else.
TEST(HidePasswords, EveryStringOfAJsonValue) {
  nlohmann::json value = {{"text", "GET http://u:p@h/a: HTTP 503"},
                          {"list", {"http://u:p@h/b", 7, nullptr, {{"msg", "https://v:q@k/"}}}},
                          {"http://u:p@key/", true}};
  dh::platform::hide_passwords_in(value);
  const nlohmann::json shown = {{"text", "GET http://u:***@h/a: HTTP 503"},
                                {"list", {"http://u:***@h/b", 7, nullptr, {{"msg", "https://v:***@k/"}}}},
                                {"http://u:p@key/", true}};
  EXPECT_EQ(value, shown);
}

}  // namespace
