#pragma once
// Driving the built duskharbor-setup as a child process in a sandbox, against the demo feed on
// 127.0.0.1, with fake outside programs first on PATH.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

// Every regular file under the folder, recursively.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir);

// The boot record the program sees, from the test driver under the same environment.
nlohmann::json boot_record();

}  // namespace dh::test::e2e
