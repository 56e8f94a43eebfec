// What the cache files promise across a crash, checked on the transfer's own system calls: a
// transfer runs in a process of its own under strace, and the trace, read in its order, shows
// that every resume record claims only bytes that a finished flush of the partial file covered,
// and that the checksum marker is created only once the whole file was flushed. And strace kills
// the transfer at every step of its finish: no moment leaves a marker beside other data.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fetch.hpp"
#include "engine/segmented.hpp"
#include "platform/files.hpp"
#include "support/fault_server.hpp"
#include "support/scratch.hpp"

using namespace dh;
namespace fs = std::filesystem;

namespace {

// One system call of the trace: the positions of its entry and of its return among all entries
// and returns, in the order strace saw them (a call printed on one line had no other traced
// event in between).
struct Call {
  std::string name;
  std::string args;
  long ret = -1;
  std::size_t entered = 0, returned = 0;
};

long parse_long(std::string_view s) {
  long v = -1;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Where the closing parenthesis of a finished call stands: strace ends the line with ")",
// padding, "= " and the return value.
std::size_t args_end(std::string_view line) {
  auto eq = line.rfind(" = ");
  if (eq == std::string_view::npos) return std::string_view::npos;
  auto close = line.find_last_not_of(' ', eq);
  return close != std::string_view::npos && line[close] == ')' ? close : std::string_view::npos;
}

long return_value(std::string_view line) {
  auto eq = line.rfind(" = ");
  return eq == std::string_view::npos ? -1 : parse_long(line.substr(eq + 3));
}

std::vector<Call> read_trace(const std::string& text) {
  std::vector<Call> calls;
  std::map<std::string, std::size_t> unfinished;  // by thread id
  std::size_t event = 0;
  std::istringstream in(text);
  std::string line;
  constexpr std::string_view cut = " <unfinished ...>";
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string tid = line.substr(0, sp);
    std::string_view rest = std::string_view(line).substr(sp);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (rest.starts_with("<... ")) {
      auto it = unfinished.find(tid);
      if (it == unfinished.end()) continue;
      calls[it->second].returned = event++;
      calls[it->second].ret = return_value(rest);
      unfinished.erase(it);
      continue;
    }
    auto paren = rest.find('(');
    if (paren == std::string_view::npos) continue;
    Call c;
    c.name = std::string(rest.substr(0, paren));
    if (rest.ends_with(cut)) {
      c.args = std::string(rest.substr(paren + 1, rest.size() - cut.size() - paren - 1));
      c.entered = event++;
      unfinished[tid] = calls.size();
    } else {
      auto end = args_end(rest);
      if (end == std::string_view::npos || end < paren) continue;
      c.args = std::string(rest.substr(paren + 1, end - paren - 1));
      c.ret = return_value(rest);
      c.entered = c.returned = event++;
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

// The first quoted argument, strace's escapes of quote and backslash undone (enough for paths
// and for the record's JSON text).
std::string quoted(const std::string& args) {
  auto a = args.find('"');
  std::string out;
  for (std::size_t i = a + 1; a != std::string::npos && i < args.size(); ++i) {
    if (args[i] == '\\' && i + 1 < args.size()) {
      out += args[++i];
    } else if (args[i] == '"') {
      break;
    } else {
      out += args[i];
    }
  }
  return out;
}

// The n-th argument counted from the end (0: the last), for the numeric tail of a call.
long arg_from_end(const std::string& args, int n) {
  std::size_t end = args.size();
  for (int i = 0; i < n; ++i) end = args.rfind(", ", end - 1);
  auto start = args.rfind(", ", end - 1);
  return parse_long(std::string_view(args).substr(start + 2, end - start - 2));
}

struct Findings {
  int records = 0;  // resume records checked
  int markers = 0;  // checksum markers checked
  int flushes = 0;  // flushes of the partial file that returned
};

// Replays the trace: bytes written (pwrite64, or write to an appended partial file) become
// durable only through a flush of the partial file that entered after they were written and
// returned; each record written and each marker created is checked against that.
Findings check_trace(const std::vector<Call>& calls, std::uint64_t size) {
  struct Event {
    std::size_t at;
    bool entry;
    const Call* call;
  };
  std::vector<Event> events;
  for (const Call& c : calls) {
    events.push_back({c.entered, true, &c});
    if (c.returned != c.entered) events.push_back({c.returned, false, &c});
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

  Findings f;
  std::vector<char> written(size, 0), durable(size, 0);
  std::map<long, std::vector<char>> flushing;  // by the call's position: what it covers
  std::map<long, std::string> fd_path;
  std::map<long, std::uint64_t> append_at;  // a partial file written at its end
  bool renamed = false;                      // the partial file took the destination's place
  auto is_part = [&](long fd) {
    auto it = fd_path.find(fd);
    return it != fd_path.end() && it->second.ends_with(".part");
  };
  auto mark = [&](std::uint64_t from, long n) {
    for (long i = 0; i < n && from + i < size; ++i) written[from + i] = 1;
  };
  for (const Event& e : events) {
    const Call& c = *e.call;
    const bool ret = !e.entry || c.returned == c.entered;  // this event is (also) the return
    const long fd = parse_long(c.args);
    if (c.name == "openat" && ret && c.ret >= 0) {
      fd_path[c.ret] = quoted(c.args);
      append_at[c.ret] = c.args.find("O_TRUNC") != std::string::npos ? 0 : size;  // only fresh streams are followed
    }
    // A partial file emptied once it is known to be the installer's own: a fresh stream.
    if (c.name == "ftruncate" && ret && c.ret == 0 && is_part(fd) && arg_from_end(c.args, 0) == 0) append_at[fd] = 0;
    if (c.name.starts_with("rename") && ret && c.ret == 0 && quoted(c.args).ends_with(".part")) renamed = true;
    if (c.name == "openat" && e.entry && quoted(c.args).ends_with(".ok")) {
      ++f.markers;
      EXPECT_TRUE(renamed) << "marker created before the file took its place";
      for (std::uint64_t i = 0; i < size; ++i) {
        EXPECT_TRUE(written[i]) << "marker created before byte " << i << " was written";
        if (!durable[i]) {
          ADD_FAILURE() << "marker created before byte " << i << " was flushed";
          break;
        }
      }
    }
    // The number is free from the moment close is entered: another thread's openat may return it
    // before this close returns.
    if (c.name == "close" && e.entry) fd_path.erase(fd);
    if (c.name == "pwrite64" && ret && c.ret > 0 && is_part(fd))
      mark(static_cast<std::uint64_t>(arg_from_end(c.args, 0)), c.ret);
    if (c.name == "write" && ret && c.ret > 0 && is_part(fd)) {
      mark(append_at[fd], c.ret);
      append_at[fd] += static_cast<std::uint64_t>(c.ret);
    }
    if (c.name == "fdatasync" && is_part(fd)) {
      if (e.entry) flushing[static_cast<long>(c.entered)] = written;
      if (ret && c.ret == 0) {
        const std::vector<char>& covered = flushing[static_cast<long>(c.entered)];
        for (std::uint64_t i = 0; i < size; ++i) durable[i] |= covered[i];
        ++f.flushes;
      }
    }
    if (c.name == "write" && e.entry && c.args.find("\"{\\\"url\\\"") != std::string::npos) {
      auto st = parse_segstate(quoted(c.args));
      EXPECT_TRUE(st) << c.args;
      if (!st) continue;
      ++f.records;
      for (const Segment& s : st->segs)
        for (std::uint64_t i = s.start; i < s.start + s.done && i < size; ++i)
          if (!durable[i]) {
            ADD_FAILURE() << "record claims byte " << i << " before it was flushed: " << segstate_text(*st);
            return f;
          }
    }
  }
  return f;
}

class Durability : public ::testing::Test {
 protected:
  Durability() {
    fs::create_directories(box / "srv");
    fs::create_directories(box / "out");
    server = std::make_unique<test::FaultServer>(box / "srv");
  }

  // Runs one transfer under strace; returns the trace's text, or nothing when strace cannot
  // trace here.
  std::optional<std::string> traced_fetch(const std::string& name, std::uint64_t size, const std::string& sha,
                                          const std::vector<std::string>& extra) {
    const fs::path log = box / (name + ".trace");
    std::vector<std::string> args{"strace", "-f", "-qq", "-s", "1000000", "-e", "signal=none",
                                  "-e", "trace=openat,close,pwrite64,write,fdatasync,rename,renameat,renameat2,ftruncate", "-o", log.string()};
    auto status = run_fetch(args, name, size, sha, extra);
    auto text = platform::read_file(log);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !text || text->empty()) return std::nullopt;
    return std::move(*text);
  }

  // Runs the test driver's transfer of `name` after the given command words (strace and its
  // options, or nothing); returns the wait status.
  int run_fetch(std::vector<std::string> args, const std::string& name, std::uint64_t size, const std::string& sha,
                const std::vector<std::string>& extra) {
    const std::vector<std::string> fetch{DH_TESTDRIVE, "fetch", server->url(name), (box / "out" / name).string(),
                                         "--size", std::to_string(size), "--sha256", sha};
    args.insert(args.end(), fetch.begin(), fetch.end());
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = ::fork();
    if (pid == 0) {
      // The leak checker refuses to run under a tracer.
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  test::ProxyEnvCleared no_proxy;
  test::ScratchDir box;  // outlives the server, which serves from it
  std::unique_ptr<test::FaultServer> server;
};

}  // namespace

TEST_F(Durability, RecordsClaimOnlyFlushedBytesAndTheMarkerFollowsTheFlush) {
  if (std::system("strace -f -qq -e trace=none true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::uint64_t size = 1'000'000;
  struct Case {
    const char* name;
    bool ranged;
  } cases[] = {{"pieces.bin", true}, {"stream.bin", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sha = test::make_test_file(box / "srv" / c.name, size);
    server->faults.no_accept_ranges = !c.ranged;
    // Paced, and a few answers cut midway, so that records are written while pieces are
    // missing here and there.
    server->faults.rate = c.ranged ? 100'000 : 800'000;
    server->faults.drop_count = c.ranged ? 4 : 0;
    server->faults.drop_after = 9'000;
    auto trace = traced_fetch(c.name, size, sha,
                              {"--threshold", "65536", "--buffer", "16384", "--piece", "16000", "--record-ms", "30",
                               "--sync-bytes", "100000", "--backoff-ms", "1"});
    ASSERT_TRUE(trace) << "the traced transfer failed";
    ASSERT_EQ(platform::read_file(box / "out" / c.name).value_or(""),
              platform::read_file(box / "srv" / c.name).value_or("-"));
    Findings f = check_trace(read_trace(*trace), size);
    EXPECT_EQ(f.markers, 1);
    EXPECT_GE(f.flushes, 1);
    if (c.ranged) {
      EXPECT_GE(f.records, 3);  // the fresh one, some during the transfer, the last
    }
  }
}

namespace {

bool touches(const Call& c, const std::string& path) {
  return c.args.find('"' + path + '"') != std::string::npos || c.args.find('<' + path + '>') != std::string::npos;
}

// The calls of the finish that change the cache files: from the last flush of the partial file
// on, every removal, rename, creation and write of the destination, its marker and its record.
struct Step {
  std::string tid, name, path;
  int nth = 0;  // of the calls of this name on this path by this thread
};

std::vector<Step> finish_steps(const std::string& trace, const fs::path& dest) {
  const std::string d = dest.string(), ok = d + ".ok", rec = d + ".part.json", part = d + ".part";
  struct Line {
    std::string tid;
    Call call;
  };
  std::vector<Line> lines;
  std::istringstream in(trace);
  std::string text;
  while (std::getline(in, text)) {
    auto calls = read_trace(text);
    if (calls.size() == 1) lines.push_back({text.substr(0, text.find(' ')), calls[0]});
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].call.name == "fdatasync" && touches(lines[i].call, part)) from = i + 1;
  std::map<std::string, int> seen;  // by thread, call name and path
  std::vector<Step> steps;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Call& c = lines[i].call;
    // strace's path filter looks at a call's first path: the call is counted under that one.
    std::string first;
    std::size_t first_at = std::string::npos;
    for (const std::string& path : {d, ok, rec, part}) {
      for (const std::string& form : {'"' + path + '"', '<' + path + '>'}) {
        auto at = c.args.find(form);
        if (at != std::string::npos && at < first_at) {
          first_at = at;
          first = path;
        }
      }
    }
    if (first.empty()) continue;
    const int nth = ++seen[lines[i].tid + " " + c.name + " " + first];
    const bool finish_file = touches(c, d) || touches(c, ok) || touches(c, rec);
    // A call that only looks at a file (a stat) changes nothing, and neither does an open without O_CREAT.
    const bool changes = c.name.find("stat") == std::string::npos &&
                         (c.name != "openat" || c.args.find("O_CREAT") != std::string::npos);
    if (i >= from && finish_file && changes) steps.push_back({lines[i].tid, c.name, first, nth});
  }
  return steps;
}

}  // namespace

// The destination holds an earlier version with its marker; the server now has another of the
// same length. The transfer of the new one is killed at each step of its finish in turn: after
// every kill the destination counts as present only with the content its marker names, and the
// next run completes it.
TEST_F(Durability, NoKillDuringTheFinishLeavesAMarkerBesideOtherData) {
  if (std::system("strace -f -qq -e trace=none true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::uint64_t size = 1'000'000;
  const std::vector<std::string> fast{"--threshold", "65536", "--buffer", "16384", "--piece", "16000",
                                      "--record-ms", "30", "--backoff-ms", "1"};
  for (bool ranged : {true, false}) {
    SCOPED_TRACE(ranged ? "ranges" : "stream");
    const std::string name = ranged ? "v-ranges.bin" : "v-stream.bin";
    const fs::path dest = box / "out" / name;
    server->faults.no_accept_ranges = !ranged;
    const std::string old_sha = test::make_test_file(box / "srv" / name, size, 1);
    ASSERT_EQ(WEXITSTATUS(run_fetch({}, name, size, old_sha, fast)), 0);
    const std::string old_content = platform::read_file(dest).value_or("");
    const std::string new_sha = test::replace_test_file(box / "srv" / name, size, 2);
    const std::string new_content = platform::read_file(box / "srv" / name).value_or("-");
    auto reset = [&] {
      for (const char* suffix : {".part", ".part.json", ".part.json.tmp"}) fs::remove(dest.string() + suffix);
      ASSERT_TRUE(platform::write_file(dest, old_content));
      ASSERT_TRUE(platform::write_file(ok_marker_path(dest), old_sha));
    };

    const fs::path log = box / (name + ".trace");
    const std::string d = dest.string();
    reset();
    ASSERT_EQ(WEXITSTATUS(run_fetch({"strace", "-f", "-qq", "-y", "-s", "4096", "-e", "signal=none", "-P", d, "-P", d + ".ok", "-P",
                                      d + ".part", "-P", d + ".part.json", "-o", log.string()},
                                     name, size, new_sha, fast)),
              0);
    const std::vector<Step> steps = finish_steps(platform::read_file(log).value_or(""), dest);
    ASSERT_GE(steps.size(), 3u);  // the marker, the record and the file at least
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name + " #" + std::to_string(step.nth) + " " + step.path);
      reset();
      const int status = run_fetch({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + step.name, "-e",
                                    "inject=" + step.name + ":signal=KILL:when=" + std::to_string(step.nth), "-P",
                                    step.path},
                                   name, size, new_sha, fast);
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the transfer was not stopped at that step";
      const std::string now = platform::read_file(dest).value_or("<none>");
      if (artifact_present(dest, size, new_sha)) {
        EXPECT_TRUE(now == new_content) << "the new marker vouches for other data";
      }
      if (artifact_present(dest, size, old_sha)) {
        EXPECT_TRUE(now == old_content) << "the old marker vouches for other data";
      }
      // Every step of the finish comes after the whole file was flushed: nothing is fetched again.
      server->clear_log();
      ASSERT_EQ(WEXITSTATUS(run_fetch({}, name, size, new_sha, fast)), 0);
      EXPECT_EQ(server->body_bytes(), 0u) << "the file was fetched again";
      EXPECT_TRUE(platform::read_file(dest).value_or("") == new_content);
      EXPECT_EQ(platform::read_file(ok_marker_path(dest)).value_or(""), new_sha);
    }
  }
}
