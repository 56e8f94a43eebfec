/*
 * Checks where the program finds its payload: in an overlay appended to its own executable, or in
 * one of several folders. An overlay file is built from an image, entry bytes, an index and a
 * trailer that gives the index's length, and reading works back from that trailer. The folder
 * tests build a small tree in a temporary folder and steer the search with two environment
 * variables. The last test brings both together by running a copy of the test driver before and
 * after an overlay is appended.
 */
#include "manifest/payload.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "manifest/paths_support.hpp"
#include "platform/folders.hpp"

namespace dh {
namespace {

namespace fs = std::filesystem;
using test::EnvOverrides;
using test::TempDir;

// The length takes 8 bytes, lowest first, whatever the byte order of the machine: 258 gives 02 01
// and six zero bytes. The magic follows and ends the file.
std::string trailer(uint64_t len, std::string_view magic = overlay_magic) {
  std::string t;
  for (int i = 0; i < 8; ++i) t += static_cast<char>((len >> (8 * i)) & 0xff);
  t += magic;
  return t;
}

// Opening replaces what was there, so tests can write to one path again and again. The stream
// closes on return, so a reader sees the full content.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// An image, the entries' bytes, the index and a trailer announcing `announced` (default: the index's length).
std::string overlay(const std::string& index, std::optional<uint64_t> announced = std::nullopt) {
  // The image is 16 bytes, so ENTRY-A lies at 16 with length 7 and ENTRY-BB at 23 with length 8.
  // The literal is split after "\x7f" because the E and F that follow would otherwise be read as
  // more hex digits.
  return std::string("\x7f" "ELF image bytes", 16) + "ENTRY-A" + "ENTRY-BB" + index + trailer(announced.value_or(index.size()));
}

// ---- the index ------------------------------------------------------------------------------

TEST(ParseOverlayIndex, RecordsInBothForms) {
  auto r = parse_overlay_index(
      R"( [{"name":"a.bin","offset":16,"len":7,"sha256":"ab","extra":{"x":[1]}},)"
      R"(["b.bin",23,8],["c.bin",0,0,null],{"len":1,"offset":18446744073709551615,"name":"d"}] )");
  // Prints the parser's error on failure; the checks below need the value.
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 4u);
  // OverlayEntry takes the hash before the offset and length, while the list form in the index has
  // it last. The unknown key "extra" is ignored.
  EXPECT_EQ((*r)[0], (OverlayEntry{"a.bin", "ab", 16, 7}));
  EXPECT_EQ((*r)[1], (OverlayEntry{"b.bin", std::nullopt, 23, 8}));
  // A null hash and a missing fourth item both mean that there is no hash.
  EXPECT_EQ((*r)[2], (OverlayEntry{"c.bin", std::nullopt, 0, 0}));
  // The largest 64-bit value must come through exactly; a detour through a double would round it
  // up to 2^64.
  EXPECT_EQ((*r)[3].offset, 18446744073709551615ull);
}

// One bad record rejects the whole index. Offsets must be written as plain whole numbers from 0 to
// 2^64 - 1, so 1.0 and 1e2 fail although their values are whole. A repeated key, or a list form
// with two or five items, fails as well.
TEST(ParseOverlayIndex, FaultsMeanNoOverlay) {
  const std::vector<std::string> bad = {
      "",
      "{}",
      R"([] x)",
      R"([][])",
      "\xEF\xBB\xBF[]",
      R"([{"name":"a","len":1}])",
      R"([{"name":"a","offset":-1,"len":1}])",
      R"([{"name":"a","offset":1.0,"len":1}])",
      R"([{"name":"a","offset":1e2,"len":1}])",
      R"([{"name":"a","offset":18446744073709551616,"len":1}])",
      R"([{"name":"a","offset":"1","len":1}])",
      R"([{"name":1,"offset":1,"len":1}])",
      R"([{"name":"a","offset":1,"len":1,"sha256":5}])",
      R"([{"name":"a","name":"b","offset":1,"len":1}])",
      R"([["a",1]])",
      R"([["a",1,2,null,5]])",
      R"(["a"])",
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_overlay_index(b)) << b;
}

TEST(IndexByName, LaterEntryReplacesEarlier) {
  auto idx = index_by_name({{"a", std::nullopt, 1, 1}, {"b", std::nullopt, 2, 2}, {"a", "ff", 3, 3}});
  ASSERT_EQ(idx.size(), 2u);
  // The later record replaces the earlier one whole, including its hash, offset and length.
  EXPECT_EQ(idx.at("a"), (OverlayEntry{"a", "ff", 3, 3}));
  EXPECT_EQ(idx.at("b").offset, 2u);
}

// ---- the overlay ----------------------------------------------------------------------------

TEST(ReadOverlay, ValidIndexWithDuplicateAndEntryBeyondTheEnd) {
  TempDir tmp;
  fs::path exe = tmp.path() / "setup";
  write_file(exe, overlay(R"([["a.bin",16,7],["b.bin",23,8,"cafe"],["a.bin",1000000,5]])"));
  auto o = read_overlay(exe);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->exe, exe);
  ASSERT_EQ(o->index.size(), 2u);
  // Offset 1000000 lies far past the end of this small file. Reading the index does not check
  // entries against the file's size, so the entry is kept and, being the later one, replaces the
  // good one.
  EXPECT_EQ(o->index.at("a.bin"), (OverlayEntry{"a.bin", std::nullopt, 1000000, 5}));
  EXPECT_EQ(o->index.at("b.bin"), (OverlayEntry{"b.bin", "cafe", 23, 8}));
}

