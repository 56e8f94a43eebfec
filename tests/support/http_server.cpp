/*
 * Runs a cpp-httplib server on a thread of its own and records the requests it gets. A pre-routing
 * hook adds an entry to seen_ and keeps its index in pending_ under the request's address; the
 * logger later fills in the body and drops the pending entry. Handler threads and the test share
 * these under mutex_, which also guards the flag that ends sleep_for() early. ProxyEnvCleared,
 * separate from the server, takes proxy variables out of the environment for a while.
 */
#include "support/http_server.hpp"

#include <cstdlib>
#include <stdexcept>

namespace dh::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, whatever the locale: 'R' (82) becomes 82 - 65 + 97 = 114, which is
    // 'r'.
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) { init(); }

HttpServer::HttpServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("test server: unusable certificate or key");
  init();
}

void HttpServer::init() {
  server_->set_keep_alive_timeout(1);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    SeenRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.remote_port = req.remote_port;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    std::lock_guard lock(mutex_);
    // The index is taken before push_back, so with two requests seen the third gets 2. It stays
    // right when the vector reallocates, which a pointer to the entry would not.
    pending_[&req] = seen_.size();
    seen_.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The body is read after routing; the logger sees the finished request.
  server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(&req);
    if (it == pending_.end()) return;
    seen_[it->second].body = req.body;
    pending_.erase(it);
  });
}

HttpServer::~HttpServer() { stop(); }

HttpServer& HttpServer::get(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Get(pattern, std::move(handler));
  return *this;
}

HttpServer& HttpServer::post(const std::string& pattern, httplib::Server::Handler handler) {
  // The body is recorded before the handler answers, so a client that has its answer always
  // finds the body among the requests seen (the logger runs only after the answer was sent).
  server_->Post(pattern, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(&req);
      // The entry stays pending here; the logger writes the body again and erases it.
      if (it != pending_.end()) seen_[it->second].body = req.body;
    }
    handler(req, res);
  });
  return *this;
}

void HttpServer::start(std::string_view host) {
  if (thread_.joinable()) return;
  host_ = std::string(host);
  port_ = server_->bind_to_any_port(host_.c_str());
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind " + host_);
  // The port is already bound and known here, so only accepting connections is left to the thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stop() {
  {
    // Set under the mutex so that a handler between testing the flag and going to sleep cannot
    // miss the wake-up. The waking comes before the join, which could otherwise wait for sleeping
    // handlers.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::url(std::string_view path) const {
  return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + std::string(path);
}

bool HttpServer::only_tls_1_0() {
  // The cast holds because tls_ is set only by the constructor that builds an SSLServer.
  SSL_CTX* ctx = tls_ ? static_cast<httplib::SSLServer&>(*server_).ssl_context() : nullptr;
  if (ctx == nullptr) return false;
  // TLS 1.0 signs with SHA-1, which only the lowest security level allows.
  SSL_CTX_set_security_level(ctx, 0);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1 && SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") == 1;
}

std::vector<SeenRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

bool HttpServer::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // A full sleep leaves the flag false and gives true; a stop gives false, at once if it came
  // earlier. The mutex is free during the wait, so requests are still recorded.
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

ProxyEnvCleared::ProxyEnvCleared() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    // Copied before unsetenv, with nullopt kept apart from an empty value so that the destructor
    // can restore either.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
}

ProxyEnvCleared::~ProxyEnvCleared() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace dh::test
