#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_server.hpp"
#include "support/test_ca.hpp"

namespace {

using dh::platform::HttpClient;
using dh::platform::HttpError;
using dh::platform::HttpHead;
using dh::platform::HttpOptions;
using dh::platform::HttpRequest;
using dh::test::HttpServer;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> make(HttpOptions o = {}) {
    if (o.user_agent.empty()) o.user_agent = "OstravaneInstaller/1.0.0";
    return HttpClient::create(std::move(o));
  }

  dh::test::ProxyEnvCleared env_;
  HttpServer server_;
};

TEST_F(HttpClientTest, SendsUserAgentAndHeadersAndReturnsAnyStatus) {
  server_.get("/doc", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Answer", "42");
    res.set_content("hello", "text/plain");
  });
  server_.get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  server_.start();
  auto client = make();

  auto req = get(server_.url("/doc"));
  req.headers = {{"Accept", "application/json"}, {"X-Trace", "a b"}};
  auto r = client->fetch(req);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->head.header("x-answer"), "42");
  EXPECT_EQ(r->head.body_length(), 5u);

  auto missing = client->fetch(get(server_.url("/missing")));
  ASSERT_TRUE(missing.has_value()) << missing.error().text;
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->body, "nope");

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s.header("User-Agent"), "OstravaneInstaller/1.0.0");
  EXPECT_EQ(seen[0].header("X-Trace"), "a b");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);  // one pooled connection served both
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  server_.get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server_.start();
  auto client = make();
  auto req = get(server_.url("/doc"));
  req.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  auto r = client->fetch(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheFinalHead) {
  server_.get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved away", "text/plain");  // a redirect's own body is not handed on
    res.set_redirect("/mid", 301);
  });
  server_.get("/mid", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  server_.get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "yes");
    res.set_content("arrived", "text/plain");
  });
  server_.start();
  auto client = make();

  int heads = 0;
  std::string body;
  auto head = client->stream(
      get(server_.url("/old")),
      [&](const HttpHead& h) {
        ++heads;
        EXPECT_EQ(h.status, 200);
        return true;
      },
      [&](std::string_view d) {
        body.append(d);
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(body, "arrived");
  EXPECT_EQ(head->header("X-Final"), "yes");
  EXPECT_FALSE(head->header("Location").has_value());
  EXPECT_EQ(head->redirected_to, server_.url("/new"));

  HttpRequest h = get(server_.url("/old"));
  h.method = "HEAD";
  auto via_head = client->stream(h, {}, {});
  ASSERT_TRUE(via_head.has_value()) << via_head.error().text;
  EXPECT_EQ(via_head->status, 200);
  EXPECT_EQ(via_head->body_length(), 7u);
  auto straight = client->fetch(get(server_.url("/new")));
  ASSERT_TRUE(straight.has_value()) << straight.error().text;
  EXPECT_EQ(straight->head.redirected_to, "");
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpokenAlsoOnRedirect) {
  const std::vector<std::string> elsewhere = {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/x",
                                              "dict://127.0.0.1:1/x"};
  for (size_t i = 0; i < elsewhere.size(); ++i) {
    server_.get("/to" + std::to_string(i), [target = elsewhere[i]](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(target, 302);
    });
  }
  server_.start();
  auto client = make();
  for (size_t i = 0; i < elsewhere.size(); ++i) {
    SCOPED_TRACE(elsewhere[i]);
    auto direct = client->fetch(get(elsewhere[i]));
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().stage, HttpError::Stage::Send);

    auto redirected = client->fetch(get(server_.url("/to" + std::to_string(i))));
    ASSERT_FALSE(redirected.has_value()) << redirected->body;
    EXPECT_EQ(redirected.error().stage, HttpError::Stage::Send);
  }
}

