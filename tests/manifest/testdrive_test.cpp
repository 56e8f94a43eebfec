/*
 * Runs the test driver as a separate process and checks its exit code and standard output. Each
 * call to run writes the input to a file, lets the shell feed it to the driver and collects the
 * output until the driver ends. Both commands, echo and resolve, are tried on the embedded
 * manifest and on a small one passed through standard input.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

struct Outcome {
  int code;
  std::string out;
};

// Runs the test driver through the shell, with `input` on its standard input.
Outcome run(const std::string& args, const std::string& input = "") {
  auto dir = std::filesystem::temp_directory_path() / ("dh-testdrive-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in_path = dir / "stdin";
  // The temporary stream closes at the end of this statement, so the input is fully written before
  // the command starts.
  std::ofstream(in_path, std::ios::binary) << input;
  std::string cmd = std::string("'") + DH_TESTDRIVE + "' " + args + " < '" + in_path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for the shell to end and yields its status; a shell ended by a signal has no exit code
  // and gives -1.
  int status = ::pclose(p);
  std::filesystem::remove_all(dir);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

const std::string minimal =
    R"({"schema": 1, "platform": {"id": "p", "name": "P", "os": "windows", "channel": "C"},)"
    R"( "remote": {"base": "b"}, "components": [{"id": "x", "name": "X", "artifacts": [], "requires": ["y"]},)"
    R"( {"id": "y", "name": "Y", "priority": 90, "artifacts": []}]})";

TEST(Testdrive, EchoPrintsCompactSortedJson) {
  Outcome r = run("echo --embedded");
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(r.out.ends_with("}\n"));
  auto j = nlohmann::json::parse(r.out);
  // The json type keeps object keys sorted and dump() adds no spaces, so equality proves the
  // output has both properties.
  EXPECT_EQ(j.dump() + "\n", r.out);  // compact, keys sorted
  EXPECT_EQ(j["platform"]["id"], "win");

  Outcome s = run("echo -", minimal);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(nlohmann::json::parse(s.out)["components"][1]["priority"], 90);
}

TEST(Testdrive, UnreadableDocuments) {
  // A byte order mark is enough to make an otherwise readable manifest unreadable.
  Outcome r = run("echo -", "\xEF\xBB\xBF" + minimal);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("unreadable: ")) << r.out;
  Outcome missing = run("echo /nonexistent/manifest.json");
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.starts_with("unreadable: ")) << missing.out;
  Outcome resolve = run("resolve - x", "{}");
  EXPECT_EQ(resolve.code, 1);
  EXPECT_TRUE(resolve.out.starts_with("unreadable: ")) << resolve.out;
}

TEST(Testdrive, ResolvePrintsOneIdPerLine) {
  // The unknown "nobody" is passed over silently, while x brings in y and has to wait for it.
  EXPECT_EQ(run("resolve - x nobody", minimal).out, "y\nx\n");
  Outcome d = run("resolve --embedded voice-pack starter-brain");
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.out, "duskharbor\nstarter-brain\nvoice-pack\n");
}

}  // namespace