// An empty list differs from no overlay: the result is present and holds no entries.
TEST(ReadOverlay, EmptyListIsAnOverlayWithoutEntries) {
  TempDir tmp;
  write_file(tmp.path() / "setup", overlay("[]"));
  auto o = read_overlay(tmp.path() / "setup");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->index.empty());
}

TEST(ReadOverlay, DamagedTrailerOrIndexMeansNone) {
  TempDir tmp;
  const std::string index = R"([["a",0,1]])";
  struct Case {
    const char* label;
    std::string content;
  };
  // L is the length in the trailer, and the trailer takes 16 bytes itself. In the "one byte
  // beyond" row the file has 2 + 16 = 18 bytes, while L = 3 asks for 19.
  const std::vector<Case> cases = {
      {"no overlay", std::string(4096, 'x')},
      {"shorter than a trailer", "OSTVNPLD"},
      {"empty file", ""},
      {"L = 0", overlay("", 0)},
      {"L + 16 beyond the file", overlay(index, 1000)},
      {"L + 16 one byte beyond", "[]" + trailer(3)},
      {"wrong magic", "xx" + index + trailer(index.size(), "OSTVNPLX")},
      {"trailing text after the list", overlay(index + " x")},
      {"entry without offset", overlay(R"([{"name":"a","len":1}])")},
      {"not a list", overlay(R"({"name":"a","offset":0,"len":1})")},
  };
  for (const auto& c : cases) {
    write_file(tmp.path() / "f", c.content);
    EXPECT_FALSE(read_overlay(tmp.path() / "f")) << c.label;
  }
  EXPECT_FALSE(read_overlay(tmp.path() / "missing"));
  EXPECT_FALSE(read_overlay(tmp.path()));  // a folder cannot be read
  // The whole file may be index and trailer.
  write_file(tmp.path() / "f", "[]" + trailer(2));
  // The tight case that must still work: L = 2 in a file of 18 bytes puts the start of the index
  // at offset 0.
  EXPECT_TRUE(read_overlay(tmp.path() / "f"));
}

