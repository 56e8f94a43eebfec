// The HTTP client over libcurl. This is the only file that calls libcurl.
//
// libcurl is opened with the first request, not linked: it brings some thirty libraries whose
// loading took most of the start of every role, also of those that never make a request (the
// terminal's --list offline, --version, --help).
//
// One easy handle per request at a time. DNS answers and TLS sessions are shared by every handle
// of a client through its share handle. Connections are not: libcurl's shared connection cache
// is not safe for handles running on several threads at once (a known libcurl fault). Instead a
// finished handle, with the live connections it keeps, waits in the client's idle list for the
// next request, so requests still reuse connections while each handle serves one thread only.
// A handle keeps two: a download that a mirror redirects to another host (a CDN) makes every
// request on the same two connections, one to each host.
#include "platform/http.hpp"

// Plain declarations: the calls go through the table of functions found in the opened library.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <type_traits>

#include "platform/module.hpp"
#include "platform/redact.hpp"

namespace dh::platform {
namespace {

using Clock = std::chrono::steady_clock;

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The functions of libcurl this file calls, found in the library once it is opened.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_strerror) share_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

Curl curl_functions;

// Only called once load_curl() has succeeded.
const Curl& lib() { return curl_functions; }

// Opens libcurl and runs its global set-up, once per process (threads that ask meanwhile wait
// for the first). Empty when it is ready, else why not. The set-up may run while other threads
// exist: libcurl's own is thread-safe from 7.84 on (the feature bit checked below), and OpenSSL 3
// sets itself up safely from any thread.
const std::string& load_curl() {
  static const std::string why_not = []() -> std::string {
    auto library = Module::open_system("libcurl.so.4");
    if (!library) return "cannot load libcurl: " + library.error();
    std::string missing;
    auto bind = [&](auto& fn, const char* name) {
      void* address = library->symbol(name);
      if (address == nullptr && missing.empty()) missing = name;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(address);
    };
    Curl& c = curl_functions;
    bind(c.global_init, "curl_global_init");
    bind(c.version_info, "curl_version_info");
    bind(c.easy_init, "curl_easy_init");
    bind(c.easy_setopt, "curl_easy_setopt");
    bind(c.easy_perform, "curl_easy_perform");
    bind(c.easy_getinfo, "curl_easy_getinfo");
    bind(c.easy_reset, "curl_easy_reset");
    bind(c.easy_cleanup, "curl_easy_cleanup");
    bind(c.easy_strerror, "curl_easy_strerror");
    bind(c.share_init, "curl_share_init");
    bind(c.share_setopt, "curl_share_setopt");
    bind(c.share_cleanup, "curl_share_cleanup");
    bind(c.share_strerror, "curl_share_strerror");
    bind(c.slist_append, "curl_slist_append");
    bind(c.slist_free_all, "curl_slist_free_all");
    if (!missing.empty()) return fmt::format("cannot load libcurl: it has no {}", missing);
    const curl_version_info_data* version = c.version_info(CURLVERSION_NOW);
    if (version == nullptr || (version->features & CURL_VERSION_THREADSAFE) == 0) {
      return "libcurl set-up: this libcurl cannot be set up safely while other threads run (7.84 or later is needed)";
    }
    if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return fmt::format("libcurl set-up: {}", c.easy_strerror(rc));
    }
    return {};
  }();
  return why_not;
}

std::string_view scheme_of(std::string_view url) {
  auto sep = url.find("://");
  return sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
}

// A redirect that libcurl follows by itself: its head is not the one the caller waits for.
bool followed_redirect(long status, const std::vector<std::pair<std::string, std::string>>& headers) {
  if (status != 300 && status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) { return iequals(h.first, "location"); });
}

// The proxy libcurl leaves out on purpose: it never reads an upper-case HTTP_PROXY (the variable
// a CGI server fills from a request header). This program is no CGI script and the user's
// system settings name the proxy either way, so the upper-case form applies when the
// lower-case one is unset. The choice follows the address the request starts from.
std::optional<std::string> upper_case_http_proxy(std::string_view url) {
  if (!iequals(scheme_of(url), "http")) return std::nullopt;
  if (std::getenv("http_proxy") != nullptr) return std::nullopt;
  const char* upper = std::getenv("HTTP_PROXY");
  if (upper == nullptr || *upper == '\0') return std::nullopt;
  return std::string(upper);
}

