// bench/redirect [--size BYTES] [--rounds N] [--delays MS,MS] [--rate BYTES_PER_SECOND]
//                [--aria2c PATH|none] [--other FETCH] [--work DIR]
// A ranged download over HTTPS straight from its host against the same download through a
// redirect to a second host, as mirrors and model hubs answer: the origin on 127.0.0.1 answers
// every request for the file with 302 to a signed-looking address on 127.0.0.2 (".../s/NAME?
// X-Expires=...&X-Sig=..."), which holds the file. Both hosts are cpp-httplib servers of this
// program with a certificate authority it makes (openssl program), serving the file from memory
// (one byte range per request, keep-alive up to 1000 requests a connection; with --rate each
// connection, not each request, paced to that rate as bench/serve paces). For each delay (a
// round trip of that many milliseconds added by a relay on loopback in front of each host, 25 ms
// each way for 50; none for 0), ROUNDS times with the order of the sides turning from round to
// round: bench/fetch (the program beside this one) straight from the origin, bench/fetch through
// the redirect, and aria2c -x8 -s8 through the same redirect (when found); with --other, another
// build's bench/fetch (one that takes --ca) both ways too. Each into a fresh
// folder (under /dev/shm unless --work says otherwise, so that the disk paces nothing) with the
// file's SHA-256 checked. Every run line names its wall time and, per host, the
// connections it opened and the requests it sent; the end gives the medians and the ratio of the
// redirect to the direct download, against the target of 1.15.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool number(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// The same pseudo-random bytes bench/serve --make writes.
std::string make_bytes(std::uint64_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::uint64_t>(8, n - i));
  }
  return out;
}

std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view v) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  std::uint64_t a = 0, b = 0;
  if (dash == std::string_view::npos || !number(v.substr(0, dash), a)) return std::nullopt;
  if (dash + 1 == v.size()) return std::pair{a, std::optional<std::uint64_t>()};
  if (!number(v.substr(dash + 1), b) || b < a) return std::nullopt;
  return std::pair{a, std::optional<std::uint64_t>(b)};
}

// What one host saw during a run: its connections (by the client's address and port) and requests.
struct Seen {
  std::mutex mutex;
  std::set<std::string> connections;
  std::uint64_t gets = 0, heads = 0, redirects = 0;
  void note(const httplib::Request& req, bool redirect) {
    std::lock_guard lock(mutex);
    connections.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    (req.method == "HEAD" ? heads : gets)++;
    if (redirect) ++redirects;
  }
  void clear() {
    std::lock_guard lock(mutex);
    connections.clear();
    gets = heads = redirects = 0;
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return fmt::format("{} conn, {} GET, {} HEAD", connections.size(), gets, heads);
  }
  std::size_t connection_count() {
    std::lock_guard lock(mutex);
    return connections.size();
  }
};

// The pace of one connection (see bench/serve): when its next byte may leave, and when its last did.
struct Pace {
  Clock::time_point next{};
  Clock::time_point sent{};
};

struct Pacing {
  std::uint64_t rate = 0;  // bytes per second of each connection; 0: unlimited
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Pace>> paces;  // by the client's address and port
  std::shared_ptr<Pace> of(const httplib::Request& req) {
    if (rate == 0) return nullptr;
    std::lock_guard lock(mutex);
    auto& slot = paces[req.remote_addr + ":" + std::to_string(req.remote_port)];
    if (!slot) slot = std::make_shared<Pace>();
    return slot;
  }
};

