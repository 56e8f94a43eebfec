/*
 * Checks how template text becomes a path: a home prefix and named placeholders are filled in from
 * a Dirs record, and the slashes of the result are then made to fit its start. The first tests use
 * hand-built records, so their results do not hang on the machine. The DirsDiscover tests build
 * the record from environment variables, and ApplyLocations changes its models folder from a
 * manifest's entries. The last group runs the test driver through the shell to check the same
 * steps in a real process. Changes to this process's environment go through EnvOverrides, which
 * puts the old values back when a test ends.
 */
#include "manifest/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "manifest/paths_support.hpp"
#include "platform/json_text.hpp"

namespace dh {
namespace {

using test::EnvOverrides;

// A record with Windows-style folders, so the slash rule shows.
Dirs win_dirs() {
  Dirs d;
  d.home = "C:\\Users\\ana";
  d.data = "C:\\Users\\ana\\AppData\\Local\\Ostravane";
  d.config = "C:\\Users\\ana\\AppData\\Roaming\\Ostravane";
  d.cache = "C:\\Users\\ana\\AppData\\Local\\Ostravane\\installer";
  d.models = "C:\\Users\\ana\\AppData\\Local\\Ostravane\\models";
  d.claude = "C:\\Users\\ana\\.claude";
  // The leading "\\?\" lets the {payload} case show that two backslashes at the start, and not
  // just a drive letter, turn the later slashes round.
  d.payload = "\\\\?\\C:\\dist\\payload";
  return d;
}

// No value here starts with a drive letter or two backslashes, so text that begins with one of
// these folders keeps its forward slashes.
Dirs posix_dirs() {
  Dirs d;
  d.home = "/home/ana";
  d.data = "/home/ana/.local/share/Ostravane";
  d.config = "/home/ana/.config/Ostravane";
  d.cache = "/home/ana/.cache/Ostravane/installer";
  d.models = "/home/ana/.local/share/Ostravane/models";
  d.claude = "/home/ana/.claude";
  d.payload = "/opt/dist/payload";
  return d;
}

// Placeholders 7-9 come from the environment; every case starts from a known one.
void clear_env(EnvOverrides& env) {
  // OSTRAVANE_SANDBOX has to go too, since it takes precedence over the other three. EnvOverrides
  // saves a variable's value at its first change, so a later set() in the same test does not spoil
  // what is restored.
  for (const char* v : {"OSTRAVANE_SANDBOX", "LOCALAPPDATA", "APPDATA", "ProgramFiles"}) env.unset(v);
}

struct ExpandCase {
  const char* tmpl;
  const char* want;
};

// The slash rule looks at the expanded text, not at the template. "~/a/b" first becomes
// "C:\Users\ana/a/b"; that starts with a letter, a colon and a separator, so its forward slashes
// are turned and the result is "C:\Users\ana\a\b".
TEST(ExpandPlaceholders, HomePrefixAndSlashRule) {
  EnvOverrides env;
  clear_env(env);
  const std::vector<ExpandCase> cases = {
      {"~", "C:\\Users\\ana"},
      {"~/", "C:\\Users\\ana\\"},
      {"~/a/b", "C:\\Users\\ana\\a\\b"},
      // "~" followed by a backslash or a name, or "~/" further on, is no home prefix.
      {"~\\a", "~\\a"},
      {"~ana/x", "~ana/x"},
      {"x/~/y", "x/~/y"},
      {"{home}/x", "C:\\Users\\ana\\x"},
      // Drive letters of either case; two leading backslashes; "://" anywhere keeps every slash.
      {"c:/a/b", "c:\\a\\b"},
      {"Z:\\a/b", "Z:\\a\\b"},
      {"\\\\srv/share/x", "\\\\srv\\share\\x"},
      {"C:/get?u=https://host/p", "C:/get?u=https://host/p"},
      {"{data}/x?u=http://h/p", "C:\\Users\\ana\\AppData\\Local\\Ostravane/x?u=http://h/p"},
      {"https://host/{os}/{arch}", "https://host/windows/x86_64"},
      // Too short, no slash after the colon, not a letter, or rooted at "/": slashes stay.
      {"C:", "C:"},
      {"C:a/b", "C:a/b"},
      {"1:/a", "1:/a"},
      {"/a/b", "/a/b"},
      {"a/b", "a/b"},
      // Unknown braces and other letter case are no placeholders.
      {"{claude}/x", "{claude}/x"},
      {"{Home}/{OS}", "{Home}/{OS}"},
      {"{payload}/f.bin", "\\\\?\\C:\\dist\\payload\\f.bin"},
      {"{os}-{arch}-{os}", "windows-x86_64-windows"},
      {"", ""},
  };
  const Dirs d = win_dirs();
  // All rows fail on this one line, so the message names the template.
  for (const auto& c : cases) EXPECT_EQ(expand_placeholders(c.tmpl, d), c.want) << "template " << c.tmpl;
}

// The steps run in a fixed order, each over the whole text left by the one before. The
// expectations pin home before os, home before models, and data before cache; changing that order
// changes results.
TEST(ExpandPlaceholders, EachStepWorksOnThePreviousResult) {
  EnvOverrides env;
  clear_env(env);
  Dirs d = posix_dirs();
  // A later placeholder inside an earlier value is expanded; an earlier one is not.
  d.home = "/h/{os}";
  d.models = "/m/{home}";
  d.data = "/d/{cache}";
  d.cache = "/c";
  // "{home}/x" becomes "/h/{os}/x", and the later step for {os} makes that "/h/windows/x".
  EXPECT_EQ(expand_placeholders("{home}/x", d), "/h/windows/x");
  // The {home} step has already run when {models} brings in a new "{home}", so it stays as text.
  EXPECT_EQ(expand_placeholders("{models}", d), "/m/{home}");
  // Values are put in as plain text, not joined as paths: "/d/" followed by "/c" keeps both
  // slashes.
  EXPECT_EQ(expand_placeholders("{data}", d), "/d//c");
  EXPECT_EQ(expand_placeholders("~/a", d), "/h/windows/a");
}

// Within one step the inserted value is not searched again. A scan that started over after each
// replacement would find "{home}" in the value it had just put in and would not end.
TEST(ExpandPlaceholders, ValueHoldingItsOwnPlaceholderDoesNotLoop) {
  EnvOverrides env;
  clear_env(env);
  Dirs d = posix_dirs();
  d.home = "{home}{home}";
  d.data = "x{data}";
  // Two placeholders, each replaced once by a value that holds two, give four.
  EXPECT_EQ(expand_placeholders("{home}/{home}", d), "{home}{home}/{home}{home}");
  EXPECT_EQ(expand_placeholders("{data}{data}", d), "x{data}x{data}");
}

TEST(ExpandPlaceholders, WindowsFoldersFromEnvironmentOrSandbox) {
  EnvOverrides env;
  clear_env(env);
  const Dirs d = posix_dirs();
  // Unset: the empty text, so the rest keeps its forward slashes.
  EXPECT_EQ(expand_placeholders("{localAppData}/Ostravane/rt", d), "/Ostravane/rt");
  // One value is in Windows form and one is not, to show that the value at the start of the text
  // decides the slashes, not the placeholder's name.
  env.set("LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local");
  env.set("APPDATA", "/roam");
  env.set("ProgramFiles", "\xff\xfe");  // not UTF-8: counts as unset
  EXPECT_EQ(expand_placeholders("{localAppData}/Ostravane/rt", d), "C:\\Users\\ana\\AppData\\Local\\Ostravane\\rt");
  EXPECT_EQ(expand_placeholders("{appData}/x", d), "/roam/x");
  EXPECT_EQ(expand_placeholders("{programFiles}/x", d), "/x");

  // The three variables are still set here, so these results show that the sandbox wins. The
  // folder name below it is the variable's name in lower case.
  env.set("OSTRAVANE_SANDBOX", "/sb");
  EXPECT_EQ(expand_placeholders("{localAppData}", d), "/sb/localappdata");
  EXPECT_EQ(expand_placeholders("{appData}", d), "/sb/appdata");
  EXPECT_EQ(expand_placeholders("{programFiles}/app", d), "/sb/programfiles/app");
  // Read anew at each call.
  env.set("OSTRAVANE_SANDBOX", "");
  // An empty sandbox counts as none, so APPDATA from above applies again.
  EXPECT_EQ(expand_placeholders("{appData}", d), "/roam");
}

// The walk reaches strings at any depth, here inside an object inside a list. The key "{home}"
// stays as written, and numbers, booleans and null pass through unchanged.
TEST(ExpandPlaceholders, JsonValueKeepsShapeAndKeys) {
  EnvOverrides env;
  clear_env(env);
  auto in = json::parse(R"({"{home}": ["{os}", 42, 1.5, true, null, {"k": "~/x"}], "n": -3})");
  auto want = json::parse(R"({"{home}": ["windows", 42, 1.5, true, null, {"k": "/home/ana/x"}], "n": -3})");
  EXPECT_EQ(expand_placeholders_json(in, posix_dirs()), want);
  // A value that is itself a string, with no list or object around it, is expanded too.
  EXPECT_EQ(expand_placeholders_json(json("{arch}"), posix_dirs()), json("x86_64"));
}

TEST(SandboxRoot, SetEmptyUnsetAndAnyBytes) {
  EnvOverrides env;
  env.unset("OSTRAVANE_SANDBOX");
  EXPECT_FALSE(sandbox_root());
  env.set("OSTRAVANE_SANDBOX", "");
  EXPECT_FALSE(sandbox_root());
  env.set("OSTRAVANE_SANDBOX", "/tmp/s\xff");
  ASSERT_TRUE(sandbox_root());
  // The path keeps the raw byte, so it still names the same folder on disk. The text form below
  // cannot hold that byte and gets U+FFFD, written EF BF BD in UTF-8.
  EXPECT_EQ(sandbox_root()->native(), "/tmp/s\xff");
  EXPECT_EQ(windows_folder(sandbox_root(), "LOCALAPPDATA"), "/tmp/s\xEF\xBF\xBD/localappdata");
}

TEST(PathText, ReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(path_text("/a/\xc3\xa9/b"), "/a/\xc3\xa9/b");
  // 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte sequence that "/" does not continue.
  // Each gives one U+FFFD, and the slash after them is kept.
  EXPECT_EQ(path_text("/a/\xff\xc3/b"), "/a/\xEF\xBF\xBD\xEF\xBF\xBD/b");
}

// The checks compare native() because comparing paths goes by their elements, which would treat
// "/a//etc" and "/a/etc" as equal.
TEST(JoinPath, AddsOneSeparatorAndNeverReplacesTheBase) {
  EXPECT_EQ(join_path("/a", "b").native(), "/a/b");
  EXPECT_EQ(join_path("/a/", "b").native(), "/a/b");
  EXPECT_EQ(join_path("", "b").native(), "b");
  // The "/" operator of std::filesystem would drop "/a" here, since the right side is absolute.
  // Keeping the base means that a joined name cannot lead out to the root.
  EXPECT_EQ(join_path("/a", "/etc").native(), "/a//etc");
  EXPECT_EQ(join_path("/h", ".local/share").native(), "/h/.local/share");
}

TEST(DirsDiscover, UnderSandbox) {
  EnvOverrides env;
  env.set("OSTRAVANE_SANDBOX", "/sb");
  // A different HOME shows that the sandbox also replaces the home folder.
  env.set("HOME", "/elsewhere");
  Dirs d = Dirs::discover("/dist/payload");
  EXPECT_EQ(d.home, "/sb/home");
  EXPECT_EQ(d.data, "/sb/data/Ostravane");
  EXPECT_EQ(d.config, "/sb/config/Ostravane");
  EXPECT_EQ(d.cache, "/sb/cache/Ostravane/installer");
  EXPECT_EQ(d.models, "/sb/data/Ostravane/models");
  EXPECT_EQ(d.claude, "/sb/home/.claude");
  EXPECT_EQ(d.payload, "/dist/payload");
}

TEST(DirsDiscover, NormalFoldersFallBackUnderHome) {
  EnvOverrides env;
  // An empty sandbox variable and a missing one must give the same folders, so both go through the
  // same checks.
  for (bool empty : {true, false}) {
    if (empty) env.set("OSTRAVANE_SANDBOX", "");
    else env.unset("OSTRAVANE_SANDBOX");
    env.set("HOME", "/home/ana");
    Dirs d = Dirs::discover("/x/setup");
    // The initialiser follows the order of the fields in Dirs: home, data, config, cache, models,
    // claude, payload. Reordering the struct would mix them up here without a compile error.
    EXPECT_EQ(d, (Dirs{"/home/ana", "/home/ana/.local/share/Ostravane", "/home/ana/.config/Ostravane",
                       "/home/ana/.cache/Ostravane/installer", "/home/ana/.local/share/Ostravane/models",
                       "/home/ana/.claude", "/x/setup"}));
  }
  // A home that ends in a separator gets no second one.
  env.set("HOME", "/");
  EXPECT_EQ(Dirs::discover("").data, "/.local/share/Ostravane");
}

TEST(DirsDiscover, JsonFormWithStrayBytes) {
  EnvOverrides env;
  env.set("OSTRAVANE_SANDBOX", "/sb\xff");
  // The record turns into JSON by implicit conversion. The payload given here has a stray byte of
  // its own, beside the one that the sandbox puts into the other six folders.
  json j = Dirs::discover("/p\xfe");
  // Writing never throws; every field is a string, the stray bytes became U+FFFD.
  EXPECT_EQ(to_text(j),
            "{\"cache\":\"/sb\uFFFD/cache/Ostravane/installer\",\"claude\":\"/sb\uFFFD/home/.claude\","
            "\"config\":\"/sb\uFFFD/config/Ostravane\",\"data\":\"/sb\uFFFD/data/Ostravane\","
            "\"home\":\"/sb\uFFFD/home\",\"models\":\"/sb\uFFFD/data/Ostravane/models\",\"payload\":\"/p\uFFFD\"}");
  EXPECT_EQ(j["home"], "/sb\xEF\xBF\xBD/home");
  EXPECT_EQ(j["payload"], "/p\xEF\xBF\xBD");
  // Fails when a field is added to the JSON form, as a reminder to cover it above.
  EXPECT_EQ(j.size(), 7u);
}

// Holds just the models folder to expect, because the other fields are compared with the starting
// record.
struct LocationsCase {
  const char* label;
  std::map<std::string, std::string> locations;
  const char* want_models;
};

// "models.windows" is preferred to "models", and "models.linux" is ignored. The value is expanded
// with the record as it was before the change, so "{models}/more" extends the old folder and does
// not refer to itself.
TEST(ApplyLocations, ChoosesTheKeyAndExpandsAgainstThePreviousRecord) {
  EnvOverrides env;
  clear_env(env);
  const Dirs d = posix_dirs();
  const std::vector<LocationsCase> cases = {
      {"both keys: the system's wins", {{"models", "/generic"}, {"models.windows", "/win"}}, "/win"},
      {"generic key only", {{"models", "{data}/big"}, {"models.linux", "/lin"}}, "/home/ana/.local/share/Ostravane/big"},
      {"neither key", {{"cache", "/c"}}, "/home/ana/.local/share/Ostravane/models"},
      {"empty value", {{"models", ""}}, ""},
      {"previous models folder", {{"models", "{models}/more"}}, "/home/ana/.local/share/Ostravane/models/more"},
      {"not trimmed", {{"models", " ~/m "}}, " ~/m "},
      {"home prefix", {{"models.windows", "~/m"}}, "/home/ana/m"},
  };
  for (const auto& c : cases) {
    Dirs out = apply_locations(d, c.locations);
    EXPECT_EQ(out.models, c.want_models) << c.label;
    // With the old models folder put back, the whole record must equal the start. That also
    // catches the "cache" entry of the third row, should it ever take effect.
    Dirs rest = out;
    rest.models = d.models;
    EXPECT_EQ(rest, d) << c.label << ": only models may change";
  }
}

}  // namespace
}  // namespace dh

