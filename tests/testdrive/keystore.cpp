// keystore-seal DIR ID=KEY...: seals the keys into the store in DIR; prints the count.
#include <cstdio>
#include <map>
#include <string>

#include "install/keystore.hpp"
#include "testdrive.hpp"

namespace {

int seal(std::span<char*> args) {
  if (args.empty()) return 2;
  std::map<std::string, std::string> keys;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string kv = args[i];
    auto eq = kv.find('=');
    if (eq == std::string::npos) return 2;
    keys[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  auto r = dh::seal_key_store(args[0], keys);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%zu\n", *r);
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("keystore-seal", "DIR ID=KEY...", seal);
