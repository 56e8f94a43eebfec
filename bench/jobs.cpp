// bench/jobs [N ...]
// The engine with many artifacts: for each N (default 1,000, 2,000 and 3,000), in a process of
// its own, a manifest of N components with one artifact each, without size or digest, served by
// a file server on 127.0.0.1; everything is committed at once and installed with the installer's
// own services into a sandbox. Prints one line per N:
//   "N artifacts: peak resident memory M MiB, peak threads T, all done in S s (D done)"
// The peak thread count is sampled every 2 ms; the peak resident memory is the process's.
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "install/methods.hpp"
#include "manifest/http_client.hpp"
#include "manifest/manifest.hpp"
#include "sizes.hpp"
#include "manifest/payload.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t file_bytes = 4096;

// Counts events instead of keeping them: the front end is not what is measured.
struct CountingSink : dh::EventSink {
  std::atomic<std::uint64_t> events{0};
  void emit(std::string_view, nlohmann::json) override { ++events; }
};

unsigned threads_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return static_cast<unsigned>(std::strtoul(line.c_str() + 8, nullptr, 10));
  return 0;
}

dh::Manifest many(int n, const std::string& base) {
  dh::Manifest m = dh::Manifest::embedded();
  m.components.clear();
  m.components.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    dh::Component c;
    c.id = fmt::format("model-{}", i);
    c.name = fmt::format("Model number {}", i);
    c.tagline = "A model file of the benchmark";
    c.priority = i;
    c.background = i % 2 == 1;
    dh::Artifact a;
    a.file = fmt::format("model-{}.gguf", i);
    a.method = "store";
    a.url = fmt::format("{}/{}", base, a.file);
    c.artifacts.push_back(std::move(a));
    m.components.push_back(std::move(c));
  }
  return m;
}

int run(int n) {
  char tmpl[] = "/tmp/dh-bench-jobs.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path box = tmpl;
  ::setenv("OSTRAVANE_SANDBOX", (box / "sandbox").c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);

  httplib::Server server;
  const std::string body(file_bytes, 'x');
  server.Get(R"(/WIN/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  std::atomic<bool> sampling{true};
  std::atomic<unsigned> peak_threads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const unsigned t = threads_now();
      if (t > peak_threads.load()) peak_threads.store(t);
      std::this_thread::sleep_for(2ms);
    }
  });

  int code = 0;
  {
    auto sink = std::make_shared<CountingSink>();
    dh::Manifest m = many(n, fmt::format("http://127.0.0.1:{}/WIN", port));
    std::vector<std::string> ids;
    for (const auto& c : m.components) ids.push_back(c.id);
    auto engine = dh::Engine::create(std::move(m), dh::PayloadSource{dh::PayloadSource::Dir{box / "payload"}}, sink,
                                     true, dh::http_client());
    engine->set_installer(dh::system_installer());
    const auto t0 = Clock::now();
    if (auto r = engine->commit(ids); !r) {
      std::fprintf(stderr, "commit: %s\n", r.error().c_str());
      code = 1;
    }
    while (code == 0 && !engine->all_done_.load()) std::this_thread::sleep_for(20ms);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    int done = 0;
    for (const auto& id : ids) done += engine->phase_of(id) == dh::Phase::done;
    engine->shutdown();
    sampling.store(false);
    sampler.join();
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("%d artifacts: peak resident memory %.1f MiB, peak threads %u, all done in %.1f s (%d done)\n", n,
                static_cast<double>(ru.ru_maxrss) / 1024.0, peak_threads.load(), took, done);
    std::fflush(stdout);
    if (done != n) code = 1;
  }
  if (sampler.joinable()) {
    sampling.store(false);
    sampler.join();
  }
  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(box, ec);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = bench::sizes_from_args(argc, argv, "usage: jobs [N ...]\n", {1'000, 2'000, 3'000});
  if (!sizes) return 2;
  int code = 0;
  for (int n : *sizes) {
    // A process per size, so that each peak is its own.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) ::_exit(run(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%d artifacts: the run failed\n", n);
      code = 1;
    }
  }
  return code;
}
