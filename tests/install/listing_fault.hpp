#pragma once
// Folders whose listing fails: this test program's own `readdir` stands in front of the C
// library's and, for the folder named here, fails the given number of calls with `error` before
// it reads on. The system gives no other way to provoke an entry that cannot be read.
#include <filesystem>

namespace dh::test {

void fail_listing(const std::filesystem::path& folder, int calls, int error);

}  // namespace dh::test
