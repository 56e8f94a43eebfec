// bench/many: the whole terminal installer over a feed of many small verified artifacts, beside
// another build of it and beside aria2c.
//   many PROGRAM [--other PROGRAM] [--rounds N] [--aria2c PATH|none] [CASE ...]
// A CASE is COUNTxBYTES:terminal or COUNTxBYTES:piped (default: 1000x4096:terminal,
// 1000x4096:piped, 3000x4096:piped, 200x1048576:terminal). For each case the feed (a live
// manifest whose "starter-brain" holds COUNT artifacts of BYTES pseudo-random bytes, each with
// its size and SHA-256, and nothing else) is written under /dev/shm and served by bench/serve
// (the program beside this one) on 127.0.0.1. Each round runs every side once, the order turning
// from round to round: `PROGRAM --headless --yes --no-launch` in a fresh home and sandbox under
// /tmp, its output on a terminal of its own (a pseudo-terminal) or into a pipe; the other build
// the same way; aria2c (when found) with -x8 -j8, every file's checksum given, into a fresh folder.
// Each side's run must end with exit code 0 and every file in place. Prints a line per run and,
// per case, the medians, the ratios to this build and the time per artifact, with the 1-minute
// load average at the start and the end of the case.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"

extern "C" const unsigned char dh_default_manifest_bytes[];
extern "C" const std::size_t dh_default_manifest_size;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Case {
  int count = 0;
  std::uint64_t bytes = 0;
  bool terminal = false;
  std::string text() const { return fmt::format("{} x {} B, {}", count, bytes, terminal ? "terminal" : "piped"); }
};

std::optional<Case> parse_case(std::string_view s) {
  Case c;
  auto x = s.find('x');
  auto colon = s.find(':');
  if (x == std::string_view::npos || colon == std::string_view::npos || colon < x) return std::nullopt;
  auto num = [](std::string_view v, auto& out) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && p == v.data() + v.size() && out > 0;
  };
  if (!num(s.substr(0, x), c.count) || !num(s.substr(x + 1, colon - x - 1), c.bytes)) return std::nullopt;
  const std::string_view mode = s.substr(colon + 1);
  if (mode != "terminal" && mode != "piped") return std::nullopt;
  c.terminal = mode == "terminal";
  return c;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

std::string artifact_name(int i) { return fmt::format("many-{:05}.bin", i); }

// The feed of a case: ROOT/WIN/manifest.json and the artifacts beside it.
void write_feed(const fs::path& root, const Case& c) {
  const fs::path win = root / "WIN";
  fs::create_directories(win);
  json m = json::parse(std::string_view(reinterpret_cast<const char*>(dh_default_manifest_bytes), dh_default_manifest_size));
  json component;
  for (const auto& comp : m["components"])
    if (comp["id"] == "starter-brain") component = comp;
  component["artifacts"] = json::array();
  std::string block(c.bytes, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < c.count; ++i) {
    for (std::size_t k = 0; k < block.size(); ++k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      block[k] = static_cast<char>(x);
    }
    const std::string name = artifact_name(i);
    if (auto w = dh::platform::write_file(win / name, block); !w) {
      std::fprintf(stderr, "write %s: %s\n", name.c_str(), w.error().c_str());
      std::exit(1);
    }
    json a;
    a["file"] = name;
    a["method"] = "store";
    a["dest"] = "{models}";
    a["size"] = c.bytes;
    a["sha256"] = dh::platform::sha256_hex(block);
    component["artifacts"].push_back(std::move(a));
  }
  m["release"] = m["release"].get<std::string>() + "-many";
  m["components"] = json::array({component});
  (void)dh::platform::write_file(win / "manifest.json", m.dump());
}

struct Server {
  pid_t pid = -1;
  int port = 0;
};

Server start_server(const fs::path& serve, const fs::path& root, const fs::path& port_file) {
  Server s;
  s.pid = ::fork();
  if (s.pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(serve.c_str(), serve.c_str(), (root / "WIN").c_str(), "--port-file", port_file.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 6000 && s.port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto text = dh::platform::read_file(port_file)) s.port = std::atoi(text->c_str());
  }
  return s;
}

// Reads a descriptor to its end, dropping what it reads.
void drain(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // end, or EIO once the terminal's other side is closed
  }
}

struct Ran {
  int status = -1;
  double seconds = 0;
};

// Runs argv with the environment added; its output on a pseudo-terminal or into a pipe.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool terminal) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  int fd = -1;
  pid_t pid;
  auto child = [&] {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  };
  if (terminal) {
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = 120;
    pid = ::forkpty(&fd, nullptr, nullptr, &ws);
    if (pid == 0) child();
  } else {
    int p[2];
    if (::pipe(p) != 0) return {};
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
      child();
    }
    ::close(p[1]);
    fd = p[0];
  }
  if (pid < 0) return {};
  drain(fd);
  Ran r;
  ::waitpid(pid, &r.status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return r;
}

int placed_count(const fs::path& root) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.parent_path().filename() == ".installer" || p.parent_path().filename() == "WIN") continue;
    const std::string name = p.filename().string();
    if (name.starts_with("many-") && name.ends_with(".bin") && it->is_regular_file()) ++n;
  }
  return n;
}