// ---- the test driver, as the shell sees it ------------------------------------------------------

namespace dh {
namespace {

// Drops inherited variables that would change the driver's answers. The argument follows directly
// after env's own options, so it may start with more of them, such as "-u HOME", then assignments,
// then the command. It reaches the shell as it is, so callers quote paths themselves.
std::string testdrive(const std::string& env_and_args) {
  return test::run_output("env -u OSTRAVANE_PAYLOAD_DIR -u APPDIR -u LOCALAPPDATA -u APPDATA -u ProgramFiles " +
                          env_and_args);
}

// Quoted once here, so that a build path with spaces can be pasted into each command.
const std::string driver = test::shell_quote(DH_TESTDRIVE);

TEST(TestdriveDirs, SandboxAndEmbeddedLocations) {
  json j = json::parse(testdrive("OSTRAVANE_SANDBOX=/S " + driver + " dirs"));
  EXPECT_EQ(j["home"], "/S/home");
  EXPECT_EQ(j["data"], "/S/data/Ostravane");
  EXPECT_EQ(j["config"], "/S/config/Ostravane");
  EXPECT_EQ(j["cache"], "/S/cache/Ostravane/installer");
  EXPECT_EQ(j["claude"], "/S/home/.claude");
  // The embedded manifest points the models folder into the runtime's folder under {localAppData}.
  std::string models = j["models"];
  EXPECT_TRUE(models.starts_with("/S/localappdata/")) << models;
  EXPECT_TRUE(models.ends_with("/models")) << models;
  // "/S/localappdata/" is 16 characters long, so the search starts right after it. The next slash
  // must be the one that opens the 7 characters of "/models", which leaves exactly one folder name
  // between.
  EXPECT_EQ(models.find('/', 16), models.size() - 7) << "one folder between: " << models;
  // The expansion must use the models folder taken from the manifest, the same one that "dirs"
  // printed.
  EXPECT_EQ(testdrive("OSTRAVANE_SANDBOX=/S " + driver + " expand '{models}/{arch}'"), models + "/x86_64\n");
}

TEST(TestdriveDirs, FileLocationsAndUnknownProfile) {
  test::TempDir tmp;
  json doc = json::parse(std::ifstream(DH_SOURCE_DIR "/src/manifest/default_manifest.json"));
  // The rest of the default manifest stays, so the driver gets a complete document. Both keys are
  // present to show that the system's own wins: "{home}/M" with HOME=/h gives "/h/M".
  doc["locations"] = {{"models", "/generic"}, {"models.windows", "{home}/M"}};
  std::ofstream(tmp.path() / "m.json") << doc.dump();
  const std::string file = test::shell_quote((tmp.path() / "m.json").string());
  json j = json::parse(testdrive("HOME=/h " + driver + " dirs " + file));
  EXPECT_EQ(j["models"], "/h/M");
  EXPECT_EQ(j["data"], "/h/.local/share/Ostravane");

  // A user the password database does not know, without HOME: everything is relative to ".".
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to an unknown user";
  // mkdtemp opens the folder to its owner alone; the switched user has to enter it and read the
  // manifest.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  // A copy in the temporary folder spares the switched user from needing access to the build
  // folder.
  std::filesystem::copy_file(DH_TESTDRIVE, tmp.path() / "td");
  std::filesystem::permissions(tmp.path() / "td", std::filesystem::perms::all);
  // setpriv changes the user and group and then runs the driver. HOME is removed by env, so
  // neither source of a home folder is left.
  j = json::parse(testdrive("-u HOME setpriv --reuid=54321 --regid=54321 --clear-groups " +
                            test::shell_quote((tmp.path() / "td").string()) + " dirs " + file));
  EXPECT_EQ(j["home"], ".");
  EXPECT_EQ(j["claude"], "./.claude");
  EXPECT_EQ(j["config"], "./.config/Ostravane");
  EXPECT_EQ(j["cache"], "./.cache/Ostravane/installer");
  EXPECT_EQ(j["models"], "./M");
}

TEST(TestdriveDirs, BadFile) {
  test::TempDir tmp;
  std::ofstream(tmp.path() / "bad.json") << "{";
  // One file breaks off inside an object and the other does not exist. run_output returns standard
  // output alone, so the shell prints the exit code there; an exact "rc=1" also proves that no
  // partial record was printed.
  for (const char* name : {"bad.json", "none.json"})
    EXPECT_EQ(testdrive(driver + " dirs " + test::shell_quote((tmp.path() / name).string()) + " 2>/dev/null; echo rc=$?"),
              "rc=1\n")
        << name;
}

}  // namespace
}  // namespace dh
