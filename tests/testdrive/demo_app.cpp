// testdrive demo-app --port P --home DIR [--token-file F] [--for SECONDS]: the demo channel's
// stand-in for the installed app (the demo feed's setup leaves a script that starts it). Like the
// app's runtime it answers the health check (GET /health) and takes the first mission
// (POST /v1/jobs with the bearer token it wrote to F) on 127.0.0.1:P. It records each mission it
// took as one JSON line in DIR/missions.jsonl, keeps its process id in DIR/Duskharbor.pid while it
// runs, and ends after SECONDS (default 600), on SIGTERM or on SIGINT. It reaches nothing beyond
// this machine and writes nothing but those files.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_text.hpp"
#include "testdrive.hpp"

namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

bool number(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// A fresh token, readable by this user only, as the runtime keeps its own.
std::optional<std::string> write_token(const fs::path& file) {
  auto bytes = dh::platform::random_bytes(16);
  if (!bytes) return std::nullopt;
  std::string token = "demo-";
  for (auto b : *bytes) token += "0123456789abcdef"[b >> 4], token += "0123456789abcdef"[b & 15];
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  const fs::path tmp = file.string() + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const bool written = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), file.c_str()) != 0) return std::nullopt;
  return token;
}

int demo_app(std::span<char*> args) {
  const char* usage = "usage: testdrive demo-app --port P --home DIR [--token-file F] [--for SECONDS]\n";
  std::uint64_t port = 0, seconds = 600;
  fs::path home, token_file;
  if (args.size() % 2 != 0) {
    std::fputs(usage, stderr);
    return 2;
  }
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    std::string_view key = args[i];
    bool ok = true;
    if (key == "--port") ok = number(args[i + 1], port) && port > 0 && port < 65536;
    else if (key == "--home") home = args[i + 1];
    else if (key == "--token-file") token_file = args[i + 1];
    else if (key == "--for") ok = number(args[i + 1], seconds) && seconds > 0;
    else ok = false;
    if (!ok) {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (port == 0 || home.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // Bound first: a second start while one runs ends here, leaving the running one's token alone.
  if (!server.bind_to_port("127.0.0.1", static_cast<int>(port))) {
    std::fprintf(stderr, "demo-app: 127.0.0.1:%llu is taken\n", static_cast<unsigned long long>(port));
    return 1;
  }
  std::optional<std::string> token;
  if (!token_file.empty()) {
    token = write_token(token_file);
    if (!token) {
      std::fprintf(stderr, "demo-app: cannot write %s\n", token_file.c_str());
      return 1;
    }
  }
  const fs::path pid_file = home / "Duskharbor.pid";
  (void)dh::platform::replace_file(pid_file, std::to_string(::getpid()) + "\n");

  std::mutex log_mutex;
  std::atomic<unsigned> taken{0};
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"j({"app":"Duskharbor (demo stand-in)","ok":true})j", "application/json");
  });
  server.Post("/v1/jobs", [&](const httplib::Request& req, httplib::Response& res) {
    if (token && req.get_header_value("Authorization") != "Bearer " + *token) {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized"})", "application/json");
      return;
    }
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content(R"({"error":"not a JSON object"})", "application/json");
      return;
    }
    const std::string id = "demo-job-" + std::to_string(++taken);
    {
      std::lock_guard lock(log_mutex);
      nlohmann::json line = {{"id", id}, {"request", body}};
      std::ofstream(home / "missions.jsonl", std::ios::app) << dh::to_text(line) << "\n";
    }
    res.set_content(dh::to_text(nlohmann::json{{"id", id}, {"status", "queued"}}), "application/json");
  });
  std::thread serving([&] { server.listen_after_bind(); });

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stop_requested && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove(pid_file, ec);
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("demo-app", "--port P --home DIR [--token-file F] [--for SECONDS]", demo_app);
