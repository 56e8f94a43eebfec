#pragma once
// A file server on 127.0.0.1 for transfer tests, with faults that can be switched on while it
// runs. Files are read from a folder on disk through a content provider (never whole into
// memory); byte ranges, including 416 for a range past the end, are answered here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace dh::test {

struct Served {
  std::string method;
  std::string name;                  // file name asked for
  std::optional<std::string> range;  // the Range header as sent
  std::optional<std::string> if_range;
  std::optional<std::string> authorization;  // the Authorization header as sent
  int status = 0;
  std::uint64_t body_bytes = 0;  // body bytes actually sent
  std::optional<std::uint64_t> first, last;  // the range answered (206), or the whole file (200)
};

struct Faults {
  std::atomic<bool> ignore_range{false};        // 200 with the whole body for a Range request
  std::atomic<bool> refuse_head{false};         // HEAD answered 405
  std::atomic<bool> head_zero_length{false};    // HEAD says Content-Length: 0
  std::atomic<bool> no_accept_ranges{false};    // Accept-Ranges: none
  std::atomic<bool> wrong_content_range{false}; // 206 whose Content-Range starts one byte late
  std::atomic<int> fail_next{0};                // the next N GETs answer 503
  std::atomic<int> drop_count{0};               // this many GET answers (-1: all) are cut ...
  std::atomic<std::uint64_t> drop_after{0};     // ... after this many body bytes
  std::atomic<int> short_count{0};              // this many 206 answers (-1: all) end cleanly ...
  std::atomic<std::uint64_t> short_bytes{0};    // ... after this many bytes, Content-Range claiming the whole range
  std::atomic<bool> short_whole{false};         // short_count counts whole (200) answers too, their length that short
  std::atomic<std::uint64_t> extra_bytes{0};    // 206 bodies run this many bytes past their Content-Range
  std::atomic<bool> range_to_end{false};        // 206 answers run to the file's end, whatever end was asked
  std::atomic<std::uint64_t> rate{0};           // bytes per second of each answer; 0: unlimited
  std::atomic<int> answer_delay_ms{0};          // every GET waits this long before its head is sent
  // Validators: an ETag (from the file's identity: a file replaced by another has a new one) and
  // a Last-Modified (from its time stamp), both also in HEAD answers; If-Range is honoured.
  std::atomic<bool> no_etag{false};
  std::atomic<bool> no_last_modified{false};
  std::atomic<bool> ignore_if_range{false};     // the range is served whatever If-Range says
  std::atomic<bool> unstable_etag{false};       // every answer names an ETag of its own
  // This many answers (-1: all) whose bytes include byte trickle_at (-1: none) send their first
  // trickle_after bytes at once and then one byte every trickle_ms ...
  std::atomic<int> trickle_count{0};
  std::atomic<std::int64_t> trickle_at{-1};
  std::atomic<int> trickle_ms{1000};
  std::atomic<std::uint64_t> trickle_after{0};
  // ... and with stall_all every GET answer sends its head and then nothing (for a minute).
  std::atomic<bool> stall_all{false};
  // While raised, every answer sends nothing more; lowered, they go on where they stood.
  std::atomic<bool> hold{false};
};

class FaultServer {
 public:
  // Serves the files of root as PREFIX/NAME (prefix empty or like "/WIN"); threads: the server's
  // worker count.
  explicit FaultServer(std::filesystem::path root, int threads = 32, std::string prefix = {});
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string url(std::string_view name) const;
  int port() const { return server_.port(); }

  Faults faults;

  std::vector<Served> served() const;
  std::uint64_t body_bytes() const { return body_bytes_.load(); }
  void clear_log();
  void stop() { server_.stop(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::size_t log(Served s);
  void log_update(std::size_t index, std::uint64_t add_bytes);

  std::filesystem::path root_;
  std::string prefix_;
  HttpServer server_;
  mutable std::mutex mutex_;
  std::vector<Served> served_;
  std::uint64_t generation_ = 0;  // bumped by clear_log so answers still running do not write into new entries
  std::atomic<std::uint64_t> body_bytes_{0};
  std::atomic<std::uint64_t> answers_{0};
};

// Writes a file of n pseudo-random bytes (one of many patterns) and returns its content's SHA-256.
std::string make_test_file(const std::filesystem::path& path, std::uint64_t n, std::uint32_t pattern = 1);
// Puts another file of the same name in place the way a server's files are replaced: a new file
// renamed over the old one (answers still running go on reading the old one), with a time stamp
// some seconds later. Returns its content's SHA-256.
std::string replace_test_file(const std::filesystem::path& path, std::uint64_t n, std::uint32_t pattern);

}  // namespace dh::test
