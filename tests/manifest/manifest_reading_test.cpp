/*
 * Pins down how a manifest document is read: which JSON is accepted, which defaults fill absent
 * keys, and what the error says when reading fails. Small builders wrap a fragment in an otherwise
 * valid document, so a table row shows little beyond the part under test. Accepted documents are
 * compared through their echo, the parsed manifest written back as JSON with defaults filled in
 * and keys sorted. Refused ones are matched by a piece of the message. Records may be written as
 * objects or as arrays by position, and both forms are covered.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest.hpp"
#include "platform/json_text.hpp"

namespace dh {
namespace {

// $P and $R stand for the smallest platform and remote records.
std::string expand(std::string doc) {
  // Replaces each occurrence of the token and resumes the search behind the inserted text, so a
  // replacement that held its own token could not loop forever. The whole document is scanned,
  // including the fragment a test passes in, so test data must not contain $P or $R for other
  // purposes.
  auto put = [&](std::string_view token, std::string_view with) {
    for (auto at = doc.find(token); at != std::string::npos; at = doc.find(token, at + with.size()))
      doc.replace(at, token.size(), with);
  };
  // Just the required keys are given, so edition and arch in an expected echo are defaults. The
  // name P also turns up in the installer title test.
  put("$P", R"({"id": "p", "name": "P", "os": "windows", "channel": "C"})");
  put("$R", R"({"base": "https://feed.example/"})");
  return doc;
}

// A document with the given top-level members after the required ones, or with one component.
std::string top(std::string_view members) {
  // The separating comma is added only for a non-empty fragment, so top("") is itself the minimal
  // valid document. A fragment that names one of the four keys already written here would be
  // refused as a repeated key.
  return expand(std::string(R"({"schema": 1, "platform": $P, "remote": $R, "components": [])") +
                (members.empty() ? "" : ", ") + std::string(members) + "}");
}
std::string with_component(std::string_view component) {
  // The fragment may be a component in object or array form. It is the only element, so faults in
  // it are reported under components[0].
  return expand(R"({"schema": 1, "platform": $P, "remote": $R, "components": [)" + std::string(component) + "]}");
}

nlohmann::json echo_of(const std::string& doc) {
  auto m = Manifest::from_json(doc);
  // A failure comes back as a JSON string instead of an object, so a comparison that expected an
  // echo prints the reader's message as the actual value.
  if (!m) return "unreadable: " + m.error();
  return m->echo();
}

TEST(ManifestReading, MinimalDocumentEchoesEveryKey) {
  // Absent keys show what the reader fills in: null for optional values, empty lists and texts,
  // and for remote the file name manifest.json and a limit of 1500 ms. Comparing the whole text
  // also catches a key that is added, dropped or renamed.
  EXPECT_EQ(to_text(echo_of(top(""))),
            R"({"brand":null,"components":[],"engage":null,"keys":{"providers":[],"stores":[]},)"
            R"("launch":{"label":"","linux":[],"macos":[],"url":null,"windows":[]},"locations":{},"mission":null,)"
            R"("platform":{"arch":[],"channel":"C","edition":"","id":"p","name":"P","os":"windows"},"release":"",)"
            R"("remote":{"base":"https://feed.example/","manifest":"manifest.json","timeoutMs":1500},)"
            R"("requirements":{"appleGenMax":null,"appleGenMin":null,"gpu":null,"minDiskGb":null,"minRamGb":null,)"
            R"("otherwiseSuggest":null,"recommendedRamGb":null},"schema":1})");
}

TEST(ManifestReading, MinimalComponentEchoesAll19Keys) {
  // Besides id, name and artifacts, the values here are defaults, among them kind app, pick all,
  // priority 50 and default true. A component that leaves default out is therefore read as default
  // true.
  EXPECT_EQ(to_text(echo_of(with_component(R"({"id": "a", "name": "A", "artifacts": []})"))["components"][0]),
            R"({"artifacts":[],"background":false,"default":true,"description":"","fallbackWith":null,"group":null,)"
            R"("id":"a","kind":"app","minRamGb":null,"minVramGb":null,"name":"A","pick":"all","post":[],"prefetch":false,)"
            R"("priority":50,"required":false,"requires":[],"tagline":"","ui":null})");
  EXPECT_EQ(to_text(echo_of(with_component(
                R"({"id": "a", "name": "A", "artifacts": [{"file": "f", "method": "store"}], "post": [{"label": "s"}]})"))
                        ["components"][0]["artifacts"][0]),
            R"({"approxSize":null,"args":[],"dest":null,"file":"f","label":null,"method":"store","mirrors":[],)"
            R"("owner":null,"sha256":null,"size":null,"url":null})");
  EXPECT_EQ(to_text(echo_of(with_component(
                R"({"id": "a", "name": "A", "artifacts": [], "post": [{"label": "s"}]})"))["components"][0]["post"][0]),
            R"({"elevated":false,"health":null,"label":"s","optional":false,"os":null,"run":[],"timeoutSec":null,"writeJson":null})");
  // The object and array forms must give the same result. The array ["x"] fills format because
  // that is the first position, and an empty array is fine for mission because none of its keys is
  // required.
  EXPECT_EQ(to_text(echo_of(top(R"("keys": {"stores": [{"format": "x"}]}, "mission": {})"))),
            to_text(echo_of(top(R"("keys": {"stores": [["x"]]}, "mission": [])"))));
  EXPECT_EQ(to_text(echo_of(top(R"("keys": {"stores": [{"format": "x"}]})"))["keys"]["stores"][0]),
            R"({"afterWrite":[],"afterWriteElevated":false,"dir":null,"elevated":false,"format":"x","label":null,"optIn":false,"owner":null})");
  EXPECT_EQ(to_text(echo_of(top(R"("mission": {})"))["mission"]),
            R"({"api":null,"file":null,"health":null,"tokenFile":null,"window":null})");
}

// Readable documents: the echo at a JSON pointer.
TEST(ManifestReading, ReadableDocuments) {
  // A gigabyte field is held as floating point, so 8 is echoed as 8.0 and 1e-400 underflows to
  // 0.0. Integer fields keep their exact limits, such as 18446744073709551615 for an artifact size
  // and -2147483648 for priority. A priority of -0 reads as 0, although the same literal is
  // refused for the unsigned fields in the next table.
  struct Case {
    // In array form the position picks the key, in an order that is not alphabetical, and the
    // array may stop after the last required key. A manifest needs 8 of its 12 elements because
    // components comes eighth, and a component needs 17 of its 19 because artifacts comes
    // seventeenth. Adding a key anywhere but at the end would shift these positions.
    std::string doc;
    // A JSON pointer into the echo, where a number is a zero-based list index:
    // /components/0/priority is the priority of the first component.
    const char* pointer;
    // The exact text expected at the pointer. A repeated key is tolerated inside a free value such
    // as brand and in locations, where x given as "1" and then "2" yields "2"; a repeated key of a
    // record itself is a fault.
    const char* echo;
  } cases[] = {
      // numbers and their kinds
      {top(R"("requirements": {"minRamGb": 8})"), "/requirements/minRamGb", "8.0"},
      {top(R"("requirements": {"minRamGb": 1e-400, "appleGenMin": 4294967295})"), "/requirements", R"({"appleGenMax":null,"appleGenMin":4294967295,"gpu":null,"minDiskGb":null,"minRamGb":0.0,"otherwiseSuggest":null,"recommendedRamGb":null})"},
      {expand(R"({"schema": 4294967295, "platform": $P, "remote": {"base": "b", "timeoutMs": 0}, "components": []})"), "/remote/timeoutMs", "0"},
      {expand(R"({"schema": 1, "platform": $P, "remote": {"base": "b", "timeoutMs": 18446744073709551615}, "components": []})"), "/remote/timeoutMs", "18446744073709551615"},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [{"file": "f", "method": "m", "size": 18446744073709551615, "approxSize": null}]})"), "/components/0/artifacts/0/size", "18446744073709551615"},
      {with_component(R"({"id": "a", "name": "A", "priority": -2147483648, "artifacts": []})"), "/components/0/priority", "-2147483648"},
      {with_component(R"({"id": "a", "name": "A", "priority": -0, "artifacts": []})"), "/components/0/priority", "0"},
      {with_component(R"({"id": "a", "name": "A", "minVramGb": 20, "artifacts": []})"), "/components/0/minVramGb", "20.0"},
      // null versus absent
      {top(R"("mission": null)"), "/mission", "null"},
      {top(R"("brand": null, "engage": null)"), "/brand", "null"},
      {with_component(R"({"id": "a", "name": "A", "group": null, "minRamGb": null, "artifacts": [{"file": "f", "method": "m", "size": null}]})"), "/components/0/artifacts/0/size", "null"},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [], "post": [{"label": "s", "timeoutSec": null, "writeJson": {"path": "p", "merge": null}}]})"), "/components/0/post/0/writeJson", R"({"merge":null,"path":"p"})"},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [], "post": [{"label": "s", "timeoutSec": 0}]})"), "/components/0/post/0/timeoutSec", "0"},
      // free values: any kind, repeated keys inside keep the last value, keys sorted
      {top(R"("brand": {"z": 1, "installerName": "X", "z": [2, {"b": 1, "a": 0}]})"), "/brand", R"({"installerName":"X","z":[2,{"a":0,"b":1}]})"},
      {top(R"("engage": "text", "keys": {"providers": ["p", 5, {"b": 1, "a": 2}]})"), "/keys/providers", R"(["p",5,{"a":2,"b":1}])"},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [], "ui": [1, "two"]})"), "/components/0/ui", R"([1,"two"])"},
      {top(R"("locations": {"models": "{data}/m", "x": "1", "x": "2"})"), "/locations", R"({"models":"{data}/m","x":"2"})"},
      // unknown keys, at every level, with any well-formed value
      {top(R"("future": {"a": [1, {"b": null}]}, "launch": {"label": "L", "extra": true})"), "/launch/label", R"("L")"},
      {with_component(R"({"id": "a", "name": "A", "zz": 1, "artifacts": [{"file": "f", "method": "m", "zz": {}}], "post": [{"label": "s", "zz": 0, "writeJson": {"path": "p", "merge": 1, "zz": 2}}]})"), "/components/0/post/0/writeJson", R"({"merge":1,"path":"p"})"},
      {top(R"("mission": {"api": "u", "zz": 1}, "keys": {"stores": [{"format": "f", "zz": 1}], "zz": 2})"), "/mission/api", R"("u")"},
      // texts: any method, os, pick are read as written
      {with_component(R"({"id": "a", "name": "A", "pick": "First", "artifacts": [{"file": "f", "method": "Store"}]})"), "/components/0/artifacts/0/method", R"("Store")"},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [], "requires": ["nobody"], "fallbackWith": "nobody"})"), "/components/0/requires", R"(["nobody"])"},
      // array forms
      {expand(R"([1, "r", $P, null, $R, {}, {}, []])"), "/release", R"("r")"},
      {expand(R"({"schema": 1, "platform": ["i", "n", "e", "o", ["x86_64"], "c"], "remote": ["b"], "components": []})"), "/remote", R"({"base":"b","manifest":"manifest.json","timeoutMs":1500})"},
      {with_component(R"(["a", "A", "", "", "app", false, true, false, false, 50, [], null, null, null, "all", null, []])"), "/components/0/post", "[]"},
      {with_component(R"(["a", "A", "", "", "app", false, true, false, false, 50, [], null, null, null, "all", null, [["f", null, [], null, 1, null, "store"]], [["s"]], {"lane": "x"}])"), "/components/0/artifacts/0/size", "1"},
      {top(R"("keys": [["p"], [["f", null, true]]], "mission": ["u"])"), "/keys/stores/0/elevated", "true"},
      // whitespace around the value
      {" \t\r\n" + top("") + " \r\n\t ", "/schema", "1"},
      // strings with escapes
      {top(R"("release": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")"), "/release", R"("a\"\\/\b\f\n\r\té😀")"},
  };
  for (auto& c : cases) {
    nlohmann::json e = echo_of(c.doc);
    // An unreadable document yields a string here, and looking up the pointer in it would throw,
    // so the test stops first and prints the message.
    ASSERT_TRUE(e.is_object()) << c.doc << "\n" << e;
    EXPECT_EQ(to_text(e.at(nlohmann::json::json_pointer(c.pointer))), c.echo) << c.doc;
  }
  // Checks the parsed fields directly, not through the echo: the whole number 20 has to arrive as
  // 20.0 in min_vram_gb, and a negative priority is kept.
  auto m = Manifest::from_json(with_component(R"({"id": "a", "name": "A", "priority": -5, "minVramGb": 20, "minRamGb": 5.5, "artifacts": []})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->components[0].priority, -5);
  EXPECT_EQ(m->components[0].min_vram_gb, 20.0);
  EXPECT_EQ(m->components[0].min_ram_gb, 5.5);
}

// Unreadable documents: the failure names the fault's place and its line and column.
TEST(ManifestReading, UnreadableDocuments) {
  // Leaving out a key that has a default is fine, but null in its place is a fault: release may be
  // absent, yet a null release is refused, while brand and minRamGb accept null. When several
  // required keys are missing, the first one is named, so a document with just schema reports
  // platform. Unknown keys are ignored, but they still may not repeat and must hold well-formed
  // JSON.
  struct Case {
    // Integer fields are judged by how the number is written, not just by its value: 1.0, 1e0 and
    // 1e1 are refused although they are whole. The NUL row passes a length of 3 because a string
    // built from the bare literal would end at the NUL. The tab and broken UTF-8 rows avoid raw
    // literals so that the real bytes reach the reader instead of escapes.
    std::string doc;
    const char* fragment;
  } cases[] = {
      // the document as a whole
      {"\xEF\xBB\xBF" + top(""), "byte-order mark at line 1 column 1"},
      {top("") + " x", "at line 1 column"},
      {top("") + "\n{}", "at line 2 column 1"},
      {top("") + std::string("\0{}", 3), "unexpected NUL byte at line 1 column"},
      {"[]", "leaves off the required key \"schema\""},
      {"\"manifest\"", "expected Manifest"},
      {"", "at line 1 column 1"},
      {"{\n  \"schema\": 1,\n  \"release\": 5\n}", "release: expected a string, found the number 5 at line 3 column 14"},
      {"{\n  \"schema\": 1\n}", "Manifest lacks its required key \"platform\" at line 3 column 1"},
      // repeated keys: known, unknown, nested records
      {top(R"("brand": 1, "brand": 1)"), "key \"brand\" given twice in Manifest at line 1 column 161"},
      {top(R"("zz": 1, "zz": 1)"), "key \"zz\" given twice"},
      {with_component(R"({"id": "a", "id": "a", "name": "A", "artifacts": []})"), "components[0]: key \"id\" given twice in Component"},
      {top(R"("mission": {"api": "a", "api": "b"})"), "mission: key \"api\" given twice"},
      {top(R"("keys": {"stores": [{"format": "f", "optIn": true, "optIn": true}]})"), "keys.stores[0]: key \"optIn\" given twice"},
      // required keys
      {expand(R"({"schema": 1, "platform": $P, "components": []})"), "Manifest lacks its required key \"remote\""},
      {with_component(R"({"id": "a", "name": "A"})"), "components[0]: Component lacks its required key \"artifacts\""},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [], "post": [{"label": "s", "writeJson": {"path": "p"}}]})"), "components[0].post[0].writeJson: WriteJson lacks its required key \"merge\""},
      {top(R"("keys": {"stores": [{"dir": "d"}]})"), "keys.stores[0]: KeyStoreTarget lacks its required key \"format\""},
      {top(R"("keys": {"stores": [[]]})"), "keys.stores[0]: the array form of KeyStoreTarget has 0 elements"},
      // null where a default or a required value is due
      {top(R"("release": null)"), "release: expected a string, found null"},
      {top(R"("launch": null)"), "launch: expected Launch"},
      {top(R"("requirements": null)"), "requirements: expected Requirements"},
      {top(R"("locations": null)"), "locations: expected an object of texts, found null"},
      {top(R"("keys": null)"), "keys: expected KeysConfig"},
      {expand(R"({"schema": 1, "platform": $P, "remote": {"base": "b", "timeoutMs": null}, "components": []})"), "remote.timeoutMs: expected an unsigned 64-bit integer"},
      {with_component(R"({"id": "a", "name": "A", "requires": null, "artifacts": []})"), "components[0].requires: expected a list, found null"},
      {with_component(R"({"id": "a", "name": "A", "default": null, "artifacts": []})"), "components[0].default: expected true or false, found null"},
      {with_component(R"({"id": "a", "name": "A", "tagline": null, "artifacts": []})"), "components[0].tagline: expected a string, found null"},
      {top(R"("keys": {"stores": [{"format": "f", "optIn": null}]})"), "keys.stores[0].optIn: expected true or false"},
      {top(R"("keys": {"stores": [{"format": "f", "afterWrite": null}]})"), "keys.stores[0].afterWrite: expected a list"},
      // wrong kinds
      {expand(R"({"schema": 1, "platform": {"id": "p", "name": "P", "os": "w", "channel": "C", "arch": "x86_64"}, "remote": $R, "components": []})"), "platform.arch: expected a list, found the string \"x86_64\""},
      {top(R"("locations": {"models": 1})"), "locations.models: expected a string"},
      {top(R"("keys": {"stores": [5]})"), "keys.stores[0]: expected KeyStoreTarget"},
      {top(R"("keys": {"stores": [{"format": "f", "elevated": "true"}]})"), "keys.stores[0].elevated: expected true or false"},
      {with_component(R"({"id": "a", "name": "A", "minRamGb": "8", "artifacts": []})"), "components[0].minRamGb: expected a number, found the string \"8\""},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [], "ui": 1, "post": {}})"), "components[0].post: expected a list"},
      // number ranges and literals
      {expand(R"({"schema": 1.0, "platform": $P, "remote": $R, "components": []})"), "schema: expected an unsigned 32-bit integer (0 to 4294967295, no fraction or exponent), found the number 1.0 at line 1 column 12"},
      {expand(R"({"schema": -1, "platform": $P, "remote": $R, "components": []})"), "schema: expected an unsigned 32-bit integer"},
      {expand(R"({"schema": -0, "platform": $P, "remote": $R, "components": []})"), "schema: expected an unsigned 32-bit integer"},
      {expand(R"({"schema": 4294967296, "platform": $P, "remote": $R, "components": []})"), "schema: expected an unsigned 32-bit integer"},
      {expand(R"({"schema": 1e0, "platform": $P, "remote": $R, "components": []})"), "schema: expected an unsigned 32-bit integer"},
      {top(R"("requirements": {"appleGenMin": 2.5})"), "requirements.appleGenMin: expected an unsigned 32-bit integer"},
      {top(R"("requirements": {"minRamGb": 1e400})"), "number overflow"},
      {with_component(R"({"id": "a", "name": "A", "priority": 10.0, "artifacts": []})"), "components[0].priority: expected a signed 32-bit integer"},
      {with_component(R"({"id": "a", "name": "A", "priority": 1e1, "artifacts": []})"), "components[0].priority: expected a signed 32-bit integer"},
      {with_component(R"({"id": "a", "name": "A", "priority": 2147483648, "artifacts": []})"), "components[0].priority: expected a signed 32-bit integer"},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [{"file": "f", "method": "m", "size": -1}]})"), "components[0].artifacts[0].size: expected an unsigned 64-bit integer"},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [{"file": "f", "method": "m", "size": 1.5e9}]})"), "components[0].artifacts[0].size: expected an unsigned 64-bit integer"},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [{"file": "f", "method": "m", "approxSize": -0}]})"), "components[0].artifacts[0].approxSize: expected an unsigned 64-bit integer"},
      {expand(R"({"schema": 1, "platform": $P, "remote": {"base": "b", "timeoutMs": 18446744073709551616}, "components": []})"), "remote.timeoutMs: expected an unsigned 64-bit integer"},
      // array forms of the wrong length
      {expand(R"([1, "r", $P, null])"), "the array form of Manifest has 4 elements and leaves off the required key \"remote\" (position 5)"},
      {expand(R"([1, "", $P, null, $R, {}, {}, [], {}, {}, null, null, 0])"), "the array form of Manifest has 13 elements, more than its 12 keys"},
      {expand(R"({"schema": 1, "platform": ["i", "n", "e", "o"], "remote": $R, "components": []})"), "platform: the array form of Platform has 4 elements and leaves off the required key \"channel\""},
      {with_component(R"(["a", "A", "", "", "app", false, true, false, false, 50, [], null, null, null, "all", null])"), "components[0]: the array form of Component has 16 elements"},
      {with_component(R"(["a", "A", "", "", "app", false, true, false, false, 50, [], null, null, null, "all", null, [], [], null, 0])"), "components[0]: the array form of Component has 20 elements, more than its 19 keys"},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [["f", null, [], null, null, null]]})"), "components[0].artifacts[0]: the array form of Artifact has 6 elements and leaves off the required key \"method\""},
      {with_component(R"({"id": "a", "name": "A", "artifacts": [], "post": [{"label": "s", "writeJson": ["p"]}]})"), "writeJson: the array form of WriteJson has 1 element and leaves off the required key \"merge\" (position 2)"},
      {top(R"("mission": [null, null, null, null, null, null])"), "mission: the array form of MissionCfg has 6 elements"},
      // strings
      {top(R"("release": "\x")"), "at line 1 column"},
      {top(R"("release": "\ud800")"), "surrogate"},
      {top("\"release\": \"a\tb\""), "control character"},
      {top("\"release\": \"\xC3\x28\""), "UTF-8"},
      // malformed JSON inside an unknown key
      {top(R"("zz": [1, 2,])"), "at line 1 column"},
      {top(R"("zz": {"a" 1})"), "at line 1 column"},
  };
  for (const auto& c : cases) {
    auto m = Manifest::from_json(c.doc);
    ASSERT_FALSE(m) << c.doc;
    EXPECT_NE(m.error().find(c.fragment), std::string::npos) << c.doc << "\n  got: " << m.error();
    // Applies to each row, including those whose fragment names no position, so a new kind of
    // fault must carry its line too.
    EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
  }
}

TEST(ManifestReading, NestingDeeperThan128LevelsIsAFault) {
  // Levels must be at least 2: with 1 the brand key would have no value, and 0 would wrap around
  // in the unsigned subtraction. For 128 the string holds 127 opening and 127 closing brackets.
  auto nest = [](std::size_t levels) {
    // The document object is level 1 and the brand array level 2.
    return top("\"brand\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']'));
  };
  EXPECT_TRUE(Manifest::from_json(nest(128)));
  auto deep = Manifest::from_json(nest(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nested deeper than 128 levels at line 1 column"), std::string::npos) << deep.error();
  // With 199,999 nested arrays, a reader that followed the nesting to the bottom by recursion
  // could exhaust the stack; a plain failure has to come back instead.
  EXPECT_FALSE(Manifest::from_json(nest(200000)));
}

TEST(ManifestReading, InstallerTitle) {
  // The title is taken from brand only when brand is an object whose installerName is a string. A
  // number there, an array that merely contains the word, or no brand at all falls back to the
  // platform name followed by Installer. Brand is a free value, so such shapes are not reading
  // faults.
  struct Case {
    const char* brand;
    const char* title;
  } cases[] = {
      {R"("brand": {"installerName": "Harbor Setup"})", "Harbor Setup"},
      {R"("brand": {"installerName": 5})", "P Installer"},
      {R"("brand": ["installerName"])", "P Installer"},
      {"", "P Installer"},
  };
  for (const auto& c : cases) {
    auto m = Manifest::from_json(top(c.brand));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(installer_title(*m), c.title) << c.brand;
  }
}

TEST(ManifestReading, CloneIsADeepCopy) {
  auto m = Manifest::from_json(with_component(R"({"id": "a", "name": "A", "artifacts": [], "ui": {"lane": "x"}})"));
  ASSERT_TRUE(m);
  Manifest copy = m->clone();
  // Edits a value nested inside the free JSON and then, below, the component list, so that sharing
  // at either depth would show in the original.
  copy.components[0].ui["lane"] = "y";
  // The argument refers into the vector being grown, which std::vector::push_back handles even
  // when it has to reallocate.
  copy.components.push_back(copy.components[0]);
  EXPECT_EQ(m->components.size(), 1u);
  EXPECT_EQ(m->components[0].ui["lane"], "x");
}

}  // namespace
}  // namespace dh