struct Side {
  std::string name;
  std::string program;  // empty: aria2c
  std::vector<double> times;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::optional<Ran> run_side(const Side& side, const Case& c, int port, const fs::path& feed, const std::string& aria2c) {
  char tmpl[] = "/tmp/dh-bench-many.XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  const fs::path box = tmpl;
  Ran r;
  int placed = 0;
  if (!side.program.empty()) {
    fs::create_directories(box / "home");
    r = run({side.program, "--headless", "--yes", "--no-launch"},
            {"HOME=" + (box / "home").string(), "OSTRAVANE_SANDBOX=" + (box / "sandbox").string(),
             fmt::format("OSTRAVANE_INSTALLERS_URL=http://127.0.0.1:{}/", port), "no_proxy=127.0.0.1",
             "NO_PROXY=127.0.0.1", "TERM=xterm"},
            c.terminal);
    placed = placed_count(box);
  } else {
    // One entry per file: its address, its name and its checksum.
    const json m = json::parse(dh::platform::read_file(feed / "WIN" / "manifest.json").value_or("{}"));
    std::string list;
    for (const auto& a : m["components"][0]["artifacts"])
      list += fmt::format("http://127.0.0.1:{}/WIN/{}\n  out={}\n  checksum=sha-256={}\n", port,
                          a["file"].get<std::string>(), a["file"].get<std::string>(), a["sha256"].get<std::string>());
    (void)dh::platform::write_file(box / "list", list);
    fs::create_directories(box / "out");
    r = run({aria2c, "-x8", "-j8", "-i", (box / "list").string(), "-d", (box / "out").string(), "--check-integrity=true",
             "--console-log-level=warn", "--summary-interval=0", "--no-conf=true"},
            {"no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"}, c.terminal);
    placed = placed_count(box / "out");
  }
  std::error_code ec;
  fs::remove_all(box, ec);
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0 || placed != c.count) {
    std::fprintf(stderr, "  %s: %s %d, %d of %d files in place\n", side.name.c_str(),
                 WIFEXITED(r.status) ? "exit status" : "signal",
                 WIFEXITED(r.status) ? WEXITSTATUS(r.status) : WTERMSIG(r.status), placed, c.count);
    return std::nullopt;
  }
  return r;
}

std::string find_aria2c() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / "aria2c";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: many PROGRAM [--other PROGRAM] [--rounds N] [--aria2c PATH|none] [COUNTxBYTES:terminal|piped ...]\n";
  if (argc < 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  std::vector<Side> base{{"this build", fs::absolute(argv[1]).string(), {}}};
  int rounds = 3;
  std::string aria2c = find_aria2c();
  std::vector<Case> cases;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--other" || a == "--rounds" || a == "--aria2c") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--other") base.push_back({"other build", fs::absolute(v).string(), {}});
      if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
      if (a == "--aria2c") aria2c = v == "none" ? std::string() : v;
      continue;
    }
    auto c = parse_case(a);
    if (!c) {
      std::fputs(usage, stderr);
      return 2;
    }
    cases.push_back(*c);
  }
  if (cases.empty())
    for (const char* d : {"1000x4096:terminal", "1000x4096:piped", "3000x4096:piped", "200x1048576:terminal"})
      cases.push_back(*parse_case(d));
  if (!aria2c.empty()) base.push_back({"aria2c -x8 -j8", "", {}});
  const fs::path serve = fs::canonical("/proc/self/exe").parent_path() / "serve";

  int code = 0;
  for (const Case& c : cases) {
    char tmpl[] = "/dev/shm/dh-bench-feed.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      return 1;
    }
    const fs::path feed = tmpl;
    write_feed(feed, c);
    Server server = start_server(serve, feed, feed / "port");
    if (server.port == 0) {
      std::fprintf(stderr, "%s did not start\n", serve.c_str());
      return 1;
    }
    std::vector<Side> sides = base;
    const std::string load_before = load_average();
    std::printf("%s (load %s)\n", c.text().c_str(), load_before.c_str());
    std::fflush(stdout);
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
        auto ran = run_side(side, c, server.port, feed, aria2c);
        if (!ran) {
          code = 1;
          continue;
        }
        side.times.push_back(ran->seconds);
        std::printf("  round %d, %s: %.2f s (load %s)\n", r + 1, side.name.c_str(), ran->seconds,
                    load_average().c_str());
        std::fflush(stdout);
      }
    }
    const double mine = median(sides[0].times);
    for (const Side& side : sides) {
      if (side.times.empty()) continue;
      const double m = median(side.times);
      std::printf("  median %s: %.2f s, %.2f ms per artifact, %.2f x this build's time\n", side.name.c_str(), m,
                  m * 1000.0 / c.count, mine > 0 ? m / mine : 0.0);
    }
    std::printf("  load %s at the start, %s at the end\n", load_before.c_str(), load_average().c_str());
    std::fflush(stdout);
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(feed, ec);
  }
  return code;
}
