#include "support/fake_kit.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/unprivileged.hpp"

namespace dh::test {
namespace {

std::string old_path() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/usr/bin:/bin";
}

// One JSON value per line. A log that does not exist reads as empty, so a fake that never ran has
// no calls; a line that is not JSON throws.
std::vector<nlohmann::json> read_log(const std::filesystem::path& log) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Keyed by the file name alone: two fakes called "setup.exe" in different folders share these
// settings and one log.
void behave(const std::filesystem::path& dir, const std::string& name, const ToolBehaviour& b) {
  write_file(dir / (name + ".exit"), std::to_string(b.code));
  write_file(dir / (name + ".stdout"), b.out);
  write_file(dir / (name + ".stderr"), b.err);
}

void link_to(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_directories(link.parent_path());
  // create_symlink throws when the name is taken, so an older link goes first; a missing one is no
  // error here.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(target, link);
}

}  // namespace

FakeKit::FakeKit()
    : kit_env_("DH_FAKE_DIR", dir_.path().string()),
      path_env_("PATH", (dir_.path() / "bin").string() + ":" + old_path()) {
  std::filesystem::create_directories(bin());
}

std::filesystem::path FakeKit::tool(const std::string& name, const ToolBehaviour& behaviour) {
  auto file = bin() / name;
  tool_at(file, behaviour);
  return file;
}

void FakeKit::tool_at(const std::filesystem::path& file, const ToolBehaviour& behaviour) {
  link_to(reachable_program(DH_FAKE_TOOL), file);
  behave(dir(), file.filename().string(), behaviour);
}

void FakeKit::require_administrator(const std::filesystem::path& program) {
  // The suffix is added to the full name: "setup.exe" gets "setup.exe.manifest".
  write_file(program.string() + ".manifest",
             "<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>\n");
}

void FakeKit::powershell(PsMode mode, const std::optional<std::filesystem::path>& grant_folder) {
  link_to(reachable_program(DH_FAKE_POWERSHELL), bin() / "powershell");
  // In the order of PsMode, whose value is the index: Hold is 3 and writes "hold".
  const char* names[] = {"approve", "decline", "grant", "hold"};
  write_file(dir() / "powershell.mode", names[static_cast<int>(mode)]);
  write_file(dir() / "powershell.grant", grant_folder ? grant_folder->string() : std::string());
}

std::vector<ToolCall> FakeKit::calls(const std::string& name) const {
  std::vector<ToolCall> calls;
  for (auto& j : read_log(dir() / (name + ".log")))
    calls.push_back(ToolCall{j["args"].get<std::vector<std::string>>(), j["cwd"].get<std::string>()});
  return calls;
}

std::vector<nlohmann::json> FakeKit::elevated_calls() const { return read_log(dir() / "powershell.log"); }

void FakeKit::share_with_unprivileged() const { give_to_unprivileged(dir()); }

}  // namespace dh::test