// A mirror that answers with a redirect to another host (a CDN's signed address): each request
// of a client goes over the same two connections, one to each host, also from several threads.
TEST_F(HttpClientTest, ARedirectToAnotherHostKeepsBothConnections) {
  HttpServer cdn;
  cdn.get("/s/m.bin", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("weights " + req.get_param_value("X-Sig"), "application/octet-stream");
  });
  // As common servers do, a connection serves many requests (the test server's own default is 5).
  cdn.raw().set_keep_alive_max_count(100);
  server_.raw().set_keep_alive_max_count(100);
  cdn.start("127.0.0.2");
  server_.get("/m.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("see elsewhere", "text/plain");  // a redirect with a body, as servers send
    res.set_redirect(cdn.url("/s/m.bin?X-Sig=3f9a&X-Expires=600"), 302);
  });
  server_.start();
  auto client = make();
  auto ports = [](const HttpServer& s) {
    std::vector<int> p;
    for (const auto& r : s.requests()) p.push_back(r.remote_port);
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
    return p;
  };

  for (int i = 0; i < 6; ++i) {
    auto r = client->fetch(get(server_.url("/m.bin")));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->body, "weights 3f9a");
  }
  EXPECT_EQ(server_.request_count(), 6u);
  EXPECT_EQ(cdn.request_count(), 6u);
  EXPECT_EQ(ports(server_).size(), 1u);
  EXPECT_EQ(ports(cdn).size(), 1u);

  // Two lanes at once: at most one connection more to each host.
  {
    auto lane = [&] {
      for (int i = 0; i < 6; ++i) EXPECT_TRUE(client->fetch(get(server_.url("/m.bin"))));
    };
    std::jthread a(lane), b(lane);
  }
  EXPECT_EQ(cdn.request_count(), 18u);
  EXPECT_LE(ports(server_).size(), 2u);
  EXPECT_LE(ports(cdn).size(), 2u);
  client.reset();
}

// An HTTPS address that redirects to plain HTTP is refused before anything goes over plain HTTP,
// naming both addresses (without a password); HTTPS to HTTPS and plain HTTP as given still work.
TEST_F(HttpClientTest, AnHttpsAddressNeverLeadsToPlainHttp) {
  dh::test::TestCa ca;
  if (!ca.ok()) GTEST_SKIP() << "no openssl program to make a test certificate authority";
  HttpServer plain;
  plain.get("/m.bin", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.start("127.0.0.2");
  HttpServer tls(ca.cert_file(), ca.key_file());
  tls.get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/m.bin"), 302); });
  tls.get("/down-with-user", [&](const httplib::Request&, httplib::Response& res) {
    std::string to = plain.url("/m.bin");
    res.set_redirect(to.replace(0, 7, "http://cdn:hush@"), 302);
  });
  tls.get("/same", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/m.bin", 302); });
  tls.get("/m.bin", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  tls.start();
  HttpOptions o;
  o.ca_file = ca.ca_file();
  auto client = make(o);

  auto refused = client->fetch(get(tls.url("/down")));
  ASSERT_FALSE(refused.has_value()) << refused->body;
  EXPECT_EQ(refused.error().stage, HttpError::Stage::Send);
  EXPECT_EQ(refused.error().cause, HttpError::Cause::insecure_redirect);
  EXPECT_EQ(refused.error().text, "refused the redirect from " + tls.url("/down") + " to " + plain.url("/m.bin") +
                                      ": it would leave HTTPS for plain HTTP");

  std::string with_password = tls.url("/down-with-user");
  with_password.replace(0, 8, "https://me:secret@");
  auto hidden = client->fetch(get(with_password));
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().cause, HttpError::Cause::insecure_redirect);
  EXPECT_EQ(hidden.error().text.find("secret"), std::string::npos) << hidden.error().text;
  EXPECT_EQ(hidden.error().text.find("hush"), std::string::npos) << hidden.error().text;
  EXPECT_NE(hidden.error().text.find("https://me:***@127.0.0.1:"), std::string::npos) << hidden.error().text;
  EXPECT_NE(hidden.error().text.find("http://cdn:***@127.0.0.2:"), std::string::npos) << hidden.error().text;
  EXPECT_EQ(plain.request_count(), 0u);

  auto secure = client->fetch(get(tls.url("/same")));
  ASSERT_TRUE(secure.has_value()) << secure.error().text;
  EXPECT_EQ(secure->body, "secure");
  auto given = client->fetch(get(plain.url("/m.bin")));
  ASSERT_TRUE(given.has_value()) << given.error().text;
  EXPECT_EQ(given->body, "plain");
  client.reset();
}

// A server that speaks only TLS 1.0: the text says so before the library's own.
TEST_F(HttpClientTest, AServerOfferingOnlyAnOldTlsVersionIsNamedSo) {
  dh::test::TestCa ca;
  if (!ca.ok()) GTEST_SKIP() << "no openssl program to make a test certificate authority";
  HttpServer old(ca.cert_file(), ca.key_file());
  if (!old.only_tls_1_0()) GTEST_SKIP() << "this OpenSSL cannot make a TLS 1.0 server";
  old.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("old", "text/plain"); });
  old.start();
  HttpOptions o;
  o.ca_file = ca.ca_file();
  auto client = make(o);
  auto r = client->fetch(get(old.url("/x")));
  ASSERT_FALSE(r.has_value()) << r->body;
  EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
  EXPECT_EQ(r.error().cause, HttpError::Cause::old_protocol) << r.error().text;
  const std::string lead = "the server offers only TLS 1.0, an old protocol version that is refused: ";
  EXPECT_TRUE(r.error().text.starts_with(lead)) << r.error().text;
  EXPECT_GT(r.error().text.size(), lead.size() + 5) << "the library's own text follows";
  EXPECT_EQ(old.request_count(), 0u);

  // A refusal of another kind says nothing of versions.
  HttpServer current(ca.cert_file(), ca.key_file());
  current.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("new", "text/plain"); });
  current.start();
  auto untrusted = make()->fetch(get(current.url("/x")));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().cause, HttpError::Cause::other) << untrusted.error().text;
  auto trusted = client->fetch(get(current.url("/x")));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text;
  client.reset();
}

