// bench/serve: the benchmark's file server on 127.0.0.1 (the transfer tests' server).
//   serve ROOT [--rate BYTES_PER_SECOND] [--port-file F] [--stats-file F]
//     serves ROOT/NAME as /NAME, each answer limited to the rate when given; writes the port to
//     F, and every 100 ms "BODY_BYTES REQUESTS" (totals since start) to the stats file.
//   serve --make FILE BYTES
//     writes a file of pseudo-random bytes and prints its SHA-256.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.hpp"
#include "support/fault_server.hpp"

namespace {

bool number(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--make") {
    std::uint64_t n = 0;
    if (!number(argv[3], n)) return 2;
    std::printf("%s\n", dh::test::make_test_file(argv[2], n).c_str());
    return 0;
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
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  dh::test::FaultServer server(argv[1]);
  server.faults.rate = rate;
  if (!port_file.empty()) (void)dh::platform::replace_file(port_file, std::to_string(server.port()) + "\n");
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!stats_file.empty())
      (void)dh::platform::replace_file(
          stats_file, std::to_string(server.body_bytes()) + " " + std::to_string(server.served().size()) + "\n");
  }
  server.stop();
  return 0;
}
