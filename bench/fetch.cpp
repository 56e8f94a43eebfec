// bench/fetch URL DEST [--size N] [--sha256 HEX] [--piece N] [--sync-bytes N] [--ca PEM]
// Downloads URL into DEST/NAME (NAME: the last segment of the URL's path) with the installer's
// transfer, and prints on its last line "ok BYTES SECONDS MBps TAIL" or the error text. TAIL is the
// time, in seconds, from the moment the last byte was received to the end of the call (the
// flush, the rest of the digest and the renames).
// --ca trusts the authorities of that file instead of the system's (a test server's own).
// Safe to kill at any moment: a second run resumes from the partial file and its record.
#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "engine/transfer/fetch.hpp"
#include "platform/http.hpp"

namespace {

std::string url_name(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(rest.substr(slash + 1));
}

int usage() {
  std::fputs("usage: fetch URL DEST [--size N] [--sha256 HEX] [--piece N] [--sync-bytes N] [--ca PEM]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string url = argv[1];
  std::filesystem::path dir = argv[2];
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha;
  dh::TransferParams params;
  std::string ca;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string_view k = argv[i], v = argv[i + 1];
    if (k == "--sha256") {
      sha = std::string(v);
      continue;
    }
    if (k == "--ca") {
      ca = std::string(v);
      continue;
    }
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return usage();
    if (k == "--size") {
      size = n;
    } else if (k == "--piece") {
      params.piece_size = n;
    } else if (k == "--sync-bytes") {
      params.sync_bytes = n;
    } else {
      return usage();
    }
  }
  std::string name = url_name(url);
  if (name.empty() || name == "." || name == "..") {
    std::printf("no file name in %s\n", url.c_str());
    return 1;
  }

  dh::platform::HttpOptions options;
  options.user_agent = "OstravaneInstaller/1.0.0";
  options.ca_file = ca;
  auto client = dh::platform::HttpClient::create(options);
  dh::DownloadProgress progress;
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  // A watcher notes when the received bytes first reach the total (polled every millisecond).
  std::atomic<bool> ended{false};
  Clock::time_point first_byte{}, last_byte{};
  std::thread watch([&] {
    while (!ended.load()) {
      const auto total = progress.total.load(), done = progress.done.load();
      if (done > 0 && first_byte == Clock::time_point{}) first_byte = Clock::now();
      if (total > 0 && done >= total) {
        last_byte = Clock::now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = dh::fetch_to_file(*client, url, dir / name, size, sha, progress, params);
  const auto t1 = Clock::now();
  ended.store(true);
  watch.join();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  double tail = last_byte == Clock::time_point{} ? 0.0 : std::chrono::duration<double>(t1 - last_byte).count();

  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr, "peak resident memory: %ld KiB\n", ru.ru_maxrss);
  auto since = [&](Clock::time_point t) { return t == Clock::time_point{} ? 0.0 : std::chrono::duration<double>(t - t0).count(); };
  std::fprintf(stderr, "first byte after %.3f s, last byte after %.3f s\n", since(first_byte), since(last_byte));
  if (!r) {
    std::printf("%s\n", r.error().c_str());
    return 1;
  }
  std::uint64_t bytes = progress.total.load();
  std::printf("ok %llu %.3f %.1f %.3f\n", static_cast<unsigned long long>(bytes), secs,
              secs > 0 ? bytes / 1e6 / secs : 0.0, tail);
  return 0;
}
