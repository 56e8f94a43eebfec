#pragma once
// A real HTTP server on 127.0.0.1 for tests: an ephemeral port, handlers registered by the test
// before start(), and a record of every request it saw (method, target, headers, body).
//
// Destroy clients before the server: an idle kept-alive connection holds one of the server's
// threads until the client closes it or the keep-alive time (1 s here) passes.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dh::test {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent: path and query, or a whole address when sent to a proxy
  std::string path;    // the decoded path
  std::vector<std::pair<std::string, std::string>> headers;
  int remote_port = -1;  // the client's port: equal ports mean a reused connection
  std::string body;  // filled once the server has answered

  // The first value of a header, name compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpServer {
 public:
  HttpServer();
  // An HTTPS server with this certificate and key (PEM files).
  HttpServer(const std::string& cert_file, const std::string& key_file);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Handlers (register before start()). A GET handler also answers HEAD.
  HttpServer& get(const std::string& pattern, httplib::Server::Handler handler);
  HttpServer& post(const std::string& pattern, httplib::Server::Handler handler);
  // The underlying server, for anything else (before start()).
  httplib::Server& raw() { return *server_; }

  // Binds the loopback address (127.0.0.1, or another of 127.0.0.0/8 for a second host) on a
  // free port and serves on a thread of its own; returns once it accepts.
  void start(std::string_view host = "127.0.0.1");
  // Stops serving and wakes handlers sleeping in sleep_for(); safe to call twice.
  void stop();

  int port() const { return port_; }
  // "http://HOST:PORT" (or https) followed by path.
  std::string url(std::string_view path = "/") const;
  // Makes an HTTPS server (before start()) speak TLS 1.0 only, as old servers do; false when the
  // TLS library cannot be set so.
  bool only_tls_1_0();

  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;

  // For handlers that answer late: sleeps up to d; false when the server stopped first.
  bool sleep_for(std::chrono::milliseconds d);

 private:
  void init();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::thread thread_;
  int port_ = -1;
  std::string host_ = "127.0.0.1";
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<SeenRequest> seen_;
  std::map<const httplib::Request*, std::size_t> pending_;  // requests whose body is still to come
};

// Clears the proxy variables for its lifetime (a proxy from the test machine's environment
// must not catch requests meant for 127.0.0.1), restoring them afterwards.
class ProxyEnvCleared {
 public:
  ProxyEnvCleared();
  ~ProxyEnvCleared();
  ProxyEnvCleared(const ProxyEnvCleared&) = delete;
  ProxyEnvCleared& operator=(const ProxyEnvCleared&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace dh::test
