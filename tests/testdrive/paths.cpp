// testdrive dirs [FILE] | testdrive expand TEMPLATE | testdrive payload TITLE
// Folders, path templates and the payload, as the engine sees them.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"
#include "manifest/payload.hpp"
#include "platform/json_text.hpp"
#include "testdrive.hpp"

namespace {

// The folders as the engine's constructor finds them: the located payload, then the manifest's locations.
dh::Dirs engine_dirs(const dh::Manifest& m) {
  // The payload is looked up by the title this manifest gives, so another manifest may lead to
  // another payload and, through it, to other folders.
  dh::PayloadSource src = dh::locate_payload(dh::installer_title(m));
  // The order matters: the folders are discovered from the payload's path first, and the
  // manifest's locations are then applied to that result.
  return dh::apply_locations(dh::Dirs::discover(src.path()), m);
}

int dirs_cmd(std::span<char*> args) {
  if (args.size() > 1) {
    std::fputs("usage: testdrive dirs [FILE]\n", stderr);
    return 2;
  }
  // Starts out default-built and is filled by exactly one of the two branches below before its
  // folders are worked out.
  dh::Manifest m;
  if (args.empty()) {
    m = dh::Manifest::embedded();
  } else {
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", args[0]);
      return 1;
    }
    // The braces keep this line from being read as the declaration of a function, which round
    // brackets would allow here.
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto r = dh::Manifest::from_json(text);
    if (!r) {
      // Failures are reported on standard error, so standard output carries nothing but the JSON
      // line.
      std::fprintf(stderr, "unreadable: %s\n", r.error().c_str());
      return 1;
    }
    m = std::move(*r);
  }
  std::printf("%s\n", dh::to_text(dh::json(engine_dirs(m))).c_str());
  return 0;
}

int expand_cmd(std::span<char*> args) {
  if (args.size() != 1) {
    std::fputs("usage: testdrive expand TEMPLATE\n", stderr);
    return 2;
  }
  // The folders come from the embedded manifest here; unlike dirs, this command takes no FILE that
  // could move them.
  std::printf("%s\n", dh::expand_placeholders(args[0], engine_dirs(dh::Manifest::embedded())).c_str());
  return 0;
}

// Takes the title straight from the command line, where engine_dirs derives it from a manifest, so
// the lookup can be tried for any title.
int payload_cmd(std::span<char*> args) {
  if (args.size() != 1) {
    std::fputs("usage: testdrive payload TITLE\n", stderr);
    return 2;
  }
  dh::PayloadSource src = dh::locate_payload(args[0]);
  // A null pointer means the payload is not embedded, and its path is printed instead. For an
  // embedded one the line ends with the number of entries in its index.
  if (const auto* e = src.embedded())
    std::printf("embedded %s %zu\n", dh::path_text(e->exe).c_str(), e->index.size());
  else
    std::printf("dir %s\n", dh::path_text(src.path()).c_str());
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("dirs", "[FILE]  (the installer's folders as JSON; FILE's locations, default the embedded manifest)",
                  dirs_cmd);
TESTDRIVE_COMMAND("expand", "TEMPLATE  (the template expanded against those folders)", expand_cmd);
TESTDRIVE_COMMAND("payload", "TITLE  (where the payload of this program is: embedded EXE N | dir PATH)", payload_cmd);
