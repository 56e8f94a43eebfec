// bench/serve: the benchmark's file server on 127.0.0.1 (cpp-httplib).
//   serve ROOT [--rate BYTES_PER_SECOND] [--port-file F] [--stats-file F]
//     serves every regular file ROOT/NAME as /NAME, and under any folder as /FOLDER/NAME (GET and
//     HEAD, one byte range per request).
//     The files are mapped and held in memory from the start, so that the disk never paces an
//     answer. With --rate each connection, not each request, is limited to the rate: a client
//     that sends many requests over one connection gains nothing, and an idle connection saves
//     up nothing. Writes the port to the port file, and every 100 ms
//     "BODY_BYTES REQUESTS CONNECTIONS" (totals since start) to the stats file.
//   serve --make FILE BYTES
//     writes a file of pseudo-random bytes and prints its SHA-256.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool number(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

int make_file(const char* path, std::uint64_t n) {
  auto f = dh::platform::File::open(path, dh::platform::File::Mode::CreateTruncate);
  if (!f) {
    std::fprintf(stderr, "%s: %s\n", path, f.error().c_str());
    return 1;
  }
  dh::platform::Sha256 hash;
  std::string block(1 << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t left = n; left > 0;) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    for (std::size_t i = 0; i < len; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, std::min<std::size_t>(8, len - i));
    }
    std::string_view piece(block.data(), len);
    hash.update(piece);
    if (auto w = f->write(piece); !w) {
      std::fprintf(stderr, "%s: %s\n", path, w.error().c_str());
      return 1;
    }
    left -= len;
  }
  if (auto c = f->close(); !c) return 1;
  std::printf("%s\n", hash.finish_hex().c_str());
  return 0;
}

// One served file, mapped whole and (where allowed) locked in memory.
struct Mapped {
  const char* data = nullptr;
  std::uint64_t size = 0;
  std::string etag;  // named in every answer, as common servers do; If-Range is honoured
};

// "bytes=A-B" or "bytes=A-".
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

// The pace of one connection: the time at which its next byte may leave by the schedule, and
// the time its last byte did leave.
struct Pace {
  Clock::time_point next{};
  Clock::time_point sent{};
};

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--make") {
    std::uint64_t n = 0;
    if (!number(argv[3], n)) return 2;
    return make_file(argv[2], n);
  }
  if (argc < 2) return 2;
  std::uint64_t rate = 0;
  std::string port_file, stats_file;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    if (k == "--rate") {
      if (!number(argv[i + 1], rate)) return 2;
    } else if (k == "--port-file") {
      port_file = argv[i + 1];
    } else if (k == "--stats-file") {
      stats_file = argv[i + 1];
    } else {
      return 2;
    }
  }

  std::map<std::string, Mapped> files;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    auto f = dh::platform::File::open(entry.path(), dh::platform::File::Mode::Read);
    auto len = f ? f->length() : dh::Result<std::uint64_t>(0);
    if (!f || !len || *len == 0) continue;
    // MAP_POPULATE reads the whole file in now; the lock keeps it in memory while the clients
    // write gigabytes of their own (best effort: without the right it stays in the page cache).
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    void* p = fd < 0 ? MAP_FAILED : ::mmap(nullptr, *len, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (fd >= 0) ::close(fd);
    if (p == MAP_FAILED) continue;
    (void)::mlock(p, *len);
    struct stat st {};
    (void)::stat(entry.path().c_str(), &st);
    files[entry.path().filename().string()] = {
        static_cast<const char*>(p), *len,
        "\"" + std::to_string(*len) + "-" + std::to_string(static_cast<long long>(st.st_mtime)) + "\""};
  }

  std::atomic<std::uint64_t> body_bytes{0}, requests{0};
  std::mutex pace_mutex;
  std::map<std::string, std::shared_ptr<Pace>> paces;  // by the client's address and port

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_max_count(1000);  // as common servers allow; each request costs no new connection
  server.set_keep_alive_timeout(5);
  // Each answer's body leaves right after its head, as with common servers (nginx's tcp_nodelay):
  // else a small body waits for the client's delayed acknowledgement of the head. The accepted
  // connections take the option from the listening socket.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  server.Get(R"((?:/[^/]+)*/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    // The library would apply ranges to the provider's output on its own.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto it = files.find(req.matches[1]);
    if (it == files.end()) {
      res.status = 404;
      return;
    }
    const Mapped file = it->second;
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", file.etag);
    std::uint64_t first = 0, last = file.size - 1;
    const bool same = !req.has_header("If-Range") || req.get_header_value("If-Range") == file.etag;
    if (req.method != "HEAD" && req.has_header("Range") && same) {
      auto r = parse_range(req.get_header_value("Range"));
      if (!r || r->first >= file.size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
        return;
      }
      first = r->first;
      last = r->second ? std::min(*r->second, file.size - 1) : file.size - 1;
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(file.size));
    }
    if (req.method != "HEAD") requests.fetch_add(1);
    std::shared_ptr<Pace> pace;
    {
      std::lock_guard lock(pace_mutex);
      auto& slot = paces[req.remote_addr + ":" + std::to_string(req.remote_port)];
      if (!slot) slot = std::make_shared<Pace>();
      if (rate > 0) pace = slot;
    }
    res.set_content_provider(
        last - first + 1, "application/octet-stream",
        [&, file, first, pace](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
          std::size_t n = std::min<std::size_t>(want, rate > 0 ? 64 * 1024 : 1 << 20);
          if (pace) {
            // One request at a time runs on a connection, so its pace needs no lock. The
            // connection follows one schedule across its answers: time lost to late wake-ups
            // is made up, also in the next answer, but the time it lay idle between two answers
            // does not count, so many short answers send neither more nor less than one long one.
            const auto now = Clock::now();
            if (offset == 0) {
              const auto behind = pace->sent > pace->next ? pace->sent - pace->next : Clock::duration::zero();
              pace->next = std::max(pace->next, now - behind);
            }
            const auto at = pace->next;
            pace->next = at + std::chrono::nanoseconds(n * 1'000'000'000ull / rate);
            if (at > now) std::this_thread::sleep_until(at);
          }
          if (!sink.write(file.data + first + offset, n)) return false;
          if (pace) pace->sent = Clock::now();
          body_bytes.fetch_add(n);
          return true;
        });
  });

  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread loop([&] { server.listen_after_bind(); });
  if (!port_file.empty()) (void)dh::platform::replace_file(port_file, std::to_string(port) + "\n");
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!stats_file.empty()) {
      std::size_t connections;
      {
        std::lock_guard lock(pace_mutex);
        connections = paces.size();
      }
      (void)dh::platform::replace_file(stats_file, std::to_string(body_bytes.load()) + " " +
                                                       std::to_string(requests.load()) + " " +
                                                       std::to_string(connections) + "\n");
    }
  }
  server.stop();
  loop.join();
  return 0;
}