TEST(ReadOverlay, IndexLengthBound) {
  TempDir tmp;
  // A list padded with whitespace to exactly 16 MiB is read; one byte more is refused, even
  // though the file is large enough for it.
  std::string index = "[" + std::string(overlay_index_max - 2, ' ') + "]";
  // Ties the constant to a fixed number: two brackets and the padding make 16777216 bytes.
  ASSERT_EQ(index.size(), 16u * 1024 * 1024);
  write_file(tmp.path() / "f", overlay(index));
  auto o = read_overlay(tmp.path() / "f");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->index.empty());
  // The extra leading space keeps the text a valid list, so nothing but its length can be the
  // reason for the refusal.
  write_file(tmp.path() / "f", overlay(" " + index));
  EXPECT_FALSE(read_overlay(tmp.path() / "f"));
}

// ---- the payload folders --------------------------------------------------------------------

class PayloadFolders : public ::testing::Test {
 protected:
  // Variables inherited from the caller would add candidates of their own. The tree starts with
  // the program alone and no payload folder, so each test creates just the folders it is about.
  void SetUp() override {
    env.unset("OSTRAVANE_PAYLOAD_DIR");
    env.unset("APPDIR");
    fs::create_directories(tmp.path() / "app" / "bin");
    exe = tmp.path() / "app" / "bin" / "setup";
    write_file(exe, "image");
    // The search returns resolved paths, and the temporary folder may itself lie behind a link.
    // Expected results are therefore built on this form.
    real = *platform::canonical_path(tmp.path());
  }
  // Left unresolved on purpose: candidates are compared as written, with their ".." still in them.
  std::string bin() const { return (tmp.path() / "app" / "bin").string(); }

  EnvOverrides env;
  TempDir tmp;
  fs::path exe;
  fs::path real;  // the temporary folder with its links resolved
};

TEST_F(PayloadFolders, CandidatesInOrder) {
  // With neither variable set, four candidates remain.
  auto four = payload_candidates(exe, "Duskharbor Setup");
  std::vector<fs::path> want = {bin() + "/payload", bin() + "/../Resources/payload",
                                bin() + "/../lib/Duskharbor Setup/payload", "/usr/lib/Duskharbor Setup/payload"};
  EXPECT_EQ(four, want);

  env.set("OSTRAVANE_PAYLOAD_DIR", "/pd");
  env.set("APPDIR", "/mnt/app");
  // OSTRAVANE_PAYLOAD_DIR goes to the front, but APPDIR comes after the folders around the program
  // and just before /usr/lib.
  auto six = payload_candidates(exe, "T");
  want = {"/pd",
          bin() + "/payload",
          bin() + "/../Resources/payload",
          bin() + "/../lib/T/payload",
          "/mnt/app/usr/lib/T/payload",
          "/usr/lib/T/payload"};
  EXPECT_EQ(six, want);

  // Set but empty still counts; not UTF-8 does not.
  env.set("OSTRAVANE_PAYLOAD_DIR", "");
  env.set("APPDIR", "/\xff");
  // Without a known program path the three folders around it become relative ones. The bad APPDIR
  // is dropped, which leaves five.
  auto five = payload_candidates(std::nullopt, "T");
  want = {"", "payload", "../Resources/payload", "../lib/T/payload", "/usr/lib/T/payload"};
  EXPECT_EQ(five, want);
}

TEST_F(PayloadFolders, NothingExistsGivesTheFirstCandidateAsWritten) {
  // With no folder to resolve, the result is the plain first candidate, so it is compared with
  // bin() and not with real.
  EXPECT_EQ(find_payload_dir(exe, "T").path, bin() + "/payload");
  env.set("OSTRAVANE_PAYLOAD_DIR", (tmp.path() / "missing").string());
  EXPECT_EQ(find_payload_dir(exe, "T").path, tmp.path() / "missing");
}