// Serves the file (GET and HEAD, one byte range per request) from memory.
void serve_file(const std::string& data, const std::string& etag, Pacing& pacing, const httplib::Request& req,
                httplib::Response& res) {
  const_cast<httplib::Request&>(req).ranges.clear();
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", etag);
  const std::uint64_t size = data.size();
  std::uint64_t first = 0, last = size - 1;
  const bool same = !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
  if (req.method != "HEAD" && req.has_header("Range") && same) {
    auto r = parse_range(req.get_header_value("Range"));
    if (!r || r->first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    first = r->first;
    last = r->second ? std::min(*r->second, size - 1) : size - 1;
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  }
  std::shared_ptr<Pace> pace = pacing.of(req);
  const std::uint64_t rate = pacing.rate;
  res.set_content_provider(
      last - first + 1, "application/octet-stream",
      [&data, first, pace, rate](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        const std::size_t n = std::min<std::size_t>(want, pace ? 64 * 1024 : 1 << 20);
        if (pace) {
          // One schedule per connection across its answers: time lost to a late wake-up is made
          // up, the time it lay idle between two answers is not.
          const auto now = Clock::now();
          if (offset == 0) {
            const auto behind = pace->sent > pace->next ? pace->sent - pace->next : Clock::duration::zero();
            pace->next = std::max(pace->next, now - behind);
          }
          const auto at = pace->next;
          pace->next = at + std::chrono::nanoseconds(n * 1'000'000'000ull / rate);
          if (at > now) std::this_thread::sleep_until(at);
        }
        if (!sink.write(data.data() + first + offset, n)) return false;
        if (pace) pace->sent = Clock::now();
        return true;
      });
}

void server_settings(httplib::Server& s) {
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(5);
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
}

// A TCP relay on loopback that holds every byte for half the added round trip in each
// direction. It reads ahead up to a cap per direction, so it adds time to every exchange
// without bounding the rate the way a small window over a long path would.
class DelayRelay {
 public:
  DelayRelay(std::string listen_host, std::string to_host, int to_port, std::chrono::milliseconds one_way)
      : to_host_(std::move(to_host)), to_port_(to_port), one_way_(one_way) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, listen_host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "relay: cannot listen on %s\n", listen_host.c_str());
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~DelayRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the end of this direction
  };
  struct Pipe {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Chunk> queue;
    std::size_t queued = 0;
  };
  struct Link {
    int a = -1, b = -1;
    ~Link() {
      ::close(a);
      ::close(b);
    }
  };
  static constexpr std::size_t cap = 16u << 20;

  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(to_port_));
      ::inet_pton(AF_INET, to_host_.c_str(), &a.sin_addr);
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(u);
        continue;
      }
      int yes = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ::setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto link = std::make_shared<Link>();
      link->a = c;
      link->b = u;
      pump(link, c, u);
      pump(link, u, c);
    }
  }

  // One direction: a reader that stamps what it reads and a writer that sends it when due.
  void pump(const std::shared_ptr<Link>& link, int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    const auto delay = one_way_;
    std::thread([link, pipe, from, delay] {
      std::string buf(256 * 1024, '\0');
      for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        std::unique_lock lock(pipe->mutex);
        if (n <= 0) {
          pipe->queue.push_back({Clock::now() + delay, {}});
          pipe->cv.notify_all();
          return;
        }
        pipe->cv.wait(lock, [&] { return pipe->queued < cap; });
        pipe->queue.push_back({Clock::now() + delay, buf.substr(0, static_cast<std::size_t>(n))});
        pipe->queued += static_cast<std::size_t>(n);
        pipe->cv.notify_all();
      }
    }).detach();
    std::thread([link, pipe, from, to] {
      for (;;) {
        Chunk chunk;
        {
          std::unique_lock lock(pipe->mutex);
          pipe->cv.wait(lock, [&] { return !pipe->queue.empty(); });
          chunk = std::move(pipe->queue.front());
          pipe->queue.pop_front();
          pipe->queued -= chunk.bytes.size();
          pipe->cv.notify_all();
        }
        std::this_thread::sleep_until(chunk.due);
        if (chunk.bytes.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        for (std::size_t off = 0; off < chunk.bytes.size();) {
          ssize_t w = ::send(to, chunk.bytes.data() + off, chunk.bytes.size() - off, MSG_NOSIGNAL);
          if (w <= 0) {
            ::shutdown(to, SHUT_RDWR);
            ::shutdown(from, SHUT_RDWR);
            // Drain what the reader still brings, so that it ends.
            std::unique_lock lock(pipe->mutex);
            for (;;) {
              pipe->cv.wait(lock, [&] { return !pipe->queue.empty(); });
              bool end = pipe->queue.front().bytes.empty();
              pipe->queued -= pipe->queue.front().bytes.size();
              pipe->queue.pop_front();
              pipe->cv.notify_all();
              if (end) return;
            }
          }
          off += static_cast<std::size_t>(w);
        }
      }
    }).detach();
  }

  std::string to_host_;
  int to_port_;
  std::chrono::milliseconds one_way_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
};

