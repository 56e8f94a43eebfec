// testdrive fetch: one artifact transfer in a process of its own, so tests can kill it midway.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/transfer/fetch.hpp"
#include "testdrive.hpp"

namespace {

// Takes the whole text or nothing: from_chars stops at the first character it cannot use, so "12k"
// is refused although 12 was read. An empty text, a sign or a value beyond 64 bits is refused as
// well.
bool number(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Returns 2 for words it cannot use, 1 when the transfer fails and 0 when it succeeds. The size
// and the digest stay unset unless their options are given, and parameters not named keep the
// defaults of TransferParams.
int run(std::span<char*> args) {
  if (args.size() < 2) return 2;
  std::string url = args[0];
  std::string dest = args[1];
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha;
  dh::TransferParams params;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    std::string_view k = args[i];
    std::uint64_t v = 0;
    if (k == "--sha256") {
      sha = args[i + 1];
      continue;
    }
    if (k == "--wait") {
      params.wait_for_lock = std::string_view(args[i + 1]) != "no";
      continue;
    }
    // The options that take text have gone on to the next pair by now, so whatever is left must
    // carry a number; an unknown name is refused at the end of the chain.
    if (!number(args[i + 1], v)) return 2;
    if (k == "--size") size = v;
    else if (k == "--threshold") params.segment_threshold = v;
    else if (k == "--buffer") params.write_buffer = v;
    else if (k == "--record-ms") params.record_interval = std::chrono::milliseconds(v);
    else if (k == "--piece") params.piece_size = v;
    else if (k == "--sync-bytes") params.sync_bytes = v;
    else if (k == "--backoff-ms") params.transfer_backoff = params.range_backoff = std::chrono::milliseconds(v);
    else if (k == "--stall-ms") params.stall_timeout = std::chrono::milliseconds(v);
    else if (k == "--stall-bytes") params.stall_bytes = v;
    else if (k == "--slow-ms") params.slow_after = std::chrono::milliseconds(v);
    else if (k == "--slow-bytes") params.slow_bytes = v;
    else return 2;
  }
  dh::platform::HttpOptions options;
  options.user_agent = "testdrive";
  auto client = dh::platform::HttpClient::create(options);
  dh::DownloadProgress progress;
  // Notes go out as they come, so a test can see a wait begin.
  auto note = [](std::string_view level, const std::string& text) {
    // A string_view need not end in a null character, so its length is passed along as the
    // precision.
    std::printf("%.*s %s\n", static_cast<int>(level.size()), level.data(), text.c_str());
    // Standard output into a pipe is buffered in blocks; without the flush a test would see the
    // note late, or lose it when it kills this process.
    std::fflush(stdout);
  };
  auto r = dh::fetch_to_file(*client, url, dest, size, sha, progress, params, note);
  if (!r) {
    std::printf("%s\n", r.error().c_str());
    return 1;
  }
  std::printf("ok %llu\n", static_cast<unsigned long long>(progress.done.load()));
  return 0;
}

TESTDRIVE_COMMAND("fetch",
                  "URL DEST [--size N] [--sha256 HEX] [--threshold N] [--buffer N] [--record-ms N] [--piece N] "
                  "[--sync-bytes N] [--backoff-ms N] [--stall-ms N] [--stall-bytes N] [--slow-ms N] [--slow-bytes N] "
                  "[--wait yes|no]",
                  run);

}  // namespace
