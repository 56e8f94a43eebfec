/*
 * Checks how the base address for installers is picked from an environment variable or the
 * caller's argument, and that the shared HTTP client keeps its fixed identity and time limits. A
 * table drives the first test, with the variable set or cleared around each call. The second test
 * reads the options, then fetches from a local server to see the header that is really sent.
 */
#include "manifest/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/http_server.hpp"
#include "support/scratch.hpp"

namespace {

using dh::test::ScopedEnv;

TEST(InstallersBaseUrl, EndsWithOneSlashAndHonoursTheVariable) {
  struct Case {
    std::optional<std::string> env;
    std::string base;
    std::string want;
  };
  // A readable variable wins over the argument; the argument counts when the variable is unset or
  // unreadable. The slash is added if missing and not doubled, so a value ending in /feed gives
  // /feed/ and one ending in /feed/ stays as it is.
  const Case cases[] = {
      {std::nullopt, "https://feed.example/installers", "https://feed.example/installers/"},
      {std::nullopt, "https://feed.example/installers/", "https://feed.example/installers/"},
      {std::nullopt, "", "/"},
      {"", "https://feed.example/installers/", "/"},
      {"http://127.0.0.1:9/feed", "https://feed.example/installers/", "http://127.0.0.1:9/feed/"},
      {"http://127.0.0.1:9/feed/", "https://other/", "http://127.0.0.1:9/feed/"},
      {std::string("http://bad\xff/"), "https://feed.example/x", "https://feed.example/x/"},  // not UTF-8: unset
  };
  for (const auto& c : cases) {
    ScopedEnv v("OSTRAVANE_INSTALLERS_URL", c.env);
    EXPECT_EQ(dh::installers_base_url(c.base), c.want) << c.env.value_or("(unset)") << " " << c.base;
  }
  ScopedEnv v("OSTRAVANE_INSTALLERS_URL", std::nullopt);
  EXPECT_EQ(dh::installers_base_url("https://feed.example/installers") + "WIN", "https://feed.example/installers/WIN");
}

TEST(SharedHttpClient, HasTheFixedSettingsAndSendsTheUserAgent) {
  auto o = dh::http_client_options();
  EXPECT_EQ(o.user_agent, "OstravaneInstaller/1.0.0");
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(12));
  EXPECT_EQ(o.read_timeout, std::chrono::seconds(45));
  EXPECT_FALSE(o.overall_timeout.has_value());
  EXPECT_EQ(o.max_idle_per_host, 10);

  dh::test::ProxyEnvCleared env;
  dh::test::HttpServer server;
  server.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  auto client = dh::http_client();
  ASSERT_NE(client, nullptr);
  dh::platform::HttpRequest req;
  req.url = server.url("/x");
  auto r = client->fetch(req);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, "ok");
  // Stops here when nothing arrived, because the next line indexes the first request.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "OstravaneInstaller/1.0.0");
}

}  // namespace