struct Ran {
  bool ok = false;
  double seconds = 0;
  std::string last_line;
};

// Runs argv, its output gathered; ok when it exits 0.
Ran run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  Ran r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  auto nl = out.rfind('\n');
  r.last_line = nl == std::string::npos ? out : out.substr(nl + 1);
  return r;
}

std::string find_aria2c() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / "aria2c";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: redirect [--size BYTES] [--rounds N] [--delays MS,MS] [--rate BYTES_PER_SECOND] [--aria2c PATH|none]\n"
      "                [--other FETCH] [--work DIR]\n";
  std::uint64_t size = 400ull << 20, rounds = 3, rate = 0;
  std::vector<std::uint64_t> delays{0, 50};
  std::string aria2c = find_aria2c();
  // A memory file system: the disk's write-back paced the client more than any round trip did.
  fs::path work = "/dev/shm/dh-bench-redirect";
  std::string other;
  for (int i = 1; i < argc; i += 2) {
    std::string_view k = argv[i];
    if (i + 1 >= argc) {
      std::fputs(usage, stderr);
      return 2;
    }
    std::string_view v = argv[i + 1];
    if (k == "--size" && number(v, size) && size > 0) continue;
    if (k == "--rounds" && number(v, rounds) && rounds > 0) continue;
    if (k == "--rate" && number(v, rate)) continue;
    if (k == "--aria2c") {
      aria2c = v == "none" ? std::string() : std::string(v);
      continue;
    }
    if (k == "--other") {
      other = std::string(v);
      continue;
    }
    if (k == "--work") {
      work = std::string(v);
      continue;
    }
    if (k == "--delays") {
      delays.clear();
      for (std::string_view rest = v; !rest.empty();) {
        auto comma = rest.find(',');
        std::uint64_t ms = 0;
        if (!number(rest.substr(0, comma), ms)) {
          std::fputs(usage, stderr);
          return 2;
        }
        delays.push_back(ms);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      if (!delays.empty()) continue;
    }
    std::fputs(usage, stderr);
    return 2;
  }
  const fs::path fetch = fs::canonical("/proc/self/exe").parent_path() / "fetch";
  if (::access(fetch.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "missing %s: build bench/ first\n", fetch.c_str());
    return 1;
  }

  // The authority and the certificate of both hosts.
  fs::create_directories(work);
  {
    std::ofstream ext(work / "server.ext");
    ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n";
  }
  const std::string make_certs = fmt::format(
      "(cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=bench CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem "
      "&& openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr "
      "&& openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
      "-out server.pem) >/dev/null 2>&1",
      work.string());
  if (std::system(make_certs.c_str()) != 0) {
    std::fputs("openssl could not make the test certificates\n", stderr);
    return 1;
  }
  const std::string ca = (work / "ca.pem").string(), cert = (work / "server.pem").string(),
                    key = (work / "server.key").string();

  std::fprintf(stderr, "making %llu bytes in memory ...\n", static_cast<unsigned long long>(size));
  const std::string data = make_bytes(size);
  const std::string sha = dh::platform::sha256_hex(data);
  const std::string etag = fmt::format("\"{}-1\"", size);
  const std::string name = "big.bin";
  const std::string sig = dh::platform::sha256_hex("s/" + name + sha).substr(0, 40);

  Seen origin_seen, cdn_seen;
  Pacing origin_pacing, cdn_pacing;
  origin_pacing.rate = cdn_pacing.rate = rate;
  httplib::SSLServer cdn(cert.c_str(), key.c_str()), origin(cert.c_str(), key.c_str());
  if (!cdn.is_valid() || !origin.is_valid()) {
    std::fputs("the servers cannot use the certificate\n", stderr);
    return 1;
  }
  server_settings(cdn);
  server_settings(origin);
  cdn.Get("/s/" + name, [&](const httplib::Request& req, httplib::Response& res) {
    cdn_seen.note(req, false);
    serve_file(data, etag, cdn_pacing, req, res);
  });
  const int cdn_port = cdn.bind_to_any_port("127.0.0.2");
  if (cdn_port <= 0) {
    std::fputs("cannot bind 127.0.0.2\n", stderr);
    return 1;
  }
  // The relays in front of each host, one pair per added round trip.
  std::map<std::uint64_t, std::unique_ptr<DelayRelay>> origin_relays, cdn_relays;
  std::map<std::uint64_t, int> cdn_ports;
  const int origin_port = origin.bind_to_any_port("127.0.0.1");
  if (origin_port <= 0) return 1;
  for (auto d : delays) {
    if (d == 0) {
      cdn_ports[d] = cdn_port;
      continue;
    }
    auto one_way = std::chrono::milliseconds(d / 2);
    origin_relays[d] = std::make_unique<DelayRelay>("127.0.0.1", "127.0.0.1", origin_port, one_way);
    cdn_relays[d] = std::make_unique<DelayRelay>("127.0.0.2", "127.0.0.2", cdn_port, one_way);
    cdn_ports[d] = cdn_relays[d]->port();
  }
  origin.Get("/direct/" + name, [&](const httplib::Request& req, httplib::Response& res) {
    origin_seen.note(req, false);
    serve_file(data, etag, origin_pacing, req, res);
  });
  // "/r/{delay}/NAME": the redirect to the host behind the relay of the same delay.
  origin.Get(R"(/r/(\d+)/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    origin_seen.note(req, true);
    std::uint64_t d = 0;
    if (!number(req.matches[1].str(), d) || !cdn_ports.contains(d) || req.matches[2].str() != name) {
      res.status = 404;
      return;
    }
    res.set_redirect(fmt::format("https://127.0.0.2:{}/s/{}?X-Expires=1767225600&X-Key=bench&X-Sig={}", cdn_ports[d],
                                 name, sig),
                     302);
  });
  std::thread cdn_loop([&] { cdn.listen_after_bind(); });
  std::thread origin_loop([&] { origin.listen_after_bind(); });
  while (!cdn.is_running() || !origin.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  struct Side {
    std::string label;
    bool aria = false;
    bool redirect = false;
    std::string program;  // bench/fetch
  };
  std::vector<Side> sides{{"bench/fetch, direct", false, false, fetch.string()},
                          {"bench/fetch, through the redirect", false, true, fetch.string()}};
  if (!aria2c.empty()) sides.push_back({"aria2c -x8, through the redirect", true, true, {}});
  if (!other.empty()) {
    sides.push_back({"other build, direct", false, false, other});
    sides.push_back({"other build, through the redirect", false, true, other});
  }
  else std::fputs("aria2c not found (apt-get install aria2): measured without it\n", stderr);

  std::map<std::pair<std::uint64_t, std::size_t>, std::vector<double>> times;
  std::map<std::pair<std::uint64_t, std::size_t>, std::pair<std::size_t, std::size_t>> most_connections;
  bool failed = false;
  std::printf("%llu bytes over HTTPS%s; load %s at the start\n", static_cast<unsigned long long>(size),
              rate > 0 ? fmt::format(", {} bytes per second per connection", rate).c_str() : "", load_average().c_str());
  for (auto d : delays) {
    const int front = d == 0 ? origin_port : origin_relays[d]->port();
    const std::string direct_url = fmt::format("https://127.0.0.1:{}/direct/{}", front, name);
    const std::string redirect_url = fmt::format("https://127.0.0.1:{}/r/{}/{}", front, d, name);
    std::printf("round trip added: %llu ms\n", static_cast<unsigned long long>(d));
    for (std::uint64_t round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        // The order turns from round to round.
        const std::size_t i = (k + round) % sides.size();
        const Side& side = sides[i];
        const fs::path out = work / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        ::sync();
        origin_seen.clear();
        cdn_seen.clear();
        const std::string url = side.redirect ? redirect_url : direct_url;
        Ran r = side.aria
                    ? run({aria2c, "-x8", "-s8", "--ca-certificate=" + ca, "--dir=" + out.string(), "--out=" + name,
                           "--checksum=sha-256=" + sha, "--allow-overwrite=true", "--auto-file-renaming=false",
                           "--console-log-level=error", "--summary-interval=0", "--download-result=hide", url})
                    : run({side.program, url, out.string(), "--size", std::to_string(size), "--sha256", sha, "--ca", ca});
        if (r.ok && !side.aria && !r.last_line.starts_with("ok ")) r.ok = false;
        if (r.ok && (!fs::exists(out / name) || fs::file_size(out / name) != size)) r.ok = false;
        std::printf("   round %llu  %-36s %7.2f s  origin: %s;  second host: %s%s\n",
                    static_cast<unsigned long long>(round + 1), side.label.c_str(), r.seconds, origin_seen.text().c_str(),
                    cdn_seen.text().c_str(), r.ok ? "" : ("  FAILED: " + r.last_line).c_str());
        std::fflush(stdout);
        if (!r.ok) {
          failed = true;
          continue;
        }
        times[{d, i}].push_back(r.seconds);
        auto& most = most_connections[{d, i}];
        most.first = std::max(most.first, origin_seen.connection_count());
        most.second = std::max(most.second, cdn_seen.connection_count());
      }
    }
  }
  fs::remove_all(work / "out");

  std::printf("\nmedians, and the best run, which a busy machine disturbs least (load %s at the end)\n",
              load_average().c_str());
  for (auto d : delays) {
    const double direct = median(times[{d, 0}]);
    for (std::size_t i = 0; i < sides.size(); ++i) {
      const double t = median(times[{d, i}]);
      const auto [oc, cc] = most_connections[{d, i}];
      // The other build's ratio is to its own direct download.
      const double base = sides[i].program == other && !other.empty() && sides[i].redirect
                              ? median(times[{d, i - 1}])
                              : direct;
      const double b = best(times[{d, i}]);
      const double base_best = sides[i].program == other && !other.empty() && sides[i].redirect
                                   ? best(times[{d, i - 1}])
                                   : best(times[{d, 0}]);
      std::string ratio = base > 0 && i > 0 && (sides[i].redirect || sides[i].program != other)
                              ? fmt::format("  {:.2f} x direct (best {:.2f} x)", t / base, base_best > 0 ? b / base_best : 0)
                              : "";
      if (i == 1 && direct > 0)
        ratio += fmt::format(" (target <= 1.15: {})", t / direct <= 1.15 ? "met" : "MISSED");
      std::printf("  +%3llu ms  %-36s %6.2f s (best %5.2f s)%s; at most %zu connections to the origin, %zu to the second host\n",
                  static_cast<unsigned long long>(d), sides[i].label.c_str(), t, b, ratio.c_str(), oc, cc);
    }
  }
  origin.stop();
  cdn.stop();
  origin_loop.join();
  cdn_loop.join();
  return failed ? 1 : 0;
}
