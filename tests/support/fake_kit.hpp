#pragma once
// The fake outside programs on a test PATH (see tests/fakes/README.md).
//
//   dh::test::FakeKit kit;                 // bin/ first on PATH, DH_FAKE_DIR set, both restored
//   kit.tool("tar", {.code = 2, .err = "tar: broken\n"});
//   kit.powershell(dh::test::PsMode::Decline);
//   ... run the code under test ...
//   kit.calls("tar")        -> [{args, cwd}, ...]
//   kit.elevated_calls()    -> [{program, args, stop, task_copy, ...}, ...]
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scratch.hpp"

namespace dh::test {

struct ToolBehaviour {
  int code = 0;
  std::string out{};  // printed on standard output
  std::string err{};  // printed on standard error
};

struct ToolCall {
  std::vector<std::string> args;
  std::string cwd;
};

enum class PsMode { Approve, Decline, Grant, Hold };

class FakeKit {
 public:
  // The kit's folder: "bin" (put first on PATH) and the logs and settings of the fakes.
  FakeKit();
  FakeKit(const FakeKit&) = delete;
  FakeKit& operator=(const FakeKit&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }

  // Installs the recording fake under `name` in bin/ (or sets its behaviour again); returns its path.
  std::filesystem::path tool(const std::string& name, const ToolBehaviour& behaviour = {});
  // The same fake at any path (a downloaded installer, an installed app ...).
  void tool_at(const std::filesystem::path& file, const ToolBehaviour& behaviour = {});
  // Writes the sidecar that makes the program layer refuse to start it without elevation.
  void require_administrator(const std::filesystem::path& program);

  // Installs the fake PowerShell in bin/ with its mode; Grant makes `grant_folder` writable first.
  void powershell(PsMode mode, const std::optional<std::filesystem::path>& grant_folder = std::nullopt);

  // The calls a recording fake logged, in order (by the file name it ran under).
  std::vector<ToolCall> calls(const std::string& name) const;
  // The elevated starts the fake PowerShell logged.
  std::vector<nlohmann::json> elevated_calls() const;

  // Lets uid 65534 use the kit (run its fakes, write their logs).
  void share_with_unprivileged() const;

 private:
  ScratchDir dir_;
  ScopedEnv kit_env_;
  ScopedEnv path_env_;
};

}  // namespace dh::test