// A proxy that refuses every tunnel (CONNECT answered 403), on a socket of its own.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("refusing proxy: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string got;
        char buf[1024];
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        if (got.starts_with("CONNECT ")) ++tunnels_;
        const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  ~RefusingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
  }
  int port() const { return port_; }
  int tunnels() const { return tunnels_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> tunnels_{0};
  std::jthread thread_;
};

// A proxy's refusal names the proxy, never its password, however the environment gives it.
TEST_F(HttpClientTest, AProxyThatRefusesTheTunnelIsNamed) {
  RefusingProxy proxy;
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* variable;
    std::string value;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"https_proxy", "http://user:secret@" + at, "http://user:***@" + at},
      {"HTTPS_PROXY", "http://" + at + "/", "http://" + at + "/"},
      {"ALL_PROXY", "user:secret@" + at, "http://user:***@" + at},
  };
  auto client = make();
  int tunnels = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ::setenv(c.variable, c.value.c_str(), 1);
    auto r = client->fetch(get("https://127.0.0.1:9/m.bin"));
    ::unsetenv(c.variable);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(proxy.tunnels(), ++tunnels);
    EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
    EXPECT_EQ(r.error().cause, HttpError::Cause::proxy_refused);
    EXPECT_TRUE(r.error().text.starts_with("the proxy " + c.named + " refused to connect: ")) << r.error().text;
    EXPECT_NE(r.error().text.find("403"), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos) << r.error().text;
  }

  // The library's own texts pass through the same hiding: one that quotes the proxy in full.
  ::setenv("https_proxy", ("bogus://user:secret@" + at).c_str(), 1);
  auto odd = client->fetch(get("https://127.0.0.1:9/m.bin"));
  ::unsetenv("https_proxy");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text.find("secret"), std::string::npos) << odd.error().text;
  EXPECT_NE(odd.error().text.find("user:***@"), std::string::npos) << odd.error().text;
  client.reset();
}

TEST_F(HttpClientTest, PerRequestTimeLimitCoversHeadAndBody) {
  server_.get("/late-head", [this](const httplib::Request&, httplib::Response& res) {
    server_.sleep_for(5s);
    res.set_content("late", "text/plain");
  });
  server_.get("/late-body", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("start", 5);
        return true;
      }
      server_.sleep_for(5s);
      sink.done();
      return true;
    });
  });
  server_.start();
  auto client = make();

  struct Case {
    const char* path;
    HttpError::Stage stage;
  };
  for (auto c : {Case{"/late-head", HttpError::Stage::Send}, Case{"/late-body", HttpError::Stage::Body}}) {
    SCOPED_TRACE(c.path);
    auto req = get(server_.url(c.path));
    req.timeout = 300ms;
    auto t0 = Clock::now();
    auto r = client->fetch(req);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, c.stage) << r.error().text;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 4s);  // the server would answer after 5 s
  }
}

