#pragma once
// The test driver: each file under tests/testdrive/ registers its own commands with
// TESTDRIVE_COMMAND, so the behaviour can be checked from the shell.
#include <span>
#include <string>

namespace testdrive {

// args holds the words after the command name. Returns the exit code.
using Command = int (*)(std::span<char*> args);

struct Registration {
  Registration(const char* name, const char* usage, Command fn);
};

}  // namespace testdrive

#define TESTDRIVE_CAT2(a, b) a##b
#define TESTDRIVE_CAT(a, b) TESTDRIVE_CAT2(a, b)
#define TESTDRIVE_COMMAND(name, usage, fn) \
  static ::testdrive::Registration TESTDRIVE_CAT(testdrive_reg_, __LINE__)(name, usage, fn)