// The proxy libcurl took for a request to `url` from the environment, looked up as libcurl does
// (after NO_PROXY let it through): "{scheme}_proxy", its upper-case form (but for http), then
// "all_proxy" and "ALL_PROXY". Only to name it in a text.
std::optional<std::string> proxy_from_environment(std::string_view url) {
  std::string name;
  for (char c : scheme_of(url)) name += lower_ascii(c);
  name += "_proxy";
  std::vector<std::string> names{name};
  if (name != "http_proxy") {
    std::string upper;
    for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    names.push_back(upper);
  }
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const auto& n : names) {
    if (const char* v = std::getenv(n.c_str()); v != nullptr) return *v == '\0' ? std::nullopt : std::optional<std::string>(v);
  }
  return std::nullopt;
}

// A protocol version as a ServerHello names it (0x0301 is TLS 1.0).
std::string tls_version_name(unsigned version) {
  if (version == 0x0300) return "SSL 3.0";
  if (version >= 0x0301 && version <= 0x0304) return fmt::format("TLS 1.{}", version - 0x0301);
  return fmt::format("protocol version {:#06x}", version);
}

long clamp_ms(std::chrono::milliseconds d) {
  auto n = d.count();
  if (n < 1) return 1;
  if (n > LONG_MAX) return LONG_MAX;
  return static_cast<long>(n);
}

// What one request is doing; the callbacks reach it through their user pointer.
struct Transfer {
  enum class Stop { None, Cancelled, Refused, ReadTimeout, Threw, InsecureRedirect };

  const HttpClient::OnHead* on_head = nullptr;
  const HttpClient::OnData* on_data = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const std::function<bool()>* keep_going = nullptr;
  std::chrono::milliseconds read_timeout{0};
  bool follows_redirects = true;  // false: a redirect answer is the final one
  CURL* handle = nullptr;

  // The address of the latest request sent; a redirect from HTTPS to plain HTTP is refused
  // before its request goes, and names both.
  std::string hop;
  std::string refused_hop;
  std::string first_hop;  // the address of the first request, as libcurl names it

  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;

  // The header block being read (redirects and interim answers bring several).
  long block_status = 0;
  std::vector<std::pair<std::string, std::string>> block_headers;

  bool head_done = false;  // the final head arrived and went to on_head
  HttpHead head;
  Stop stop = Stop::None;
  std::string thrown;  // what a receiver's exception said (it must not cross libcurl)

  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

  // Hands the final head over; false when the receiver wants no more.
  bool deliver_head() {
    head_done = true;
    head.status = block_status;
    head.headers = std::move(block_headers);
    block_headers.clear();
    if (hop != first_hop) head.redirected_to = hop;
    if (on_head != nullptr && *on_head && !(*on_head)(head)) {
      stop = Stop::Refused;
      return false;
    }
    return true;
  }
};