TEST_F(HttpClientTest, ZeroTimeLimitSendsNothing) {
  server_.get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server_.start();
  auto client = make();
  auto req = get(server_.url("/doc"));
  req.timeout = 0ms;
  auto r = client->fetch(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpError::Stage::Send);

  HttpOptions o;
  o.overall_timeout = 0ms;
  auto strict = make(o);
  EXPECT_FALSE(strict->fetch(get(server_.url("/doc"))).has_value());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpClientTest, ReadTimeOutIsNoDataForThatLong) {
  // Data every 150 ms keeps a request with a 1 s read time-out alive for longer than 1 s; a
  // pause of several seconds ends it.
  server_.get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
      if (offset >= 8) {
        sink.done();
        return true;
      }
      server_.sleep_for(150ms);
      sink.write("x", 1);
      return true;
    });
  });
  server_.get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("x", 1);
        return true;
      }
      server_.sleep_for(10s);
      sink.done();
      return true;
    });
  });
  server_.start();
  HttpOptions o;
  o.read_timeout = 1000ms;
  auto client = make(o);

  auto trickle = client->fetch(get(server_.url("/trickle")));
  ASSERT_TRUE(trickle.has_value()) << trickle.error().text;
  EXPECT_EQ(trickle->body, std::string(8, 'x'));

  auto t0 = Clock::now();
  auto stall = client->fetch(get(server_.url("/stall")));
  auto took = Clock::now() - t0;
  ASSERT_FALSE(stall.has_value());
  EXPECT_EQ(stall.error().stage, HttpError::Stage::Body);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 6s);  // the server pauses for 10 s
}

TEST_F(HttpClientTest, CancelFlagEndsARequestAlsoWhileNoDataArrives) {
  server_.get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("x", 1);
        return true;
      }
      server_.sleep_for(10s);
      sink.done();
      return true;
    });
  });
  server_.start();
  auto client = make();

  std::atomic<bool> cancel{true};
  auto req = get(server_.url("/stall"));
  req.cancel = &cancel;
  auto early = client->fetch(req);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().stage, HttpError::Stage::Aborted);
  EXPECT_EQ(server_.request_count(), 0u);

  cancel = false;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  auto t0 = Clock::now();
  auto r = client->fetch(req);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpError::Stage::Aborted);
  EXPECT_EQ(r.error().text, "cancelled");
  EXPECT_LT(took, 6s);  // the server pauses for 10 s
}

