// Transfers against a real server on 127.0.0.1 with switchable faults, into real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "engine/transfer/fetch.hpp"
#include "engine/transfer/full_disk.hpp"
#include "engine/transfer/segmented.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "support/fault_server.hpp"
#include "support/test_ca.hpp"
#include "support/unprivileged.hpp"

using namespace dh;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FaultServer;

namespace {

std::string slurp(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

class Transfer : public ::testing::Test {
 protected:
  Transfer() {
    std::random_device rd;
    box = fs::temp_directory_path() / ("dh-transfer-" + std::to_string(rd()));
    fs::create_directories(box / "srv");
    fs::create_directories(box / "out");
    server = std::make_unique<FaultServer>(box / "srv");
    platform::HttpOptions o;
    o.user_agent = "test";
    o.read_timeout = 5s;
    client = platform::HttpClient::create(o);
    params.segment_threshold = 64 * 1024;
    params.write_buffer = 16 * 1024;
    params.hash_buffer = 64 * 1024;
    params.head_timeout = 2s;
    params.transfer_backoff = 1ms;
    params.range_backoff = 1ms;
    params.record_interval = 50ms;
  }
  ~Transfer() override {
    client.reset();
    server.reset();
    fs::remove_all(box);
  }

  // A served file of n bytes; returns its digest.
  std::string serve(const std::string& name, std::uint64_t n, std::uint32_t pattern = 7) {
    return test::make_test_file(box / "srv" / name, n, pattern);
  }
  std::string source(const std::string& name) { return slurp(box / "srv" / name); }
  fs::path dest(const std::string& name) { return box / "out" / name; }

  Result<fs::path> fetch(const std::string& name, std::optional<std::uint64_t> size, std::optional<std::string> sha) {
    return fetch_to_file(*client, server->url(name), dest(name), size, sha, progress, params);
  }

  std::vector<test::Served> gets() {
    std::vector<test::Served> out;
    for (auto& s : server->served())
      if (s.method == "GET") out.push_back(s);
    return out;
  }

  // Bytes the GETs asked for, counted from their Range headers (the whole file without one).
  std::uint64_t asked_bytes(std::uint64_t total) {
    std::uint64_t sum = 0;
    for (auto& s : gets()) {
      if (!s.range) {
        sum += total;
        continue;
      }
      std::string r = s.range->substr(6);
      auto dash = r.find('-');
      std::uint64_t a = std::stoull(r.substr(0, dash));
      std::uint64_t b = dash + 1 < r.size() ? std::stoull(r.substr(dash + 1)) : total - 1;
      sum += b - a + 1;
    }
    return sum;
  }

  test::ProxyEnvCleared no_proxy;
  fs::path box;
  std::unique_ptr<FaultServer> server;
  std::shared_ptr<platform::HttpClient> client;
  TransferParams params;
  DownloadProgress progress;
};

// The address with a user and a password in it ("http://user:secret@127.0.0.1:PORT/...").
std::string with_password(const std::string& url) { return "http://user:secret@" + url.substr(std::string("http://").size()); }
// What a request for it carries: the user and the password, in Basic authentication.
const std::string basic_user_secret = "Basic dXNlcjpzZWNyZXQ=";

void expect_no_cache_files(const fs::path& d) {
  EXPECT_FALSE(fs::exists(part_path(d)));
  EXPECT_FALSE(fs::exists(record_path(d)));
}

// The test driver's transfer in a process of its own, its standard output into `out` (or
// nowhere).
pid_t spawn_fetch(std::vector<std::string> args, const std::optional<fs::path>& out = std::nullopt) {
  args.insert(args.begin(), {DH_TESTDRIVE, "fetch"});
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = out ? ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(DH_TESTDRIVE, argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit code, or -1 when the process did not exit by itself.
int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(Transfer, SingleStreamAndSegmentedArriveWholeAndVerified) {
  struct Case {
    std::uint64_t size;
    bool ranged;
  } cases[] = {{40'000, false}, {64 * 1024 - 1, false}, {64 * 1024, true}, {300 * 1024 + 123, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    server->clear_log();
    const std::string name = "f" + std::to_string(c.size) + ".bin";
    std::string sha = serve(name, c.size);
    DownloadProgress fresh;
    auto r = fetch_to_file(*client, server->url(name), dest(name), c.size, sha, fresh, params);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, dest(name));
    EXPECT_EQ(slurp(dest(name)), source(name));
    EXPECT_EQ(slurp(ok_marker_path(dest(name))), sha);
    expect_no_cache_files(dest(name));
    EXPECT_EQ(fresh.done.load(), c.size);
    EXPECT_EQ(fresh.total.load(), c.size);
    EXPECT_EQ(fresh.verified.load(), c.size);
    auto g = gets();
    if (c.ranged) {
      EXPECT_GE(g.size(), 2u);
      for (auto& s : g) EXPECT_EQ(s.status, 206);
    } else {
      ASSERT_EQ(g.size(), 1u);
      EXPECT_FALSE(g[0].range);
      EXPECT_EQ(g[0].status, 200);
    }
  }
}

TEST_F(Transfer, VerifiedCacheSendsNoRequest) {
  std::string sha = serve("a.bin", 5000);
  ASSERT_TRUE(fetch("a.bin", 5000, sha));
  for (std::string marker : {sha, platform::sha256_hex("x"), std::string()}) {
    // Upper case and a line end still match; another digest does not.
    std::string upper = marker;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(write_text_file(ok_marker_path(dest("a.bin")), upper + "\n"));
    server->clear_log();
    DownloadProgress p;
    auto r = fetch_to_file(*client, server->url("a.bin"), dest("a.bin"), 5000, sha, p, params);
    ASSERT_TRUE(r) << r.error();
    if (marker != platform::sha256_hex("x")) {
      // An empty marker (a run killed while writing it) has the file hashed again, not fetched.
      EXPECT_TRUE(server->served().empty());
      EXPECT_EQ(p.done.load(), 5000u);
      EXPECT_EQ(p.total.load(), 5000u);
      EXPECT_EQ(p.verified.load(), 5000u);
      EXPECT_EQ(slurp(ok_marker_path(dest("a.bin"))), marker.empty() ? sha : upper + "\n");
    } else {
      EXPECT_FALSE(server->served().empty());
    }
  }
  // Without a digest, the right length is enough.
  server->clear_log();
  EXPECT_TRUE(fetch("a.bin", 5000, std::nullopt));
  EXPECT_TRUE(server->served().empty());
}

// A partial file that no record vouches for (a run of an earlier version, or a server that
// names no version): resumed where the digest at the end will catch a mix, else started over.
TEST_F(Transfer, SingleStreamResumesFromPartialFile) {
  const std::string sha = serve("r.bin", 50'000);
  const std::string src = source("r.bin");
  ASSERT_TRUE(platform::write_file(part_path(dest("r.bin")), src.substr(0, 12'345)));
  auto r = fetch("r.bin", 50'000, sha);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("r.bin")), src);
  auto g = gets();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].range, "bytes=12345-");
  EXPECT_EQ(g[0].status, 206);
  EXPECT_EQ(slurp(ok_marker_path(dest("r.bin"))), sha);

  // Without a digest nothing would tell a partial file of another version: it starts over.
  server->clear_log();
  fs::copy_file(box / "srv" / "r.bin", box / "srv" / "r1.bin");
  ASSERT_TRUE(platform::write_file(part_path(dest("r1.bin")), std::string(12'345, 'x')));
  ASSERT_TRUE(fetch("r1.bin", 50'000, std::nullopt));
  EXPECT_EQ(slurp(dest("r1.bin")), src);
  ASSERT_EQ(gets().size(), 1u);
  EXPECT_FALSE(gets()[0].range);
  EXPECT_EQ(progress.verified.load(), 50'000u);  // no digest: verified is the length
  EXPECT_FALSE(fs::exists(ok_marker_path(dest("r1.bin"))));

  // A server that ignores the Range header starts the file again at zero.
  server->faults.ignore_range = true;
  server->clear_log();
  ASSERT_TRUE(platform::write_file(part_path(dest("r2.bin")), src.substr(0, 999)));
  fs::copy_file(box / "srv" / "r.bin", box / "srv" / "r2.bin");
  ASSERT_TRUE(fetch("r2.bin", 50'000, sha));
  EXPECT_EQ(slurp(dest("r2.bin")), src);

  // A complete partial file: the server answers 416 and the size check decides.
  server->faults.ignore_range = false;
  ASSERT_TRUE(platform::write_file(part_path(dest("r3.bin")), src));
  fs::copy_file(box / "srv" / "r.bin", box / "srv" / "r3.bin");
  server->clear_log();
  ASSERT_TRUE(fetch("r3.bin", 50'000, sha));
  EXPECT_EQ(slurp(dest("r3.bin")), src);
  ASSERT_EQ(gets().size(), 1u);
  EXPECT_EQ(gets()[0].status, 416);
}

TEST_F(Transfer, SizeMismatchLongerPartialIsDroppedShorterResumes) {
  serve("s.bin", 30'000);
  const std::string src = source("s.bin");
  server->faults.refuse_head = true;  // only the manifest's size is known
  // Manifest says more than the server has: the file arrives whole but short of the size.
  auto r = fetch("s.bin", 40'000, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "size mismatch: got 30000 bytes, expected 40000");
  EXPECT_EQ(platform::file_length(part_path(dest("s.bin"))).value_or(0), 30'000u);  // kept: a shorter one resumes
  // Manifest says less: the longer partial file cannot become right and is removed.
  r = fetch("s.bin", 20'000, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "size mismatch: got 30000 bytes, expected 20000");
  EXPECT_FALSE(fs::exists(part_path(dest("s.bin"))));
  // A partial file longer than the served file (a 416 that names a smaller length) starts over.
  ASSERT_TRUE(platform::write_file(part_path(dest("s.bin")), src + "garbage"));
  r = fetch("s.bin", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("s.bin")), src);
}

// A finished partial file that cannot be opened as this user's own (replaced by a link, given a
// second name, handed to another user after the transfer) is not taken for an empty one: the
// error names it and says why it was not opened.
TEST_F(Transfer, AFinishedPartialThatCannotBeOpenedSaysWhy) {
  const std::pair<const char*, const char*> cases[] = {{"link.bin", "a symbolic link, not opened"},
                                                       {"second-name.bin", "a file with another name elsewhere, not used"},
                                                       {"theirs.bin", "a file of another user, not used"}};
  for (auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    serve(name, 40'000);
    DownloadProgress p;
    auto at = cache_place(dest(name));
    ASSERT_TRUE(at) << at.error();
    ArtifactTransfer t(*client, std::move(*at), 40'000, std::nullopt, p, params);
    ASSERT_TRUE(t.check_names());
    ASSERT_FALSE(*t.finished());
    t.probe(server->url(name));
    ASSERT_TRUE(t.transfer());
    const fs::path part = part_path(dest(name));
    const fs::path aside = box / (std::string(name) + ".aside");
    if (std::string_view(name) == "link.bin") {
      fs::rename(part, aside);
      fs::create_symlink(aside, part);
    } else if (std::string_view(name) == "second-name.bin") {
      fs::create_hard_link(part, aside);
    } else {
      ASSERT_EQ(::chown(part.c_str(), test::unprivileged_uid, test::unprivileged_uid), 0);
    }
    auto v = t.verify();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "open " + part.string() + ": " + why);
  }
}

namespace {

// A small volume of its own (tmpfs), mounted for as long as the object lives; `mounted` is
// false where nothing can be mounted (no root, a container without the right).
class SmallVolume {
 public:
  SmallVolume(const fs::path& at, std::uint64_t bytes) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool resize(std::uint64_t bytes) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                   ("size=" + std::to_string(bytes)).c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The space this user's ".part" files take up in the folder.
std::uint64_t own_partials_space(const fs::path& folder) {
  std::uint64_t sum = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    struct stat st {};
    if (e.path().extension() == ".part" && ::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid())
      sum += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return sum;
}

}  // namespace

TEST(SpaceText, SaysAnAmountInTheUnitItIsBestReadIn) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},          {1, "1 byte"},          {999, "999 bytes"},       {1'000, "1 kB"},
      {204'800, "205 kB"},     {999'499, "999 kB"},    {999'500, "1 MB"},       {313'459'712, "313 MB"},
      {999'500'000, "1.0 GB"}, {2'400'000'000, "2.4 GB"}, {4'800'000'000'000, "4800.0 GB"}};
  for (auto& [bytes, text] : cases) EXPECT_EQ(space_text(bytes), text) << bytes;
}

// On a volume too small for the file, a write or the preallocation that fails for lack of space
// ends the download at once, without retries; the error says how much space the installer's
// partial downloads hold and where. A partial file a later run can go on from stays (and does go
// on once there is room); one it cannot (its server ignores ranges, nothing names its version and
// no digest would tell, a preallocation that wrote nothing) goes with its record. Another user's
// partial file is neither counted nor touched.
TEST_F(Transfer, AFullVolumeEndsTheDownloadAtOnceAndSaysWhatThePartialsHold) {
  const fs::path full = box / "full";
  SmallVolume volume(full, 512 * 1024);
  if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Case {
    const char* name;
    bool ranged;      // big enough for ranges, which the server serves: the preallocation is refused
    bool ranges;      // the server serves ranges (and says so)
    bool validators;  // its answers name the file's version
    bool digest;
    bool kept;
  } cases[] = {
      {"stream.bin", false, true, true, false, true},
      {"no-ranges.bin", false, false, true, true, false},
      {"no-version.bin", false, true, false, false, false},
      {"no-version-digest.bin", false, true, false, true, true},
      {"ranged.bin", true, true, true, true, false},
  };
  // Left by an earlier run: one of this user's partial downloads, and another user's.
  ASSERT_TRUE(platform::write_file(full / "old.bin.part", std::string(100'000, 'o')));
  ASSERT_TRUE(platform::write_file(full / "theirs.bin.part", std::string(30'000, 't')));
  ASSERT_EQ(::chown((full / "theirs.bin.part").c_str(), test::unprivileged_uid, test::unprivileged_uid), 0);
  const std::uint64_t size = 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sha = serve(c.name, size);
    server->faults.no_accept_ranges = !c.ranges;
    server->faults.ignore_range = !c.ranges;
    server->faults.no_etag = !c.validators;
    server->faults.no_last_modified = !c.validators;
    params.segment_threshold = c.ranged ? 64 * 1024 : 100'000'000;
    server->clear_log();
    const fs::path d = full / c.name;
    DownloadProgress p;
    auto r = fetch_to_file(*client, server->url(c.name), d, size, c.digest ? std::optional(sha) : std::nullopt, p,
                           params);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::no_space));
    const std::string cause = c.ranged ? "preallocate " + part_path(d).string() + ": No space left on device (os error 28)"
                                       : "write: No space left on device (os error 28)";
    const std::uint64_t held = own_partials_space(full);
    EXPECT_EQ(r.error(), cause + "; the installer's partial downloads hold " + space_text(held) + " in " + full.string());
    // No retries: one answer at most (none where the preallocation came first).
    EXPECT_EQ(gets().size(), c.ranged ? 0u : 1u);
    EXPECT_EQ(fs::exists(part_path(d)), c.kept);
    if (!c.kept) EXPECT_FALSE(fs::exists(record_path(d)));
    EXPECT_EQ(fs::exists(record_path(d)), c.kept && c.validators);
    EXPECT_EQ(fs::file_size(full / "old.bin.part"), 100'000u);
    EXPECT_EQ(fs::file_size(full / "theirs.bin.part"), 30'000u);
    if (!c.kept) continue;
    // With room again, a later run goes on from what the partial file holds.
    const std::uint64_t had = fs::file_size(part_path(d));
    EXPECT_GT(had, 0u);
    ASSERT_TRUE(volume.resize(4 << 20));
    server->clear_log();
    DownloadProgress again;
    auto second = fetch_to_file(*client, server->url(c.name), d, size, c.digest ? std::optional(sha) : std::nullopt,
                                again, params);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(slurp(d) == source(c.name)) << "the file is not the server's";
    EXPECT_EQ(asked_bytes(size), size - had);
    fs::remove(d);
    fs::remove(ok_marker_path(d));
    ASSERT_TRUE(volume.resize(512 * 1024));
  }
  // With nothing of this user's left to hold the space, the text says so.
  fs::remove(full / "old.bin.part");
  server->faults.no_accept_ranges = server->faults.ignore_range = true;
  params.segment_threshold = 100'000'000;
  DownloadProgress p;
  auto r = fetch_to_file(*client, server->url("no-ranges.bin"), full / "no-ranges.bin", size, std::nullopt, p, params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write: No space left on device (os error 28); the installer holds no partial downloads in " +
                           full.string());
  EXPECT_FALSE(fs::exists(part_path(full / "no-ranges.bin")));
  server->faults.no_accept_ranges = server->faults.ignore_range = false;
  server->faults.no_etag = server->faults.no_last_modified = false;

  // A ranged download resumed into a partial file whose blocks were never reserved (a volume
  // that could not): the first write refused ends every connection, and no range is asked again.
  const std::string name = "sparse.bin";
  const std::string sha = serve(name, size);
  const fs::path d = full / name;
  params.segment_threshold = 64 * 1024;
  std::vector<Segment> segs = plan_segments(size, params.segment_threshold, params.max_segments);
  segs[0].done = 100'000;
  ASSERT_TRUE(platform::write_file(part_path(d), source(name).substr(0, 100'000)));
  fs::resize_file(part_path(d), size);
  ASSERT_TRUE(platform::write_file(record_path(d), segstate_text(SegState{server->url(name), size, segs, {}})));
  server->clear_log();
  r = fetch_to_file(*client, server->url(name), d, size, sha, p, params);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::no_space));
  EXPECT_EQ(r.error(), "write: No space left on device (os error 28); the installer's partial downloads hold " +
                           space_text(own_partials_space(full)) + " in " + full.string());
  std::set<std::string> asked;
  for (auto& g : gets()) EXPECT_TRUE(asked.insert(g.range.value_or("")).second) << "asked again: " << *g.range;
  EXPECT_LE(asked.size(), params.max_segments);
  EXPECT_TRUE(fs::exists(part_path(d)));  // its record claims what it holds: a later run goes on
}

TEST_F(Transfer, HeadLengthZeroMeansUnknown) {
  serve("z.bin", 20'000);
  server->faults.head_zero_length = true;
  auto r = fetch("z.bin", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("z.bin")), source("z.bin"));
  EXPECT_EQ(progress.total.load(), 20'000u);  // taken from the GET answer
}

TEST_F(Transfer, HeadRefusedFallsBackToOneStream) {
  std::string sha = serve("h.bin", 200'000);
  server->faults.refuse_head = true;
  ASSERT_TRUE(fetch("h.bin", 200'000, sha));
  auto g = gets();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_FALSE(g[0].range);
}

TEST_F(Transfer, ServerErrorsAreRetriedThenReported) {
  std::string sha = serve("e.bin", 10'000);
  server->faults.fail_next = 3;
  ASSERT_TRUE(fetch("e.bin", 10'000, sha));
  EXPECT_EQ(gets().size(), 4u);

  serve("e2.bin", 10'000);
  server->faults.fail_next = -1;
  server->clear_log();
  auto r = fetch("e2.bin", 10'000, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GET " + server->url("e2.bin") + ": HTTP 503");
  EXPECT_EQ(gets().size(), 6u);  // the first attempt and five retries

  // The failure names the address without its password; the requests carry it.
  server->clear_log();
  auto hidden = fetch_to_file(*client, with_password(server->url("e2.bin")), dest("e2.bin"), 10'000, std::nullopt,
                              progress, params);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "GET http://user:***@" + server->url("e2.bin").substr(7) + ": HTTP 503");
  ASSERT_EQ(gets().size(), 6u);
  for (const auto& g : gets()) EXPECT_EQ(g.authorization, basic_user_secret);
}

TEST_F(Transfer, RetryPausesGrowAndEndEarlyOnCancel) {
  serve("p.bin", 1000);
  server->faults.fail_next = -1;
  params.transfer_backoff = 5ms;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(fetch("p.bin", std::nullopt, std::nullopt));
  // 5 ms x (2 + 4 + 8 + 16 + 32)
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 310ms);

  params.transfer_backoff = 10s;
  auto cancel = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    progress.cancelled = true;
  });
  t0 = std::chrono::steady_clock::now();
  auto r = fetch("p.bin", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(Transfer, ChecksumMismatchRemovesEveryCacheFile) {
  serve("c.bin", 100'000);
  const std::string wrong = "  " + std::string(64, 'A') + " ";
  ASSERT_TRUE(write_text_file(ok_marker_path(dest("c.bin")), "stale"));
  auto r = fetch("c.bin", 100'000, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "checksum mismatch for c.bin (expected " + wrong + ", got " +
                           platform::sha256_hex(source("c.bin")) + ")");
  EXPECT_FALSE(fs::exists(dest("c.bin")));
  EXPECT_FALSE(fs::exists(ok_marker_path(dest("c.bin"))));
  expect_no_cache_files(dest("c.bin"));
}

TEST_F(Transfer, ServerIgnoringRangesFallsBackToOneStreamFromZero) {
  std::string sha = serve("n.bin", 300'000);
  server->faults.ignore_range = true;
  auto r = fetch("n.bin", 300'000, sha);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("n.bin")), source("n.bin"));
  auto g = gets();
  ASSERT_GE(g.size(), 2u);
  EXPECT_TRUE(g.front().range);
  EXPECT_EQ(g.front().status, 200);
  EXPECT_FALSE(g.back().range);  // the single stream from byte 0
  expect_no_cache_files(dest("n.bin"));
}

TEST_F(Transfer, ShortRangeAnswersAreCompletedNotTakenAsDone) {
  serve("short.bin", 300'000);
  // Every 206 ends cleanly after 10,000 bytes while its Content-Range claims the whole range.
  server->faults.short_count = -1;
  server->faults.short_bytes = 10'000;
  auto r = fetch("short.bin", 300'000, std::nullopt);  // no digest: nothing else would see holes
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("short.bin")), source("short.bin"));
  EXPECT_GE(gets().size(), 30u);
}

TEST_F(Transfer, DroppedConnectionsResumeWithinTheRange) {
  std::string sha = serve("d.bin", 300'000);
  server->faults.drop_count = 6;
  server->faults.drop_after = 20'000;
  auto r = fetch("d.bin", 300'000, sha);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("d.bin")), source("d.bin"));
}

TEST_F(Transfer, WrongContentRangeIsAnErrorAndNothingIsWrittenOffPlace) {
  serve("w.bin", 300'000);
  server->faults.wrong_content_range = true;
  params.transfer_retries = 0;
  params.range_retries = 1;
  auto r = fetch("w.bin", 300'000, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Content-Range \"bytes 1-"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("does not match bytes=0-"), std::string::npos) << r.error();
  auto st = parse_segstate(slurp(record_path(dest("w.bin"))));
  ASSERT_TRUE(st);
  for (auto& s : st->segs) EXPECT_EQ(s.done, 0u);
  EXPECT_EQ(progress.done.load(), 0u);
  // Once the server answers right, the same partial file completes.
  server->faults.wrong_content_range = false;
  ASSERT_TRUE(fetch("w.bin", 300'000, std::nullopt));
  EXPECT_EQ(slurp(dest("w.bin")), source("w.bin"));
}

// A 206 answer longer than asked (its body runs past its Content-Range, or its range runs to the
// end of the file) is read as far as asked and no further: no byte lands off place, and no retry
// is spent on it.
TEST_F(Transfer, AnswersLongerThanAskedAreReadAsFarAsAsked) {
  for (bool to_end : {false, true}) {
    SCOPED_TRACE(to_end);
    const std::string name = to_end ? "o1.bin" : "o2.bin";
    serve(name, 300'000);
    server->faults.extra_bytes = to_end ? 0 : 5'000;
    server->faults.range_to_end = to_end;
    server->clear_log();
    auto r = fetch(name, 300'000, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(dest(name)), source(name));
    for (auto& g : gets()) EXPECT_EQ(g.status, 206);
    EXPECT_EQ(asked_bytes(300'000), 300'000u);  // every byte asked for once
  }
}

TEST_F(Transfer, FreshStartReplacesStaleRecordBeforeFetching) {
  serve("st.bin", 300'000);
  const std::string url = server->url("st.bin");
  // A record that claims everything, beside a partial file of the wrong length.
  SegState stale{url, 300'000, plan_segments(300'000, params.segment_threshold), std::nullopt};
  for (auto& s : stale.segs) s.done = s.length();
  ASSERT_TRUE(platform::write_file(record_path(dest("st.bin")), segstate_text(stale)));
  ASSERT_TRUE(platform::write_file(part_path(dest("st.bin")), "x"));
  server->faults.rate = 20'000;  // slow: the first write of the periodic writer is far away
  params.record_interval = 60s;
  auto run = std::async(std::launch::async, [&] { return fetch_segmented(*client, url, dest("st.bin"), 300'000, progress, params); });
  while (gets().empty() && run.wait_for(1ms) != std::future_status::ready) {
  }
  ASSERT_FALSE(gets().empty()) << "the run ended before any request";
  // Requests are out: the record on disk must already be the fresh one.
  auto st = parse_segstate(slurp(record_path(dest("st.bin"))));
  ASSERT_TRUE(st);
  for (auto& s : st->segs) EXPECT_EQ(s.done, 0u);
  EXPECT_EQ(platform::file_length(part_path(dest("st.bin"))).value_or(0), 300'000u);
  progress.cancelled = true;
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
}

TEST_F(Transfer, FullLengthPartialWithRecordIsNeverTakenForFinishedStream) {
  // Left by a segmented run: full length, holes, a record. This time HEAD fails, so the
  // single-stream road is taken: it must resume by ranges (size known) or start over (unknown).
  for (bool size_known : {true, false}) {
    SCOPED_TRACE(size_known);
    const std::string name = size_known ? "k1.bin" : "k2.bin";
    const std::string sha = serve(name, 300'000);
    const std::string url = server->url(name);
    SegState st{url, 300'000, plan_segments(300'000, params.segment_threshold), std::nullopt};
    st.segs[0].done = 5'000;
    ASSERT_TRUE(platform::write_file(record_path(dest(name)), segstate_text(st)));
    std::string part(300'000, '\0');
    std::string src = source(name);
    std::copy_n(src.begin(), 5'000, part.begin());
    ASSERT_TRUE(platform::write_file(part_path(dest(name)), part));
    server->faults.refuse_head = true;
    server->clear_log();
    // The record names no version: resumed because the digest will tell.
    auto r = fetch(name, size_known ? std::optional<std::uint64_t>(300'000) : std::nullopt, sha);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(dest(name)), src);
    if (size_known) {
      EXPECT_EQ(asked_bytes(300'000), 300'000u - 5'000u);
    }
  }
}

TEST_F(Transfer, ResumeRecordClaimsOnlyWrittenBytes) {
  // One piece per lane, and lanes cut into many small pieces.
  for (std::uint64_t piece : {std::uint64_t{4'194'304}, std::uint64_t{8'000}}) {
    SCOPED_TRACE(piece);
    const std::string name = "cl" + std::to_string(piece) + ".bin";
    serve(name, 400'000);
    const std::string src = source(name);
    const std::size_t lanes = plan_segments(400'000, params.segment_threshold).size();
    // Each answer takes over a second, so the record is seen mid-transfer even on a loaded machine.
    server->faults.rate = piece < 100'000 ? 10'000 : 50'000;
    params.record_interval = 20ms;
    params.piece_size = piece;
    auto run = std::async(std::launch::async, [&] { return fetch(name, 400'000, std::nullopt); });
    int checks = 0;
    while (run.wait_for(5ms) != std::future_status::ready) {
      auto st = parse_segstate(platform::read_file(record_path(dest(name))).value_or(""));
      auto part = platform::read_file(part_path(dest(name)));
      if (!st || !part || part->size() != src.size()) continue;
      // A record stays as an earlier version of the program reads it: segments that tile the
      // file, a handful of them (it resumes each with a request of its own).
      ASSERT_LE(st->segs.size(), 2 * lanes) << segstate_text(*st);
      std::uint64_t next = 0;
      for (auto& s : st->segs) {
        ASSERT_EQ(s.start, next) << segstate_text(*st);
        next = s.end + 1;
        ASSERT_LE(s.done, s.length());
        ASSERT_EQ(part->compare(s.start, s.done, src, s.start, s.done), 0) << "segment at " << s.start;
      }
      ASSERT_EQ(next, 400'000u) << segstate_text(*st);
      ++checks;
    }
    ASSERT_TRUE(run.get());
    EXPECT_GE(checks, 1);  // the record was seen mid-transfer
    EXPECT_EQ(slurp(dest(name)), src);
  }
}

// Pieces that end out of order (answers cut midway are asked again while later pieces arrive):
// the file is whole, and the digest taken while they arrive is the file's.
TEST_F(Transfer, PiecesEndingOutOfOrderAreHashedInOffsetOrder) {
  const std::uint64_t size = 1'000'000;
  std::string sha = serve("o.bin", size);
  const std::string url = server->url("o.bin");
  params.piece_size = 20'000;
  server->faults.drop_count = 6;
  server->faults.drop_after = 7'000;
  server->faults.rate = 100'000;  // per answer: a second or more in all
  std::atomic<bool> ended{false}, hashed_early{false};
  auto watch = std::async(std::launch::async, [&] {
    while (!ended.load()) {
      if (progress.verified.load() > 0 && progress.done.load() < size) hashed_early = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::optional<std::string> digest;
  auto r = fetch_segmented(*client, url, dest("o.bin"), size, progress, params, &digest);
  ended = true;
  watch.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(part_path(dest("o.bin"))), source("o.bin"));
  EXPECT_EQ(digest, sha);
  EXPECT_EQ(progress.verified.load(), size);
  EXPECT_TRUE(hashed_early);  // the hash followed the download instead of waiting for its end
  EXPECT_GT(gets().size(), plan_segments(size, params.segment_threshold).size() + 6);

  // Through the whole transfer: the marker holds that digest, and no second hash is needed.
  server->clear_log();
  server->faults.rate = 0;
  DownloadProgress again;
  auto whole = fetch_to_file(*client, server->url("o.bin"), dest("o2.bin"), size, sha, again, params);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(slurp(ok_marker_path(dest("o2.bin"))), sha);
  EXPECT_EQ(again.verified.load(), size);
}

// A record of an earlier version (one segment per lane, each partly done) resumes in pieces,
// asking only for what it does not claim; and a record this version leaves behind resumes as
// an earlier version would take it up, one request per incomplete segment.
TEST_F(Transfer, RecordsResumeAcrossVersions) {
  const std::uint64_t size = 1'000'000;
  const std::string sha = serve("v.bin", size);
  const std::string src = source("v.bin");
  const std::string url = server->url("v.bin");
  SegState earlier{url, size, plan_segments(size, params.segment_threshold), std::nullopt};
  std::string part(size, '\0');
  std::uint64_t claimed = 0;
  for (std::size_t i = 0; i < earlier.segs.size(); ++i) {
    Segment& seg = earlier.segs[i];
    seg.done = i == 2 ? seg.length() : (i * 7'919) % seg.length();  // one complete, one untouched
    part.replace(seg.start, seg.done, src, seg.start, seg.done);
    claimed += seg.done;
  }
  ASSERT_TRUE(platform::write_file(record_path(dest("v.bin")), segstate_text(earlier)));
  ASSERT_TRUE(platform::write_file(part_path(dest("v.bin")), part));
  params.piece_size = 16'000;
  // An earlier version's record names no version of the file: taken up with a digest to tell.
  auto r = fetch("v.bin", size, sha);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("v.bin")), src);
  EXPECT_EQ(asked_bytes(size), size - claimed);
  EXPECT_GT(gets().size(), earlier.segs.size());  // the missing ranges went out in pieces

  // Without a digest nothing would tell what such a record's bytes are: fetched again whole.
  serve("nv.bin", size);
  SegState unnamed = earlier;
  unnamed.url = server->url("nv.bin");
  ASSERT_TRUE(platform::write_file(record_path(dest("nv.bin")), segstate_text(unnamed)));
  ASSERT_TRUE(platform::write_file(part_path(dest("nv.bin")), std::string(size, 'x')));
  server->clear_log();
  ASSERT_TRUE(fetch("nv.bin", size, std::nullopt));
  EXPECT_TRUE(slurp(dest("nv.bin")) == source("nv.bin"));
  EXPECT_EQ(asked_bytes(size), size);

  // This version, cancelled midway, leaves a record ...
  serve("w.bin", size);
  const std::string url2 = server->url("w.bin");
  server->faults.rate = 20'000;
  params.record_interval = 20ms;
  const auto version = probe_head(*client, url2)->validator;
  ASSERT_TRUE(version);
  DownloadProgress first;
  auto run = std::async(std::launch::async, [&] {
    return fetch_segmented(*client, url2, dest("w.bin"), size, first, params, nullptr, version);
  });
  while (first.done.load() < 100'000 && run.wait_for(1ms) != std::future_status::ready) {
  }
  first.cancelled = true;
  ASSERT_FALSE(run.get());
  auto left = trusted_record(url2, dest("w.bin"), size);
  ASSERT_TRUE(left);
  std::uint64_t have = 0;
  std::size_t incomplete = 0;
  for (auto& seg : left->segs) {
    have += seg.done;
    incomplete += seg.complete() ? 0 : 1;
  }
  ASSERT_GT(have, 0u);
  // ... which the earlier layout takes up: pieces as large as a lane make one request per
  // incomplete segment, from its claimed bytes to its end.
  server->faults.rate = 0;
  server->clear_log();
  params.piece_size = 1ull << 40;
  DownloadProgress resumed;
  ASSERT_TRUE(fetch_segmented(*client, url2, dest("w.bin"), size, resumed, params));
  EXPECT_EQ(slurp(part_path(dest("w.bin"))), source("w.bin"));
  EXPECT_EQ(asked_bytes(size), size - have);
  EXPECT_LE(gets().size(), incomplete);
}

// An address with a user and a password resumes the same way: its record keeps the user name,
// never the password, readable by its owner alone, and the rerun's requests carry the password again.
TEST_F(Transfer, CancellationKeepsPartialsAndTheNextRunResumes) {
  struct Case {
    bool ranged, password;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    const bool ranged = c.ranged;
    SCOPED_TRACE(testing::Message() << "ranged " << ranged << ", password " << c.password);
    const std::string name = std::string(ranged ? "x1" : "x2") + (c.password ? "p.bin" : ".bin");
    const std::string url = c.password ? with_password(server->url(name)) : server->url(name);
    std::string sha = serve(name, 300'000);
    if (!ranged) server->faults.no_accept_ranges = true;
    // Paced so that the whole file takes about 2 s (four ranges, or one stream) while the cancel
    // comes after some 30 kB: the cancel lands well before the end even on a loaded machine.
    server->faults.rate = ranged ? 40'000 : 150'000;
    DownloadProgress progress;
    auto run = std::async(std::launch::async, [&] {
      return fetch_to_file(*client, url, dest(name), 300'000, sha, progress, params);
    });
    while (progress.done.load() < 30'000 && run.wait_for(1ms) != std::future_status::ready) {
    }
    progress.cancelled = true;
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    ASSERT_TRUE(fs::exists(part_path(dest(name))));
    // Ranges are resumed from their record; a stream's record names only the version it holds.
    const std::string text = slurp(record_path(dest(name)));
    auto record = parse_segstate(text);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(record->segs.empty(), !ranged);
    EXPECT_TRUE(record->validator);
    if (c.password) {
      EXPECT_EQ(record->url, "http://user@" + server->url(name).substr(7));
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      struct stat st {};
      ASSERT_EQ(::stat(record_path(dest(name)).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    std::uint64_t have = 0;
    if (ranged) {
      for (auto& s : record->segs) have += s.done;
    } else {
      have = platform::file_length(part_path(dest(name))).value_or(0);
    }
    EXPECT_GT(have, 0u);
    server->faults.rate = 0;
    server->clear_log();
    DownloadProgress again;
    auto r2 = fetch_to_file(*client, url, dest(name), 300'000, sha, again, params);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(slurp(dest(name)), source(name));
    EXPECT_EQ(asked_bytes(300'000), 300'000u - have);
    if (c.password)
      for (const auto& g : gets()) EXPECT_EQ(g.authorization, basic_user_secret);
    server->faults.no_accept_ranges = false;
  }
}

// One answer trickles (a byte every half second) while the others are quick: the connections
// that run out of pieces take over what it still owes, and the download ends in moments instead
// of hours.
TEST_F(Transfer, IdleConnectionsTakeOverWhatASlowOneOwes) {
  const std::uint64_t size = 1'000'000;
  std::string sha = serve("t.bin", size);
  params.piece_size = 16'000;
  params.steal_after = 200ms;
  params.steal_min = 4'000;
  server->faults.trickle_at = 40'000;
  server->faults.trickle_count = 1;
  server->faults.trickle_ms = 500;
  const auto t0 = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return fetch("t.bin", size, sha); });
  if (run.wait_for(60s) != std::future_status::ready) progress.cancelled = true;
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(slurp(dest("t.bin")), source("t.bin"));
  // The trickling answer was met, and its bytes came through other requests.
  bool trickled = false;
  for (auto& g : gets())
    if (g.first && *g.first <= 40'000 && 40'000 <= *g.last && g.body_bytes < *g.last - *g.first + 1) trickled = true;
  EXPECT_TRUE(trickled);
}

// A server that takes longer to begin each answer than a connection may run before it can be
// taken over: a connection still waiting for its answer has brought nothing yet, but it is not
// stalled. The connections must not keep taking each other's ranges away before any answer
// starts, so the download finishes instead of running into the stall limit.
TEST_F(Transfer, AnswersSlowerToBeginThanTheTakeOverTimeStillFinish) {
  const std::uint64_t size = 1'000'000;
  std::string sha = serve("late.bin", size);
  params.piece_size = 16'000;
  params.steal_after = 200ms;
  params.steal_min = 4'000;
  params.stall_timeout = 8s;
  server->faults.answer_delay_ms = 500;
  auto run = std::async(std::launch::async, [&] { return fetch("late.bin", size, sha); });
  if (run.wait_for(30s) != std::future_status::ready) progress.cancelled = true;
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("late.bin")), source("late.bin"));
}


// A server that stops sending, or sends a byte now and then, ends the download with a clear
// error once the stall has lasted the stall time, however many retries would be left; a slow but
// steady download is left to finish.
TEST_F(Transfer, StalledDownloadEndsAfterTheStallTimeAndASlowOneFinishes) {
  platform::HttpOptions o;
  o.user_agent = "test";
  o.read_timeout = 1s;
  auto impatient = platform::HttpClient::create(o);
  params.stall_timeout = 3s;
  params.stall_bytes = 2'000;
  struct Case {
    const char* name;
    bool ranged;
    bool stall;
    int trickle_ms;
    std::uint64_t rate;
  } cases[] = {
      {"stall-ranges.bin", true, true, 0, 0},     {"stall-stream.bin", false, true, 0, 0},
      {"trickle-stream.bin", false, false, 200, 0}, {"slow-ranges.bin", true, false, 0, 20'000},
      {"slow-stream.bin", false, false, 0, 50'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = 120'000;
    serve(c.name, size);
    server->faults.no_accept_ranges = !c.ranged;
    server->faults.stall_all = c.stall;
    server->faults.trickle_at = c.trickle_ms > 0 ? 0 : -1;
    server->faults.trickle_count = c.trickle_ms > 0 ? -1 : 0;
    server->faults.trickle_ms = c.trickle_ms;
    server->faults.rate = c.rate;
    DownloadProgress p;
    const auto t0 = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async,
                          [&] { return fetch_to_file(*impatient, server->url(c.name), dest(c.name), size, std::nullopt, p, params); });
    if (run.wait_for(40s) != std::future_status::ready) p.cancelled = true;
    auto r = run.get();
    const auto took = std::chrono::steady_clock::now() - t0;
    if (c.rate > 0) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(slurp(dest(c.name)), source(c.name));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read " + server->url(c.name) + ": stalled, less than 2000 bytes arrived in 3 s");
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 12s);
  }
  server->faults.stall_all = false;
}

// A download whose process is stopped (SIGSTOP, as Ctrl-Z does) for longer than the stall and
// slow windows, and then continued, goes on and finishes: the time it did not run is no stall.
// The server sends nothing while the process is stopped, nor for a moment before and after, so
// nothing waits in the socket to move the windows on. A server that really stops sending, with
// the process running, still ends the download once the stall window has passed.
TEST_F(Transfer, AStoppedAndContinuedProcessIsNoStalledDownload) {
  struct Case {
    const char* name;
    bool ranged;
    bool stop;  // the process is stopped while the server holds; else the server alone holds
  } cases[] = {{"paused-stream.bin", false, true}, {"paused-ranges.bin", true, true}, {"held-stream.bin", false, false},
               {"held-ranges.bin", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = 600'000;
    const std::string sha = serve(c.name, size);
    server->faults.no_accept_ranges = !c.ranged;
    // Paced, so the download runs for seconds: one stream at 150 kB/s, or eight answers at 20 kB/s.
    server->faults.rate = c.ranged ? 20'000 : 150'000;
    server->clear_log();
    const fs::path out = box / (std::string(c.name) + ".out");
    const pid_t pid = spawn_fetch({server->url(c.name), dest(c.name).string(), "--size", std::to_string(size),
                                   "--sha256", sha, "--threshold", "65536", "--buffer", "16384", "--piece", "16000",
                                   "--backoff-ms", "1", "--stall-ms", "2000", "--stall-bytes", "1000",
                                   "--slow-ms", "1000", "--slow-bytes", "500"},
                                  out);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server->body_bytes() < 100'000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_GE(server->body_bytes(), 100'000u);
    server->faults.hold = true;
    std::this_thread::sleep_for(300ms);  // what is on its way arrives
    if (c.stop) {
      ::kill(pid, SIGSTOP);
      std::this_thread::sleep_for(4s);  // twice the stall window, four times the slow one
      ::kill(pid, SIGCONT);
      std::this_thread::sleep_for(300ms);
    } else {
      std::this_thread::sleep_for(4s);
    }
    server->faults.hold = false;
    const int code = exit_code(pid);
    const std::string said = slurp(out);
    if (c.stop) {
      EXPECT_EQ(code, 0) << said;
      EXPECT_EQ(said, "ok " + std::to_string(size) + "\n");
      EXPECT_TRUE(slurp(dest(c.name)) == source(c.name)) << "the file is not the server's";
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(said, "read " + server->url(c.name) + ": stalled, less than 1000 bytes arrived in 2 s\n");
    }
  }
  server->faults.rate = 0;
  server->faults.no_accept_ranges = false;
}

// The file on the server is replaced by another of the same length while it downloads, and no
// digest would tell: requests asked with If-Range for the old version are answered with the
// whole new one, or, by a server that ignores If-Range, with a range that names the new version;
// either way the download starts over instead of joining the two.
TEST_F(Transfer, FileReplacedDuringTheDownloadIsFetchedAgainWhole) {
  struct Case {
    const char* name;
    bool ranged;
    bool etag;
    bool head = true;  // without a HEAD answer the stream's own answer names the version
    bool ignore_if_range = false;
  } cases[] = {{"e.bin", true, true},         {"lm.bin", true, false},        {"s.bin", false, true},
               {"nh.bin", false, true, false}, {"ir.bin", true, true, true, true}, {"irs.bin", false, false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = 400'000;
    serve(c.name, size);
    server->faults.no_etag = !c.etag;
    server->faults.no_accept_ranges = !c.ranged;
    server->faults.refuse_head = !c.head;
    server->faults.ignore_if_range = c.ignore_if_range;
    // Ranges: paced, so the swap lands midway. The stream: cut once, and the swap comes
    // during the pause before it is asked again.
    server->faults.rate = c.ranged ? 100'000 : 0;
    server->faults.drop_count = c.ranged ? 0 : 1;
    server->faults.drop_after = 150'000;
    params.piece_size = 16'000;
    params.transfer_backoff = c.ranged ? 1ms : 500ms;
    server->clear_log();
    DownloadProgress p;
    auto run = std::async(std::launch::async,
                          [&] { return fetch_to_file(*client, server->url(c.name), dest(c.name), size, std::nullopt, p, params); });
    while (p.done.load() < 100'000 && run.wait_for(1ms) != std::future_status::ready) {
    }
    test::replace_test_file(box / "srv" / c.name, size, 99);
    server->faults.rate = 0;
    auto r = run.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(slurp(dest(c.name)) == source(c.name)) << "the file joins two versions";
    bool whole_answer = false;
    for (auto& g : gets()) {
      EXPECT_EQ(g.range.has_value(), g.if_range.has_value());
      if (g.if_range && g.status == 200) whole_answer = true;
    }
    EXPECT_EQ(whole_answer, !c.ignore_if_range);
  }
  server->faults.ignore_if_range = false;
  server->faults.no_etag = false;
  server->faults.no_accept_ranges = false;
  server->faults.refuse_head = false;
  server->faults.drop_count = 0;
}

// A server whose every answer names another version (machines behind one name, each with its
// own ETags) never lets ranges agree: after starting over twice the file comes in one answer.
TEST_F(Transfer, ValidatorsThatNeverAgreeEndInOneWholeAnswer) {
  serve("u.bin", 300'000);
  server->faults.unstable_etag = true;
  auto r = fetch("u.bin", 300'000, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("u.bin")), source("u.bin"));
  EXPECT_FALSE(gets().back().range);
}

// Kills a transfer running in its own process with SIGKILL and runs it again: the second run
// asks only for what the first had not claimed, and the result is byte-identical. When the file
// on the server was replaced by another of the same length in between (and no digest would
// tell), the second run fetches the new one whole instead of joining the two.
TEST_F(Transfer, KilledProcessResumesWithOnlyTheMissingBytes) {
  struct Case {
    bool ranged;
    const char* piece;
    const char* name;
    bool swap = false;
  } cases[] = {{true, "4194304", "k.bin"},
               {true, "16000", "k-pieces.bin"},
               {false, "4194304", "k-stream.bin"},
               {true, "16000", "k-swap.bin", true},
               {false, "4194304", "k-swap-stream.bin", true}};
  for (const Case& c : cases) {
    const bool ranged = c.ranged;
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::uint64_t size = 2'000'000;
    std::string sha = serve(name, size);
    server->faults.no_accept_ranges = !ranged;
    // Paced per answer: eight segments at 100 kB/s take about 2.5 s for the whole file, so the
    // kill lands well before the end even on a loaded machine.
    server->faults.rate = ranged ? 100'000 : 500'000;
    server->clear_log();
    auto spawn = [&] {
      std::vector<std::string> args{server->url(name), dest(name).string(), "--size", std::to_string(size),
                                    "--threshold", "65536", "--buffer", "16384", "--record-ms", "100",
                                    "--piece", c.piece, "--backoff-ms", "1"};
      if (!c.swap) args.insert(args.end(), {"--sha256", sha});
      return spawn_fetch(args);
    };
    pid_t pid = spawn();
    // Wait until a good part has been claimed, then kill without warning.
    auto claimed = [&]() -> std::uint64_t {
      if (!ranged) return platform::file_length(part_path(dest(name))).value_or(0);
      auto st = parse_segstate(platform::read_file(record_path(dest(name))).value_or(""));
      std::uint64_t sum = 0;
      if (st) {
        for (auto& s : st->segs) sum += s.done;
      }
      return sum;
    };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (claimed() < 400'000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::uint64_t have = claimed();
    ASSERT_GT(have, 0u);
    ASSERT_LT(have, size);

    server->faults.rate = 0;
    server->clear_log();
    if (c.swap) test::replace_test_file(box / "srv" / name, size, 77);
    pid = spawn();
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(slurp(dest(name)) == source(name)) << "the file is not the server's";
    EXPECT_EQ(asked_bytes(size), c.swap ? size : size - have);
  }
}

// The one large case: the installer's own thresholds (two segments), megabyte buffers, digest checked.
TEST_F(Transfer, LargeFileWithDefaultThresholds) {
  const std::uint64_t size = 64ull << 20;
  std::string sha = serve("big.bin", size);
  TransferParams defaults;
  defaults.transfer_backoff = 1ms;
  defaults.range_backoff = 1ms;
  auto r = fetch_to_file(*client, server->url("big.bin"), dest("big.bin"), size, sha, progress, defaults);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(ok_marker_path(dest("big.bin"))), sha);
  // Two lanes cut into pieces of a few MiB: every byte asked for exactly once.
  EXPECT_GT(gets().size(), 2u);
  for (auto& g : gets()) EXPECT_EQ(g.status, 206);
  EXPECT_EQ(asked_bytes(size), size);
  EXPECT_EQ(progress.verified.load(), size);
}

// Two installers on one cache file, as two real processes: the second waits for the first (a
// note names the first's process), finds the file finished and asks for nothing; a first killed
// with SIGKILL leaves no lock behind and the second resumes what it left; told not to wait, the
// second fails at once, naming the first.
TEST_F(Transfer, TwoProcessesOnOneDestinationTakeTurns) {
  enum How { finish, killed, no_wait };
  struct Case {
    const char* name;
    bool ranged;
    How how;
  } cases[] = {{"two-stream.bin", false, finish},
               {"two-ranges.bin", true, finish},
               {"two-killed-stream.bin", false, killed},
               {"two-killed-ranges.bin", true, killed},
               {"two-no-wait.bin", false, no_wait}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = 2'000'000;
    serve(c.name, size);
    const fs::path d = dest(c.name);
    server->faults.no_accept_ranges = !c.ranged;
    server->faults.rate = c.ranged ? 100'000 : 400'000;
    server->clear_log();
    const std::vector<std::string> args{server->url(c.name), d.string(), "--size", std::to_string(size),
                                        "--threshold", "65536", "--buffer", "16384", "--record-ms", "50",
                                        "--piece", "16000", "--backoff-ms", "1"};
    const pid_t first = spawn_fetch(args);
    const std::string first_named = "another installer (process " + std::to_string(first) + ")";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (platform::file_length(part_path(d)).value_or(0) < 200'000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    std::vector<std::string> second_args = args;
    if (c.how == no_wait) second_args.insert(second_args.end(), {"--wait", "no"});
    const fs::path out = box / (std::string(c.name) + ".out");
    const pid_t second = spawn_fetch(second_args, out);
    if (c.how == no_wait) {
      EXPECT_EQ(exit_code(second), 1);
      EXPECT_EQ(slurp(out), first_named + " is downloading this file and holds " + lock_path(d).string() + "\n");
      server->faults.rate = 0;
      EXPECT_EQ(exit_code(first), 0);
    } else {
      const std::string waiting = "info waiting for " + first_named + ", which is downloading this file";
      while (slurp(out).find(waiting) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
      EXPECT_NE(slurp(out).find(waiting), std::string::npos) << slurp(out);
      if (c.how == killed) {
        ::kill(first, SIGKILL);
        EXPECT_EQ(exit_code(first), -1);
        server->faults.rate = 0;
      } else {
        server->faults.rate = 0;
        EXPECT_EQ(exit_code(first), 0);
      }
      EXPECT_EQ(exit_code(second), 0) << slurp(out);
    }
    EXPECT_TRUE(slurp(d) == source(c.name)) << "the file is not the server's";
    EXPECT_FALSE(fs::exists(lock_path(d)));
    if (c.how == killed) {
      EXPECT_LT(asked_bytes(size), 2 * size);  // the second resumed what the first had left
    } else {
      EXPECT_EQ(asked_bytes(size), size);  // only the first fetched
    }
  }
}

// An answer that sends its first bytes at once and then one byte now and then, while the others
// are quick: it is taken over, again and again down to what is too small to matter, and the
// download ends in moments instead of running into the stall limit.
TEST_F(Transfer, TricklingAnswerIsTakenOverAgainAndAgain) {
  const std::uint64_t size = 1'000'000;
  std::string sha = serve("tr.bin", size);
  params.piece_size = 64'000;
  params.steal_after = 200ms;
  params.stall_timeout = 4s;
  params.stall_bytes = 50'000;
  server->faults.trickle_at = 200'000;
  server->faults.trickle_count = 1;
  server->faults.trickle_after = 20'000;
  server->faults.trickle_ms = 300;
  const auto t0 = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return fetch("tr.bin", size, sha); });
  if (run.wait_for(30s) != std::future_status::ready) progress.cancelled = true;
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, params.stall_timeout);
  EXPECT_TRUE(slurp(dest("tr.bin")) == source("tr.bin"));
}

// With two connections, one whose answer trickles from its first byte is taken over as soon as
// the other one is free, not only when no piece is left: both keep working.
TEST_F(Transfer, AnswerTricklingFromItsFirstByteIsTakenOverEarly) {
  const std::uint64_t size = 2'000'000;
  std::string sha = serve("early.bin", size);
  params.max_segments = 2;
  params.segment_threshold = 1'000'000;
  params.piece_size = 100'000;
  params.steal_after = 200ms;
  server->faults.rate = 1'000'000;
  server->faults.trickle_at = 0;
  server->faults.trickle_count = 1;
  server->faults.trickle_ms = 500;
  auto run = std::async(std::launch::async, [&] { return fetch("early.bin", size, sha); });
  if (run.wait_for(30s) != std::future_status::ready) progress.cancelled = true;
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(slurp(dest("early.bin")) == source("early.bin"));
  // The request that took over the trickling one's range went out before the file's last piece.
  auto g = gets();
  std::optional<std::size_t> taken_over, last_piece;
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (!g[i].first) continue;
    if (i > 0 && *g[i].first > 0 && *g[i].first < 100'000 && !taken_over) taken_over = i;
    if (*g[i].last == size - 1 && !last_piece) last_piece = i;
  }
  ASSERT_TRUE(taken_over && last_piece);
  EXPECT_LT(*taken_over, *last_piece);
}

// One stream whose answer trickles after a while: the request is given up and asked again from
// where it stopped, on a fresh connection, long before the stall limit would end the download.
TEST_F(Transfer, TricklingStreamIsAskedAgainOnAFreshConnection) {
  const std::uint64_t size = 300'000;
  std::string sha = serve("ts.bin", size);
  params.segment_threshold = 1 << 30;  // one stream, from a server that serves ranges
  server->faults.trickle_at = 0;
  server->faults.trickle_count = 1;
  server->faults.trickle_after = 100'000;
  server->faults.trickle_ms = 200;
  params.slow_after = 500ms;
  params.slow_bytes = 10'000;
  params.stall_timeout = 20s;
  const auto t0 = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return fetch("ts.bin", size, sha); });
  if (run.wait_for(30s) != std::future_status::ready) progress.cancelled = true;
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(slurp(dest("ts.bin")) == source("ts.bin"));
  auto g = gets();
  ASSERT_EQ(g.size(), 2u);
  ASSERT_TRUE(g[1].range);
  EXPECT_GE(std::stoull(g[1].range->substr(6)), 100'000u);
}

// A steady, slow server whose whole answers cannot be gone on from (it serves no ranges, or says
// it does and answers a range request whole): an answer that brings little in each window is let
// run, since cutting it would start the file over every time, and the file arrives.
TEST_F(Transfer, SlowServerWithoutRangesCompletes) {
  const std::uint64_t size = 8'000;
  struct Case {
    const char* name;
    bool says_ranges;
  } cases[] = {{"no-ranges.bin", false}, {"ranges-ignored.bin", true}};
  params.slow_after = 1s;
  params.slow_bytes = 10'000;
  server->faults.ignore_range = true;
  server->faults.rate = 4'000;  // 2 s for the file, less than slow_bytes in each window
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clear_log();
    std::string sha = serve(c.name, size);
    server->faults.no_accept_ranges = !c.says_ranges;
    auto run = std::async(std::launch::async, [&] { return fetch(c.name, size, sha); });
    if (run.wait_for(60s) != std::future_status::ready) progress.cancelled = true;
    auto r = run.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(slurp(dest(c.name)) == source(c.name));
    // The last answer was whole and ran to the end.
    auto g = gets();
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g.back().status, 200);
    EXPECT_EQ(g.back().body_bytes, size);
  }
}

// An answer that brings its first bytes fast and then trickles is given up one window after the
// fast bytes, looked at on a timer between the trickled bytes: here before its second trickled
// byte (due 5 s after the first), on one stream and by ranges alike, and asked again from there.
TEST_F(Transfer, TrickleAfterAFastStartIsGivenUpOneWindowLater) {
  const std::uint64_t size = 300'000;
  struct Case {
    const char* name;
    bool ranged;
    std::uint64_t fast;  // bytes the trickling answer brings at once
  } cases[] = {{"stream-trickle.bin", false, 100'000}, {"ranges-trickle.bin", true, 50'000}};
  params.slow_after = 1s;
  params.slow_bytes = 10'000;
  params.steal_after = 600s;  // no connection takes over another's range
  server->faults.trickle_at = 0;
  server->faults.trickle_ms = 5'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clear_log();
    std::string sha = serve(c.name, size);
    params.segment_threshold = c.ranged ? 64 * 1024 : 1 << 30;
    server->faults.trickle_count = 1;
    server->faults.trickle_after = c.fast;
    auto run = std::async(std::launch::async, [&] { return fetch(c.name, size, sha); });
    if (run.wait_for(60s) != std::future_status::ready) progress.cancelled = true;
    auto r = run.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(slurp(dest(c.name)) == source(c.name));
    // The request after the trickling one starts right after its first trickled byte.
    std::optional<std::string> again;
    for (const auto& s : gets())
      if (s.range && s.range->starts_with("bytes=" + std::to_string(c.fast + 1) + "-")) again = s.range;
    EXPECT_TRUE(again) << "no request went on right after the first trickled byte";
  }
}

// A single stream that ends cleanly but short of the manifest's size asks again for the rest.
TEST_F(Transfer, StreamEndingEarlyAsksAgainForTheRest) {
  const std::uint64_t size = 200'000;
  std::string sha = serve("early-end.bin", size);
  server->faults.refuse_head = true;  // the manifest's size is all that is known
  server->faults.short_whole = true;
  server->faults.short_count = 1;
  server->faults.short_bytes = 70'000;
  auto r = fetch("early-end.bin", size, sha);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(slurp(dest("early-end.bin")) == source("early-end.bin"));
  auto g = gets();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].range, "bytes=70000-");
}

// A refusal that no second request can change (an HTTPS address that leads to plain HTTP, a
// server offering only TLS 1.0) ends the download at its first answer, without the pauses of a
// retry.
TEST_F(Transfer, ARefusalForGoodIsNotAskedAgain) {
  test::TestCa ca;
  if (!ca.ok()) GTEST_SKIP() << "no openssl program to make a test certificate authority";
  serve("r.bin", 200'000);
  test::HttpServer to_plain(ca.cert_file(), ca.key_file());
  to_plain.get("/r.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server->url("r.bin"), 302);
  });
  to_plain.start();
  test::HttpServer old_tls(ca.cert_file(), ca.key_file());
  const bool can_be_old = old_tls.only_tls_1_0();
  old_tls.get("/r.bin", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  old_tls.start();
  platform::HttpOptions o;
  o.user_agent = "test";
  o.ca_file = ca.ca_file();
  auto tls_client = platform::HttpClient::create(o);
  params.transfer_backoff = 300ms;  // five retries would pause some 18 s
  struct Case {
    test::HttpServer* origin;
    std::string says;
  };
  std::vector<Case> cases = {{&to_plain, "it would leave HTTPS for plain HTTP"}};
  if (can_be_old) cases.push_back({&old_tls, "an old protocol version that is refused"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto began = std::chrono::steady_clock::now();
    auto r = fetch_to_file(*tls_client, c.origin->url("/r.bin"), dest("r.bin"), 200'000, std::nullopt, progress, params);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  }
  EXPECT_TRUE(gets().empty());
  tls_client.reset();
}

// A mirror that answers every request for its file with 302 to a signed address on another
// host, as model hubs do; the signed address serves byte ranges while its signature holds.
class RedirectedTransfer : public Transfer {
 protected:
  RedirectedTransfer() {
    std::mt19937 gen(11);
    body.resize(3'000'000);
    for (auto& c : body) c = static_cast<char>(gen());
    sha = platform::sha256_hex(body);
    cdn.get("/s/m.bin", [this](const httplib::Request& req, httplib::Response& res) {
      if (on_cdn) on_cdn(++cdn_gets);
      if (req.get_param_value("X-Sig") != std::to_string(signature.load())) {
        ++refusals;
        res.status = 403;
        return;
      }
      res.set_header("Accept-Ranges", "bytes");
      res.set_content(body, "application/octet-stream");
    });
    cdn.raw().set_keep_alive_max_count(1000);
    cdn.start("127.0.0.2");
    origin.get("/m.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(cdn.url("/s/m.bin?X-Expires=600&X-Sig=" + std::to_string(signature.load())), 302);
    });
    origin.raw().set_keep_alive_max_count(1000);
    origin.start();
    params.piece_size = 64 * 1024;  // some fifty ranges over the lanes
  }
  ~RedirectedTransfer() override { client.reset(); }

  std::size_t gets_at(const test::HttpServer& s) {
    std::size_t n = 0;
    for (const auto& r : s.requests()) n += r.method == "GET";
    return n;
  }
  std::size_t connections_at(const test::HttpServer& s) {
    std::set<int> ports;
    for (const auto& r : s.requests()) ports.insert(r.remote_port);
    return ports.size();
  }
  Result<fs::path> fetch_m(DownloadProgress& p) {
    return fetch_to_file(*client, origin.url("/m.bin"), dest("m.bin"), body.size(), sha, p, params);
  }

  std::string body, sha;
  std::atomic<int> signature{1};
  std::atomic<int> cdn_gets{0};
  std::atomic<int> refusals{0};
  std::function<void(int)> on_cdn;  // called with the count of requests the signed address saw
  test::HttpServer cdn, origin;
};

// The probe's answer came through the origin's redirect: the ranges go straight to the address
// it led to, and the origin sees no range request at all (before, every range went through it).
// A stop midway leaves a record that names the origin (its signed address would expire), and the
// rerun resumes from it.
TEST_F(RedirectedTransfer, TheRangesGoStraightToTheAddressTheOriginLedTo) {
  on_cdn = [this](int n) {
    if (n == 20) progress.cancelled = true;
  };
  auto stopped = fetch_m(progress);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  auto record = parse_segstate(slurp(record_path(dest("m.bin"))));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->url, origin.url("/m.bin"));
  std::uint64_t have = 0;
  for (const auto& seg : record->segs) have += seg.done;
  EXPECT_GT(have, 0u);

  on_cdn = nullptr;
  const std::size_t origin_before = gets_at(origin);
  const std::size_t cdn_before = gets_at(cdn);
  DownloadProgress again;
  auto r = fetch_m(again);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("m.bin")), body);
  const std::size_t origin_gets = gets_at(origin) - origin_before, cdn_gets_now = gets_at(cdn) - cdn_before;
  EXPECT_EQ(origin_gets, 0u);
  EXPECT_GT(cdn_gets_now, params.max_segments);
  EXPECT_LE(connections_at(cdn), 2 * params.max_segments);
}

// The signed address expires midway: its refusals send the ranges back to the origin, which
// leads to a fresh address, and the download ends whole without counting a failure (none is
// allowed here).
TEST_F(RedirectedTransfer, AnAddressThatExpiresSendsTheRangesBackToTheOrigin) {
  params.range_retries = 0;
  on_cdn = [this](int n) {
    if (n == 15 || n == 30) ++signature;
  };
  auto r = fetch_m(progress);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest("m.bin")), body);
  EXPECT_GT(refusals.load(), 0);
  EXPECT_GT(gets_at(origin), 1u);
}

TEST(ArtifactPath, StoreGoesBesideItsDestinationOthersIntoTheCache) {
  std::random_device rd;
  fs::path root = fs::temp_directory_path() / ("dh-artifact-" + std::to_string(rd()));
  fs::create_directories(root);
  Dirs dirs;
  dirs.cache = (root / "cache").string();
  dirs.models = (root / "models").string();
  Artifact a;
  a.file = "m.gguf";
  a.method = "store";
  EXPECT_EQ(artifact_path("stable", a, dirs), root / "models" / ".installer" / "m.gguf");
  EXPECT_TRUE(fs::is_directory(root / "models" / ".installer"));
  a.dest = "{models}/llm";
  EXPECT_EQ(artifact_path("stable", a, dirs), root / "models" / "llm" / ".installer" / "m.gguf");
  // The user's own link in place of the ".installer" folder, in the user's own folder, is taken
  // as any folder on the way is; another user's is no folder of the installer's.
  fs::create_directories(root / "shared" / "elsewhere");
  fs::create_directory_symlink(root / "shared" / "elsewhere", root / "shared" / ".installer");
  a.dest = (root / "shared").string();
  EXPECT_EQ(artifact_path("stable", a, dirs), root / "shared" / ".installer" / "m.gguf");
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((root / "shared" / ".installer").c_str(), dh::test::unprivileged_uid, dh::test::unprivileged_uid), 0);
    EXPECT_EQ(artifact_path("stable", a, dirs), root / "cache" / "stable" / "m.gguf");
  }
  // A destination whose folder cannot be made (a file is in the way) falls back to the cache.
  ASSERT_TRUE(platform::write_file(root / "blocked", "x"));
  a.dest = (root / "blocked").string();
  EXPECT_EQ(artifact_path("stable", a, dirs), root / "cache" / "stable" / "m.gguf");
  a.method = "exe";
  a.dest = "{models}";
  EXPECT_EQ(artifact_path("beta", a, dirs), root / "cache" / "beta" / "m.gguf");
  fs::remove_all(root);
}
