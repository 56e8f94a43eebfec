#pragma once
// The HTTP client: the one module that calls libcurl. One `HttpClient` serves many threads at
// once; its requests share DNS answers and TLS sessions and reuse its idle connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace dh::platform {

struct HttpOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{12'000};
  // A request fails when no data arrives for this long (waiting for the answer or reading the body);
  // zero or less sets no such limit. Checked about once a second.
  std::chrono::milliseconds read_timeout{45'000};
  // Limit of a whole request, body included; none when absent. A request may set its own.
  std::optional<std::chrono::milliseconds> overall_timeout;
  // Idle connections kept for reuse to any one host. The pool keeps at most this many idle
  // transfers, each with at most one connection to a host: two in all when its last request
  // was redirected (the address asked and the one it led to), so that every request of a
  // download that goes through a redirect finds both connections open.
  long max_idle_per_host = 10;
  // Every request goes straight to the address it names: no proxy (neither configured nor from
  // the environment) and no redirect followed; a redirect answer is returned as it came.
  bool direct = false;
  // Server certificates are verified against the authorities of this PEM file instead of the
  // system's trust store; empty: the system's. For a test server and a benchmark of our own.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order; no line breaks
  std::string body;                                           // for POST
  // Overrides the client's overall limit for this request. Zero means the request cannot succeed.
  std::optional<std::chrono::milliseconds> timeout;
  // Polled while the request runs (also while no data arrives); when set the request ends
  // with HttpError::Stage::Aborted.
  const std::atomic<bool>* cancel = nullptr;
  // Called on the request's own thread while it runs: at least about once a second, also while
  // no data arrives, and more often while it does. Returning false ends the request as a
  // receiver's refusal does (HttpError::Stage::Aborted).
  std::function<bool()> keep_going;
};

struct HttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  // The address the final response came from when redirects led away from the one asked;
  // empty when it is the address asked.
  std::string redirected_to;

  // The first value of a header, name compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The exact length of the body when the response states it (Content-Length).
  std::optional<uint64_t> body_length() const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

struct HttpError {
  enum class Stage {
    Send,     // no response head arrived: connect, TLS, time-out, protocol or redirect refused ...
    Body,     // the head arrived, reading the body failed
    Aborted,  // a callback asked to stop, or the cancel flag was seen
  };
  // What is known of the cause beyond its stage.
  enum class Cause {
    other,
    insecure_redirect,  // an HTTPS address redirected to plain HTTP: refused before the request went
    proxy_refused,      // the proxy refused to open a tunnel to the server
    old_protocol,       // the server offers only a TLS version older than 1.2, which is refused
  };
  Stage stage = Stage::Send;
  // The client's own description of the cause. An address in it never shows its password.
  std::string text;
  Cause cause = Cause::other;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

class HttpClient {
 public:
  // Called once when the final response head has arrived; return false to stop the transfer.
  using OnHead = std::function<bool(const HttpHead&)>;
  // Called for every chunk of body data; return false to stop the transfer.
  using OnData = std::function<bool(std::string_view)>;

  // Opens nothing yet, so it cannot fail: libcurl is loaded and set up by the first request of
  // any client, and a failure there is that request's Send error.
  static std::shared_ptr<HttpClient> create(HttpOptions options);
  virtual ~HttpClient() = default;

  // The whole response, body gathered in memory (small documents only).
  virtual HttpResult<HttpResponse> fetch(const HttpRequest& request) = 0;
  // A streamed response; returns the final response head when the body was read to its end.
  virtual HttpResult<HttpHead> stream(const HttpRequest& request, const OnHead& on_head, const OnData& on_data) = 0;
};

}  // namespace dh::platform