TEST_F(PayloadFolders, FirstExistingFolderWinsCanonicalised) {
  // The variable names a missing folder while one lies beside the program: the latter wins.
  env.set("OSTRAVANE_PAYLOAD_DIR", (tmp.path() / "missing").string());
  fs::create_directories(tmp.path() / "app" / "Resources" / "payload");
  // Found as bin/../Resources/payload and returned without the "..".
  EXPECT_EQ(find_payload_dir(exe, "T").path, real / "app" / "Resources" / "payload");
  fs::create_directory(tmp.path() / "app" / "bin" / "payload");
  // The folder beside the program comes earlier in the list, so it wins although Resources still
  // exists.
  EXPECT_EQ(find_payload_dir(exe, "T").path, real / "app" / "bin" / "payload");

  // The variable's folder comes first when it exists; a link to it is resolved.
  fs::create_directory(tmp.path() / "mine");
  fs::create_directory_symlink(tmp.path() / "mine", tmp.path() / "link");
  env.set("OSTRAVANE_PAYLOAD_DIR", (tmp.path() / "link").string());
  auto d = find_payload_dir(exe, "T");
  EXPECT_EQ(d.path, real / "mine");
  // Here the canonical form is a plain absolute path: no "\\?\" prefix, no "..", no link.
  EXPECT_TRUE(d.path.native().starts_with("/"));

  // A file of that name is no folder.
  env.set("OSTRAVANE_PAYLOAD_DIR", exe.string());
  // The variable now names the program file itself. It is passed over, and the search goes on to
  // the next candidate.
  EXPECT_EQ(find_payload_dir(exe, "T").path, real / "app" / "bin" / "payload");
}

TEST_F(PayloadFolders, AppdirAndTitleFolders) {
  fs::create_directories(tmp.path() / "appimage" / "usr" / "lib" / "My App" / "payload");
  env.set("APPDIR", (tmp.path() / "appimage").string());
  EXPECT_EQ(find_payload_dir(exe, "My App").path, real / "appimage" / "usr" / "lib" / "My App" / "payload");
  fs::create_directories(tmp.path() / "app" / "lib" / "My App" / "payload");
  // ../lib/<title>/payload comes before the APPDIR folder, so creating it changes the answer
  // although both exist.
  EXPECT_EQ(find_payload_dir(exe, "My App").path, real / "app" / "lib" / "My App" / "payload");
}

}  // namespace
}  // namespace dh

namespace dh {
namespace {

// The running program's own file: a copy of the test driver, with and without an overlay.
TEST(LocatePayload, RunningProgramWithAndWithoutOverlay) {
  TempDir tmp;
  // The program sits one level down so that ../lib/T/payload falls inside the temporary folder.
  fs::create_directory(tmp.path() / "bin");
  fs::path copy = tmp.path() / "bin" / "setup";
  // The overlay goes onto the running program's own file, so the test works on a copy and leaves
  // the built driver alone.
  fs::copy_file(DH_TESTDRIVE, copy);
  fs::permissions(copy, fs::perms::owner_all);
  fs::path real = *platform::canonical_path(tmp.path());
  const std::string run = "env -u OSTRAVANE_PAYLOAD_DIR -u APPDIR " + test::shell_quote(copy.string()) + " payload T";

  // No payload folder exists yet, so this is the first candidate. It starts with the resolved
  // folder because the program's path comes from the system.
  EXPECT_EQ(test::run_output(run), "dir " + (real / "bin" / "payload").string() + "\n");
  fs::create_directories(tmp.path() / "lib" / "T" / "payload");
  EXPECT_EQ(test::run_output(run), "dir " + (real / "lib" / "T" / "payload").string() + "\n");

  // Three records with "a.bin" twice, so two names remain.
  const std::string index = R"([["a.bin",0,4],{"name":"b.bin","offset":4,"len":4},["a.bin",8,4]])";
  {
    // Append mode keeps the program image in front, so the file still runs. The block closes the
    // stream before the next run: Linux refuses to start a file that is open for writing, and the
    // end of the data might not be written yet.
    std::ofstream out(copy, std::ios::binary | std::ios::app);
    out << "AAAABBBBCCCC" << index << trailer(index.size());
  }
  // The path as the system reports it (links resolved), and two names.
  EXPECT_EQ(test::run_output(run), "embedded " + (real / "bin" / "setup").string() + " 2\n");
}

}  // namespace
}  // namespace dh