TEST_F(HttpClientTest, StreamsTheBodyInChunksAndStopsWhenAsked) {
  const std::string piece(64 * 1024, 'a');
  const int pieces = 32;
  // The server thread may still run the provider after the test body ended: it holds copies.
  server_.get("/big", [piece, pieces](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [piece, pieces](size_t offset, httplib::DataSink& sink) {
      if (offset >= piece.size() * pieces) {
        sink.done();
      } else {
        std::string p = piece;
        p[0] = static_cast<char>('A' + offset / piece.size() % 26);
        sink.write(p.data(), p.size());
      }
      return true;
    });
  });
  server_.start();
  auto client = make();

  bool head_first = false;
  size_t chunks = 0;
  std::string got;
  auto head = client->stream(
      get(server_.url("/big")),
      [&](const HttpHead& h) {
        head_first = got.empty();
        EXPECT_EQ(h.status, 200);
        EXPECT_FALSE(h.body_length().has_value());  // chunked: no length stated
        return true;
      },
      [&](std::string_view d) {
        ++chunks;
        got.append(d);
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_TRUE(head_first);
  EXPECT_GT(chunks, 1u);
  ASSERT_EQ(got.size(), piece.size() * pieces);
  for (int i = 0; i < pieces; ++i) EXPECT_EQ(got[i * piece.size()], static_cast<char>('A' + i % 26));

  size_t seen = 0;
  auto stopped = client->stream(get(server_.url("/big")), {}, [&](std::string_view d) {
    seen += d.size();
    return seen < piece.size();
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().stage, HttpError::Stage::Aborted);
  EXPECT_LT(seen, got.size());

  auto threw = client->stream(get(server_.url("/big")), {}, [](std::string_view) -> bool {
    throw std::runtime_error("disk full");
  });
  ASSERT_FALSE(threw.has_value());
  EXPECT_EQ(threw.error().stage, HttpError::Stage::Aborted);
  EXPECT_NE(threw.error().text.find("disk full"), std::string::npos);

  auto refused = client->stream(get(server_.url("/big")), [](const HttpHead&) { return false; },
                                [](std::string_view) {
                                  ADD_FAILURE() << "no data after the head was refused";
                                  return true;
                                });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, HttpError::Stage::Aborted);
}

TEST_F(HttpClientTest, HeadAndRangedGet) {
  const std::string content = "0123456789abcdefghij";
  server_.get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(content, "application/octet-stream");
  });
  server_.start();
  auto client = make();

  HttpRequest h = get(server_.url("/file"));
  h.method = "HEAD";
  bool data = false;
  auto head = client->stream(h, {}, [&](std::string_view) {
    data = true;
    return true;
  });
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body_length(), content.size());
  EXPECT_NE(head->header("Accept-Ranges").value_or("").find("bytes"), std::string::npos);
  EXPECT_FALSE(data);
  EXPECT_EQ(server_.requests().at(0).method, "HEAD");

  auto req = get(server_.url("/file"));
  req.headers = {{"Range", "bytes=5-9"}};
  auto part = client->fetch(req);
  ASSERT_TRUE(part.has_value()) << part.error().text;
  EXPECT_EQ(part->head.status, 206);
  EXPECT_EQ(part->body, "56789");
  EXPECT_EQ(part->head.header("Content-Range"), "bytes 5-9/20");
}

TEST_F(HttpClientTest, PostSendsTheBody) {
  server_.post("/jobs", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.body, "application/json");
  });
  server_.start();
  auto client = make();
  HttpRequest req = get(server_.url("/jobs"));
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto r = client->fetch(req);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->body, req.body);
  EXPECT_EQ(server_.requests().at(0).body, req.body);
}

TEST_F(HttpClientTest, UnreachableServerIsASendError) {
  server_.start();
  std::string url = server_.url("/x");
  server_.stop();
  auto client = make();
  auto r = client->fetch(get(url));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
  EXPECT_FALSE(r.error().text.empty());
}

TEST_F(HttpClientTest, UpperCaseHttpProxyAppliesWhenLowerCaseIsUnset) {
  // The proxy is a second local server; it answers the proxied request itself.
  HttpServer proxy;
  proxy.raw().set_error_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  server_.get("/direct", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  server_.start();
  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  auto client = make();

  auto r = client->fetch(get(server_.url("/direct")));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, server_.url("/direct"));

  ::setenv("NO_PROXY", "127.0.0.1", 1);
  auto bypass = client->fetch(get(server_.url("/direct")));
  ASSERT_TRUE(bypass.has_value()) << bypass.error().text;
  EXPECT_EQ(bypass->body, "direct");
  ::unsetenv("NO_PROXY");

  // A lower-case variable, even empty, is libcurl's own and wins.
  ::setenv("http_proxy", "", 1);
  auto lower = client->fetch(get(server_.url("/direct")));
  ASSERT_TRUE(lower.has_value()) << lower.error().text;
  EXPECT_EQ(lower->body, "direct");
  EXPECT_EQ(proxy.request_count(), 1u);
  client.reset();
}

