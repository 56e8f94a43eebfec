// testdrive live: the live manifest that a boot would adopt over the embedded one.
#include <cstdio>

#include "manifest/http_client.hpp"
#include "manifest/live.hpp"
#include "platform/json_text.hpp"
#include "testdrive.hpp"

namespace {

int live(std::span<char*>) {
  auto client = dh::http_client();
  auto held = dh::Manifest::embedded();
  auto found = dh::fetch_live_manifest(held, *client);
  std::puts(found ? dh::to_text(found->echo()).c_str() : "none");
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("live", "(prints the echo of the live manifest that would be adopted, or none)", live);
