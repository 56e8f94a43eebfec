#pragma once
// Driving the built duskharbor-setup as a child process in a sandbox, against the demo feed on
// 127.0.0.1, with fake outside programs first on PATH.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/demo_feed.hpp"
#include "support/fake_kit.hpp"
#include "support/http_server.hpp"
#include "support/scratch.hpp"

namespace dh::test::e2e {

struct Ran {
  int code = -1;
  std::string out;  // on a pseudo-terminal: everything the terminal showed, "\r" removed
  std::string err;
};

// A run left going in the background, for tests that stop it midway. One that was not waited
// for is killed when this goes.
struct Started {
  long pid = -1;
  std::filesystem::path out, err;  // where its standard output and error go

  Started() = default;
  Started(Started&& other) noexcept;
  Started& operator=(Started&&) = delete;
  ~Started();
  // The wait status once it has ended (reaped); none at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
};

// The program on a pseudo-terminal (its standard input, and its standard output and error where
// asked, else pipes), left running for a test to type into, watch and stop. One that was not
// waited for is killed when this goes.
class OnTerminal {
 public:
  struct Streams {
    bool out = true;   // standard output on the terminal
    bool err = false;  // standard error on the terminal
    std::filesystem::path cwd = {};  // the program's working folder; empty: the test's own
  };
  OnTerminal(const std::vector<std::string>& argv, Streams streams);
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;
  ~OnTerminal();

  long pid() const { return pid_; }
  // What the terminal showed so far, "\r" removed; what went to the pipes.
  std::string shown() const;
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Keys typed at the terminal (Ctrl-C is "\x03", Ctrl-S "\x13").
  void type(std::string_view keys);
  // Closes the terminal, as closing its window does: the program, which leads the terminal's
  // session, is sent SIGHUP. Nothing more is shown after.
  void hang_up();
  // Reads until the terminal shows `text`; false at the limit.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit);
  // Reads for this long.
  void read_for(std::chrono::milliseconds span);
  // Reads until the program has ended (then what is left); its wait status, none at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // When the end was seen (reads look every 10 ms at most).
  std::chrono::steady_clock::time_point ended_at() const { return ended_at_; }

 private:
  // One look: what is there to read, and whether the program has ended.
  void pump(int timeout_ms);

  long pid_ = -1;
  int master_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string term_, out_, err_;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point ended_at_{};
};

// One sandbox, one feed, one kit per test; the environment points the program at them.
class Rig {
 public:
  explicit Rig(DemoFeedOptions options = {});

  // Standard input from the null device (not a terminal), output to pipes.
  Ran run(const std::vector<std::string>& args);
  // The same, with the program started by another (its command words come first).
  Ran run_under(const std::vector<std::string>& wrapper, const std::vector<std::string>& args);
  // Standard input on a pseudo-terminal fed `input` (no echo); with `tty_output` standard output
  // is the same terminal, else a pipe. Standard error goes to a pipe.
  Ran run_on_terminal(const std::vector<std::string>& args, const std::string& input, bool tty_output);
  // Starts the program on a pseudo-terminal and returns at once.
  std::unique_ptr<OnTerminal> start_on_terminal(const std::vector<std::string>& args, OnTerminal::Streams streams = {});
  // Starts the program and returns at once: standard input from the null device, output to two
  // files of the rig's own folder (named after `name`).
  Started start(const std::vector<std::string>& args, const std::string& name);

  std::filesystem::path sandbox() const { return root_ / "sandbox"; }
  // The download cache of the feed's channel.
  std::filesystem::path cache() const;
  std::filesystem::path models() const;
  std::filesystem::path app_dir() const;
  std::filesystem::path key_store_dir() const;
  // Where an artifact of the feed ends up once installed.
  std::filesystem::path placed(const DemoArtifact& artifact) const;
  // True when the artifact is at its place with the feed's digest.
  bool installed(const DemoArtifact& artifact) const;
  // The components whose every artifact is installed.
  std::vector<std::string> installed_components() const;
  // GET requests the feed answered for the file.
  std::size_t gets_of(const std::string& file) const;

  DemoFeed& feed() { return *feed_; }
  FakeKit& kit() { return kit_; }

 private:
  ScratchDir root_;
  ProxyEnvCleared no_proxy_;
  FakeKit kit_;
  std::unique_ptr<DemoFeed> feed_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The bytes of the partial files (".part") under the folder.
std::uint64_t partial_bytes(const std::filesystem::path& dir);
// The names of the files whose download is partial under the folder (a ".part" with bytes in it
// beside them), sorted.
std::vector<std::string> partial_files(const std::filesystem::path& dir);
// True when the feed answered a GET for one of the files from past its first byte, or one for the
// bytes after its end (the partial file was whole): a resumed download, not one started over.
bool resumed_any(DemoFeed& feed, const std::vector<std::string>& files);

// The SHA-256 of a regular file in hex; empty when there is none at the path.
std::string file_sha256(const std::filesystem::path& path);

// Every regular file under the folder, recursively.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir);

// The boot record the program sees, from the test driver under the same environment.
nlohmann::json boot_record();

}  // namespace dh::test::e2e
