// testdrive probe MODELS_DIR: the machine profile's JSON form, one line.
// testdrive disk PATH: [free,total] in GB of 10^9 bytes, [null,null] when no volume matches.
#include <cstdio>

#include "manifest/probe.hpp"
#include "platform/json_text.hpp"
#include "testdrive.hpp"

namespace {

int probe(std::span<char*> args) {
  if (args.size() != 1) {
    std::fputs("usage: testdrive probe MODELS_DIR\n", stderr);
    return 2;
  }
  nlohmann::json j = dh::probe_machine(args[0]);
  std::puts(dh::to_text(j).c_str());
  return 0;
}

int disk(std::span<char*> args) {
  if (args.size() != 1) {
    std::fputs("usage: testdrive disk PATH\n", stderr);
    return 2;
  }
  auto space = dh::disk_space(args[0]);
  auto figure = [](std::optional<double> v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  std::puts(dh::to_text(nlohmann::json::array({figure(space.free_gb), figure(space.total_gb)})).c_str());
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("probe", "MODELS_DIR", probe);
TESTDRIVE_COMMAND("disk", "PATH", disk);