size_t header_line(Transfer& t, char* ptr, size_t size, size_t nitems) {
  const size_t n = size * nitems;
  std::string_view line(ptr, n);
  t.last_activity = Clock::now();
  if (t.head_done) return n;  // trailers after the body are not part of the head
  if (line.starts_with("HTTP/")) {
    t.block_headers.clear();
    t.block_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = trim(line.substr(sp + 1)).substr(0, 3);
      long v = 0;
      auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
      if (ec == std::errc() && p == code.data() + code.size()) t.block_status = v;
    }
    return n;
  }
  if (trim(line).empty()) {
    // End of a block: interim (1xx) answers and redirects libcurl follows are not final.
    if (t.block_status >= 200 && !(t.follows_redirects && followed_redirect(t.block_status, t.block_headers))) {
      if (!t.deliver_head()) return 0;
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.block_headers.empty()) {
    // An obsolete folded line continues the previous value.
    auto& v = t.block_headers.back().second;
    v += ' ';
    v += trim(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.block_headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t body_data(Transfer& t, char* ptr, size_t size, size_t nmemb) {
  const size_t n = size * nmemb;
  t.last_activity = Clock::now();
  if (t.cancelled()) {
    t.stop = Transfer::Stop::Cancelled;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t.head_done && !t.deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (t.on_data != nullptr && *t.on_data && !(*t.on_data)(std::string_view(ptr, n))) {
    t.stop = Transfer::Stop::Refused;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// No exception may unwind through libcurl's C frames: a throwing receiver ends the transfer.
template <class F>
size_t guarded(Transfer& t, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    t.thrown = e.what();
  } catch (...) {
    t.thrown = "unknown exception";
  }
  t.stop = Transfer::Stop::Threw;
  return CURL_WRITEFUNC_ERROR;
}

// Called once a connection for the next request of the transfer is ready, before the request is
// sent: the first and every redirect libcurl follows. What the request would give away (its
// address, headers, body) must not go over plain HTTP when an HTTPS address led there.
int on_prerequest(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  char* url = nullptr;
  lib().easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &url);
  std::string now = url != nullptr ? url : "";
  if (!t.hop.empty() && iequals(scheme_of(t.hop), "https") && !iequals(scheme_of(now), "https")) {
    t.stop = Transfer::Stop::InsecureRedirect;
    t.refused_hop = std::move(now);
    return CURL_PREREQFUNC_ABORT;
  }
  if (t.hop.empty()) t.first_hop = now;
  t.hop = std::move(now);
  return CURL_PREREQFUNC_OK;
}

// The first ServerHello of a handshake: the protocol version the server chose.
int on_handshake_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& version = *static_cast<unsigned*>(user);
  // A handshake message: type 2 (ServerHello), a 3-byte length, the version, a 32-byte random.
  if (type == CURLINFO_SSL_DATA_IN && version == 0 && size >= 38 && static_cast<unsigned char>(data[0]) == 2) {
    version = (static_cast<unsigned>(static_cast<unsigned char>(data[4])) << 8) | static_cast<unsigned char>(data[5]);
  }
  return 0;
}

size_t on_header_line(char* ptr, size_t size, size_t nitems, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, [&] { return header_line(t, ptr, size, nitems); });
}

size_t on_body_data(char* ptr, size_t size, size_t nmemb, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, [&] { return body_data(t, ptr, size, nmemb); });
}

// Called by libcurl often, also while nothing arrives: the place to see the cancel flag and to
// notice that the read time-out passed (libcurl has no option for "no data for so long").
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancelled()) {
    t.stop = Transfer::Stop::Cancelled;
    return 1;
  }
  auto now = Clock::now();
  if (dlnow != t.last_down || ulnow != t.last_up) {
    t.last_down = dlnow;
    t.last_up = ulnow;
    t.last_activity = now;
  }
  if (t.read_timeout.count() > 0 && now - t.last_activity > t.read_timeout) {
    t.stop = Transfer::Stop::ReadTimeout;
    return 1;
  }
  if (t.keep_going != nullptr && *t.keep_going) {
    // No exception may unwind through libcurl's C frames.
    try {
      if (!(*t.keep_going)()) {
        t.stop = Transfer::Stop::Refused;
        return 1;
      }
    } catch (const std::exception& e) {
      t.thrown = e.what();
      t.stop = Transfer::Stop::Threw;
      return 1;
    } catch (...) {
      t.thrown = "unknown exception";
      t.stop = Transfer::Stop::Threw;
      return 1;
    }
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpOptions options) : options_(std::move(options)) {}

  ~CurlClient() override {
    // Nothing of libcurl's was made before the first request opened it.
    if (share_ == nullptr) return;
    // The handles leave the share before it goes.
    for (CURL* h : idle_) lib().easy_cleanup(h);
    lib().share_cleanup(share_);
  }

  // The share handle calls these from any thread; one mutex per kind of shared data.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlClient*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlClient*>(user)->locks_[index(data)].unlock();
  }

  HttpResult<HttpResponse> fetch(const HttpRequest& request) override {
    HttpResponse out;
    OnData gather = [&out](std::string_view chunk) {
      out.body.append(chunk);
      return true;
    };
    auto head = stream(request, OnHead{}, gather);
    if (!head) return std::unexpected(head.error());
    out.head = std::move(*head);
    return out;
  }

  // One request, phase by phase: the checks before anything is sent, the header lines, the
  // handle's options (connection, method, callbacks), the transfer, and its outcome.
  HttpResult<HttpHead> stream(const HttpRequest& request, const OnHead& on_head, const OnData& on_data) override {
    if (request.cancel != nullptr && request.cancel->load()) {
      return std::unexpected(HttpError{HttpError::Stage::Aborted, "cancelled"});
    }
    // libcurl reads a limit of 0 as "no limit"; here it means no time at all.
    std::optional<std::chrono::milliseconds> limit = request.timeout ? request.timeout : options_.overall_timeout;
    if (limit && limit->count() <= 0) return send_error("operation timed out: the time limit is 0 ms");

    if (const std::string& why = ready(); !why.empty()) return send_error(why);
    Lease easy(*this);
    if (easy.handle == nullptr) return send_error("cannot create a transfer handle");
    CURL* h = easy.handle;

    auto headers = header_list(request);
    if (!headers) return std::unexpected(headers.error());

    Transfer t;
    t.handle = h;
    t.on_head = &on_head;
    t.on_data = &on_data;
    t.cancel = request.cancel;
    t.keep_going = &request.keep_going;
    t.read_timeout = options_.read_timeout;
    t.follows_redirects = !options_.direct;

    char errbuf[CURL_ERROR_SIZE] = {0};
    lib().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const std::optional<std::string> own_proxy = set_connection(h, request, limit);
    if (*headers) lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    if (auto m = set_method(h, request); !m) return std::unexpected(m.error());
    set_callbacks(h, t);

    t.last_activity = Clock::now();
    CURLcode rc = lib().easy_perform(h);
    return outcome(h, rc, t, errbuf, request, own_proxy);
  }

 private:
  using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

  static std::unexpected<HttpError> send_error(std::string text) {
    return std::unexpected(HttpError{HttpError::Stage::Send, std::move(text)});
  }

  // The request's header lines; empty when it has none.
  static HttpResult<HeaderList> header_list(const HttpRequest& request) {
    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
      // A line break would smuggle a header of its own into the request.
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
          name.empty()) {
        return send_error(fmt::format("invalid header {:?}", name));
      }
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = lib().slist_append(headers.get(), line.c_str());
      if (next == nullptr) return send_error("out of memory");
      headers.release();
      headers.reset(next);
    }
    return headers;
  }

  // Where the request goes and how: the address, redirects, the connection's options, the time
  // limit, the connections kept for the next request, and the proxy this client sets itself
  // (returned, to name it in a failure).
  std::optional<std::string> set_connection(CURL* h, const HttpRequest& request,
                                            std::optional<std::chrono::milliseconds> limit) const {
    lib().easy_setopt(h, CURLOPT_SHARE, share_);
    lib().easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (options_.direct) {
      lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
      lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      lib().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    }
    connection_options(h);
    if (limit) lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(*limit));
    // Each idle handle keeps up to two connections, one to a host: the idle list's bound is
    // the bound of every host's idle connections, and a redirected request keeps both of its.
    lib().easy_setopt(h, CURLOPT_MAXCONNECTS, 2L);
    lib().easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
    lib().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    lib().easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 15L);
    lib().easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
    lib().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options_.user_agent.empty()) lib().easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    std::optional<std::string> own_proxy = options_.direct ? std::nullopt : upper_case_http_proxy(request.url);
    if (own_proxy) lib().easy_setopt(h, CURLOPT_PROXY, own_proxy->c_str());
    return own_proxy;
  }

  static HttpResult<void> set_method(CURL* h, const HttpRequest& request) {
    if (request.method == "GET") {
      lib().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
      lib().easy_setopt(h, CURLOPT_POST, 1L);
      lib().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      return send_error(fmt::format("unsupported method {}", request.method));
    }
    return {};
  }

  static void set_callbacks(CURL* h, Transfer& t) {
    lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    lib().easy_setopt(h, CURLOPT_HEADERDATA, &t);
    lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_data);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, &t);
    lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    lib().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    lib().easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prerequest);
    lib().easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }

  // The final head, or what ended the request: the receiver's or the cancel flag's stop, the
  // read time-out, a refused redirect, or libcurl's own description (see failure).
  HttpResult<HttpHead> outcome(CURL* h, CURLcode rc, Transfer& t, const char* errbuf, const HttpRequest& request,
                               const std::optional<std::string>& own_proxy) const {
    if (rc == CURLE_OK) {
      if (!t.head_done) {
        // A response without a closing header block (never seen from a sound server).
        long status = 0;
        lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0) return send_error("no response");
        t.block_status = status;
        if (!t.deliver_head()) return std::unexpected(HttpError{HttpError::Stage::Aborted, "stopped by the receiver"});
      }
      return std::move(t.head);
    }

    const auto stage = t.head_done ? HttpError::Stage::Body : HttpError::Stage::Send;
    switch (t.stop) {
      case Transfer::Stop::Cancelled:
        return std::unexpected(HttpError{HttpError::Stage::Aborted, "cancelled"});
      case Transfer::Stop::Refused:
        return std::unexpected(HttpError{HttpError::Stage::Aborted, "stopped by the receiver"});
      case Transfer::Stop::ReadTimeout:
        return std::unexpected(
            HttpError{stage, fmt::format("operation timed out: no data for {} ms", options_.read_timeout.count())});
      case Transfer::Stop::Threw:
        return std::unexpected(
            HttpError{HttpError::Stage::Aborted, hide_passwords("receiver failed: " + t.thrown)});
      case Transfer::Stop::InsecureRedirect:
        return std::unexpected(HttpError{
            HttpError::Stage::Send,
            hide_passwords(fmt::format("refused the redirect from {} to {}: it would leave HTTPS for plain HTTP", t.hop,
                                       t.refused_hop)),
            HttpError::Cause::insecure_redirect});
      case Transfer::Stop::None:
        break;
    }
    return std::unexpected(failure(h, rc, t, errbuf, request, own_proxy, stage));
  }

  // libcurl's failure, named where more is known of it: a proxy that refused the tunnel, a
  // server that offers only an old protocol version.
  HttpError failure(CURL* h, CURLcode rc, const Transfer& t, const char* errbuf, const HttpRequest& request,
                    const std::optional<std::string>& own_proxy, HttpError::Stage stage) const {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(lib().easy_strerror(rc));
    // Where the request stood when it failed (a redirect may have led elsewhere).
    char* at_url = nullptr;
    lib().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &at_url);
    const std::string at = at_url != nullptr ? at_url : request.url;

    long tunnel = 0;
    lib().easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (tunnel != 0 && (tunnel < 200 || tunnel > 299)) {
      return HttpError{stage,
                       hide_passwords(fmt::format("the proxy {} refused to connect: {}", proxy_name(h, at, own_proxy), text)),
                       HttpError::Cause::proxy_refused};
    }
    if (rc == CURLE_SSL_CONNECT_ERROR && iequals(scheme_of(at), "https") && !t.cancelled()) {
      if (unsigned version = server_hello_version(at, own_proxy); version != 0 && version < 0x0303) {
        return HttpError{stage,
                         hide_passwords(fmt::format("the server offers only {}, an old protocol version that is refused: {}",
                                                    tls_version_name(version), text)),
                         HttpError::Cause::old_protocol};
      }
    }
    return HttpError{stage, hide_passwords(text)};
  }
  // The options every handle of this client connects with, also the handshake below.
  void connection_options(CURL* h) const {
    lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only the web's own protocols, also for redirects: an address such as "file:///..." or
    // a redirect to one must never read local files or speak another protocol.
    lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An empty proxy turns off the proxy variables too.
    if (options_.direct) lib().easy_setopt(h, CURLOPT_PROXY, "");
    lib().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) lib().easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(options_.connect_timeout));
  }

  // After a failed handshake: the protocol version the server answers with, from a handshake
  // of its own on a fresh connection (no request is sent); 0 when none came. The failure
  // itself keeps no trace of it, and watching every handshake would cost each request.
  unsigned server_hello_version(const std::string& url, const std::optional<std::string>& own_proxy) const {
    CURL* h = lib().easy_init();
    if (h == nullptr) return 0;
    unsigned version = 0;
    connection_options(h);
    lib().easy_setopt(h, CURLOPT_URL, url.c_str());
    if (own_proxy) lib().easy_setopt(h, CURLOPT_PROXY, own_proxy->c_str());
    lib().easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(options_.connect_timeout));
    lib().easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_handshake_debug);
    lib().easy_setopt(h, CURLOPT_DEBUGDATA, &version);
    lib().easy_setopt(h, CURLOPT_VERBOSE, 1L);
    (void)lib().easy_perform(h);
    lib().easy_cleanup(h);
    return version;
  }

  // The proxy a failed request went through, as its text names it: the one this client set,
  // else the one libcurl took from the environment, else the address it connected to.
  static std::string proxy_name(CURL* h, const std::string& url, const std::optional<std::string>& own_proxy) {
    std::optional<std::string> proxy = own_proxy ? own_proxy : proxy_from_environment(url);
    if (!proxy || proxy->empty()) {
      char* ip = nullptr;
      long port = 0;
      lib().easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
      lib().easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
      if (ip == nullptr || *ip == '\0') return "(unknown)";
      std::string_view host(ip);
      return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    }
    // Without a scheme the proxy speaks HTTP, as libcurl takes it: the scheme lets the user part
    // be found.
    if (proxy->find("://") == std::string::npos) proxy = "http://" + *proxy;
    return *proxy;
  }

  // libcurl and the share handle, made with the client's first request; empty when both are
  // there, else why not.
  const std::string& ready() {
    std::call_once(ready_once_, [this] {
      if (const std::string& why = load_curl(); !why.empty()) {
        ready_error_ = why;
        return;
      }
      CURLSH* share = lib().share_init();
      if (share == nullptr) {
        ready_error_ = "libcurl share handle: out of memory";
        return;
      }
      lib().share_setopt(share, CURLSHOPT_USERDATA, this);
      lib().share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
      lib().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
      for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (CURLSHcode rc = lib().share_setopt(share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
          ready_error_ = fmt::format("libcurl share handle: {}", lib().share_strerror(rc));
          lib().share_cleanup(share);
          return;
        }
      }
      share_ = share;
    });
    return ready_error_;
  }

  // A handle for one request: an idle one (with its live connection) when there is one.
  struct Lease {
    explicit Lease(CurlClient& c) : client(c), handle(c.take_handle()) {}
    ~Lease() {
      if (handle != nullptr) client.give_back(handle);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CurlClient& client;
    CURL* handle;
  };

  CURL* take_handle() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return lib().easy_init();
  }

  void give_back(CURL* h) {
    // Clears every option and callback; the live connection and the caches stay.
    lib().easy_reset(h);
    CURL* oldest = nullptr;
    {
      std::lock_guard lock(idle_mutex_);
      // When the list is full the longest idle handle goes: its connection is the one a server
      // is likeliest to have closed already.
      if (idle_.size() >= static_cast<size_t>(std::max(1L, options_.max_idle_per_host))) {
        oldest = idle_.front();
        idle_.erase(idle_.begin());
      }
      idle_.push_back(h);
    }
    if (oldest != nullptr) lib().easy_cleanup(oldest);
  }

  static size_t index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  HttpOptions options_;
  std::once_flag ready_once_;
  std::string ready_error_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;  // most recently used last
};

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<uint64_t> HttpHead::body_length() const {
  std::optional<uint64_t> found;
  for (const auto& [k, v] : headers) {
    if (!iequals(k, "content-length")) continue;
    std::string_view text = trim(v);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    // Two differing lengths leave the length unknown.
    if (found && *found != n) return std::nullopt;
    found = n;
  }
  return found;
}

std::shared_ptr<HttpClient> HttpClient::create(HttpOptions options) {
  // libcurl is opened by the first request; a client that never makes one costs nothing.
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace dh::platform
