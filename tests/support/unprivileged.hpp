#pragma once
// Tests of "access denied" roads: CI runs as root, and root is never refused a write, so those
// tests run their body as the unprivileged user 65534 through setpriv.
//
//   TEST(Place, DeniedFolder) {
//     if (dh::test::rerun_unprivileged()) return;  // as root: the test ran again as uid 65534
//     ... the body, running as uid 65534 ...
//   }
#include <filesystem>
#include <string>
#include <vector>

namespace dh::test {

inline constexpr unsigned unprivileged_uid = 65534;

// As root: runs the current test again in a fresh copy of this test program as uid 65534 (the
// environment is passed on, so paths can be handed over in variables), reports that run's
// failures, and returns true. Otherwise (the copy itself, or a test run that is not root)
// returns false and the body runs here.
bool rerun_unprivileged();

// The command line that runs `argv` as uid 65534 (unchanged when not root).
std::vector<std::string> as_unprivileged(std::vector<std::string> argv);

// Hands the path, and everything under it, to uid 65534, and makes its parent folders passable.
void give_to_unprivileged(const std::filesystem::path& path);

}  // namespace dh::test
