// testdrive demo-feed DIR [--unit BYTES] [--background-scale N] [--rate BYTES_PER_SECOND]
//                         [--url-file F] [--stand-in]:
// generates the demo channel into DIR (a live manifest with small artifacts and their digests,
// background ones N times their usual size) and serves it on 127.0.0.1 until SIGINT or SIGTERM. Writes the feed's base address, the value
// for OSTRAVANE_INSTALLERS_URL, to F (replaced whole) and on standard output. With --stand-in the
// app's setup leaves a stand-in app that this driver runs ("demo-app"), so that the launch and
// the first mission can be tried.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.hpp"
#include "support/demo_feed.hpp"
#include "testdrive.hpp"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

bool number(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

int demo_feed(std::span<char*> args) {
  const char* usage =
      "usage: testdrive demo-feed DIR [--unit BYTES] [--background-scale N] [--rate BYTES_PER_SECOND] "
      "[--url-file F] [--stand-in]\n";
  if (args.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  dh::test::DemoFeedOptions options;
  std::string url_file;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view key = args[i];
    bool ok = true;
    if (key == "--stand-in") {
      std::error_code ec;
      options.stand_in = std::filesystem::read_symlink("/proc/self/exe", ec);
      ok = !ec;
    } else if (i + 1 == args.size()) {
      ok = false;
    } else if (key == "--unit") {
      ok = number(args[++i], options.unit) && options.unit > 0;
    } else if (key == "--background-scale") {
      ok = number(args[++i], options.background_scale) && options.background_scale > 0;
    } else if (key == "--rate") {
      ok = number(args[++i], options.rate);
    } else if (key == "--url-file") {
      url_file = args[++i];
    } else {
      ok = false;
    }
    if (!ok) {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  ::signal(SIGPIPE, SIG_IGN);
  dh::test::DemoFeed feed(args[0], options);
  const std::string url = feed.base_url();
  if (!url_file.empty()) {
    if (auto w = dh::platform::replace_file(url_file, url + "\n"); !w) {
      std::fprintf(stderr, "%s\n", w.error().c_str());
      return 1;
    }
  }
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feed.stop();
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("demo-feed",
                  "DIR [--unit BYTES] [--background-scale N] [--rate BYTES_PER_SECOND] [--url-file F] [--stand-in]",
                  demo_feed);