TEST_F(HttpClientTest, DirectClientUsesNoProxyAndFollowsNoRedirect) {
  HttpServer proxy;
  proxy.raw().set_error_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  server_.get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  server_.get("/away", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here", 302); });
  server_.start();
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  HttpOptions o;
  o.direct = true;
  auto client = make(o);

  auto r = client->fetch(get(server_.url("/here")));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, "direct");
  auto moved = client->fetch(get(server_.url("/away")));
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_EQ(moved->head.status, 302);
  EXPECT_EQ(moved->head.header("location"), "/here");
  EXPECT_EQ(proxy.request_count(), 0u);
  std::vector<std::string> paths;
  for (const auto& seen : server_.requests()) paths.push_back(seen.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/here", "/away"}));
  client.reset();
}

TEST_F(HttpClientTest, UntrustedCertificateIsRefused) {
  // A self-signed certificate for 127.0.0.1 is in no trust store of the system.
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("dh-http-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no openssl program to make a test certificate";
  }
  {
    HttpServer tls(cert, key);
    tls.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    tls.start();
    auto client = make();
    auto r = client->fetch(get(tls.url("/x")));
    ASSERT_FALSE(r.has_value()) << r->body;
    EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
    EXPECT_EQ(tls.request_count(), 0u);
  }
  fs::remove_all(dir);
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
  server_.get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  server_.start();
  auto client = make();
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          std::string n = std::to_string(t * 100 + i);
          auto r = client->fetch(get(server_.url("/n/" + n)));
          if (r && r->head.status == 200 && r->body == n) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 8 * 15);
}

TEST_F(HttpClientTest, ConnectionsPassBetweenThreadsButNeverServeTwoRequestsAtOnce) {
  // Each answer waits until both requests are in the server at once.
  std::atomic<int> arrived{0};
  server_.get("/meet", [&](const httplib::Request&, httplib::Response& res) {
    ++arrived;
    for (int i = 0; i < 1000 && arrived.load() < 2; ++i) server_.sleep_for(10ms);
    res.set_content(arrived.load() >= 2 ? "met" : "alone", "text/plain");
  });
  server_.get("/quick", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server_.start();
  auto client = make();
  // Two requests at once: each on a connection of its own.
  {
    auto meet = [&] {
      auto r = client->fetch(get(server_.url("/meet")));
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->body, "met");
    };
    std::jthread a(meet), b(meet);
  }
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
  // One after the other on two threads: the connection the first left idle serves the second.
  std::jthread([&] { EXPECT_TRUE(client->fetch(get(server_.url("/quick")))); }).join();
  std::jthread([&] { EXPECT_TRUE(client->fetch(get(server_.url("/quick")))); }).join();
  seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].remote_port, seen[3].remote_port);
}

// Connections from this process to the port, as the kernel lists them (established only).
size_t established_to(int port) {
  size_t n = 0;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 4) == want) ++n;
  }
  return n;
}

TEST_F(HttpClientTest, KeepsAtMostTenIdleConnections) {
  std::atomic<int> inside{0};
  server_.get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++inside;
    server_.sleep_for(300ms);
    res.set_content("x", "text/plain");
  });
  server_.raw().new_task_queue = [] { return new httplib::ThreadPool(20); };
  server_.start();
  auto client = make();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) threads.emplace_back([&] { EXPECT_TRUE(client->fetch(get(server_.url("/slow")))); });
  }
  EXPECT_EQ(inside.load(), 16);
  EXPECT_LE(established_to(server_.port()), 10u);
  EXPECT_GE(established_to(server_.port()), 1u);
}

TEST(HttpHead, HeaderLookupAndBodyLength) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<uint64_t> length;
  };
  const std::vector<Case> cases = {
      {{{"content-length", "12"}}, 12},
      {{{"Content-Length", " 18446744073709551615 "}}, UINT64_MAX},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
      {{{"Content-Length", "+5"}}, std::nullopt},
      {{{"Content-Length", "5x"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "5"}, {"content-length", "5"}}, 5},
      {{{"Content-Length", "5"}, {"content-length", "6"}}, std::nullopt},
      {{{"Transfer-Encoding", "chunked"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpHead h{200, c.headers};
    EXPECT_EQ(h.body_length(), c.length) << c.headers[0].second;
  }
  HttpHead h{200, {{"Accept-Ranges", "bytes"}, {"ACCEPT-RANGES", "none"}}};
  EXPECT_EQ(h.header("accept-ranges"), "bytes");
  EXPECT_FALSE(h.header("accept").has_value());
}

}  // namespace
