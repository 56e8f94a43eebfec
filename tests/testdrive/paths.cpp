// Folders, path templates and the payload, as the engine sees them.
#include <cstdio>
#include <string>

#include "manifest/paths.hpp"
#include "manifest/payload.hpp"
#include "testdrive.hpp"

namespace {

int payload_cmd(std::span<char*> args) {
  if (args.size() != 1) {
    std::fputs("usage: testdrive payload TITLE\n", stderr);
    return 2;
  }
  dh::PayloadSource src = dh::locate_payload(args[0]);
  if (const auto* e = src.embedded())
    std::printf("embedded %s %zu\n", dh::path_text(e->exe).c_str(), e->index.size());
  else
    std::printf("dir %s\n", dh::path_text(src.path()).c_str());
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("payload", "TITLE  (where the payload of this program is: embedded EXE N | dir PATH)", payload_cmd);
