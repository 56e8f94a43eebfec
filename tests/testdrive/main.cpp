/*
 * Runs the command named by the first word and passes its exit code on; without a known name it
 * lists the registered commands and returns 2. Commands enter one shared table during static
 * initialization, before main looks there.
 */
#include <cstdio>
#include <map>
#include <string>

#include "testdrive.hpp"

namespace testdrive {
namespace {

struct Entry {
  std::string usage;
  Command fn;
};

std::map<std::string, Entry>& table() {
  // Built on first use, because registrations in other source files may run before this file's own
  // statics are set up.
  static std::map<std::string, Entry> t;
  return t;
}

}  // namespace

Registration::Registration(const char* name, const char* usage, Command fn) { table()[name] = Entry{usage, fn}; }

}  // namespace testdrive

int main(int argc, char** argv) {
  auto& t = testdrive::table();
  if (argc >= 2) {
    auto it = t.find(argv[1]);
    if (it != t.end()) return it->second.fn(std::span<char*>(argv + 2, argv + argc));
  }
  std::fputs("usage: testdrive COMMAND ...\n", stderr);
  for (auto& [name, e] : t) std::fprintf(stderr, "  testdrive %s %s\n", name.c_str(), e.usage.c_str());
  return 2;
}
