#include "install/keys_phase.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include "engine_box.hpp"
#include "install/task.hpp"
#include "platform/crypto.hpp"
#include "support/fake_kit.hpp"
#include "support/unprivileged.hpp"

namespace dh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeKit;
using test::PsMode;
using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

const std::string warn = "\xE2\x9A\xA0 ";

// The keys as the user typed them, and the secrets that must never show up in an event.
const std::map<std::string, std::string> given{
    {"anthropic", " sk-ant-SECRET1 "}, {" openai", "sk-oai-SECRET2\n"}, {"mistral", "mi-SECRET3"}, {"opencode-go", "oc-SECRET4"}};
const std::vector<std::string> secrets{"sk-ant-SECRET1", "sk-oai-SECRET2", "mi-SECRET3", "oc-SECRET4"};

// Opens every sealed value of a key store with its "secret.key".
std::map<std::string, std::string> open_store(const fs::path& folder) {
  std::string key_bytes = read_file(folder / "secret.key");
  std::vector<std::uint8_t> key(key_bytes.begin(), key_bytes.end());
  std::map<std::string, std::string> out;
  const json store = json::parse(read_file(folder / "keys.json"));
  for (auto& [id, value] : store.items()) {
    std::string text = value.get<std::string>();
    EXPECT_TRUE(text.starts_with("ksbe:v1:")) << text;
    auto blob = platform::base64_decode(text.substr(8));
    if (!blob || blob->size() < 28) {
      ADD_FAILURE() << "bad sealed value for " << id;
      continue;
    }
    std::vector<std::uint8_t> nonce(blob->begin(), blob->begin() + 12), sealed(blob->begin() + 12, blob->end());
    auto plain = platform::chacha20_poly1305_open(key, nonce, sealed);
    if (!plain) {
      ADD_FAILURE() << "sealed value for " << id << " does not open";
      continue;
    }
    out[id] = std::string(plain->begin(), plain->end());
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

struct KeysPhase : ::testing::Test, test::EngineBox {
  FakeKit kit;

  static KeyStoreTarget store(std::string dir) {
    KeyStoreTarget t = test::key_target("ksbe");
    t.dir = std::move(dir);
    return t;
  }
  static KeyStoreTarget opt_in(std::string format) {
    KeyStoreTarget t = test::key_target(std::move(format));
    t.opt_in = true;
    return t;
  }

  // Every event the engine sent, as text, holds none of the keys.
  void expect_no_secret_in_events() const {
    for (const auto& event : sink->events()) {
      std::string text = event.payload.dump();
      for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << event.name << " " << text;
    }
  }
  std::vector<std::pair<std::string, std::string>> key_logs() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& l : logs()) {
      EXPECT_EQ(l["comp"], "keys");
      out.emplace_back(l["level"], l["text"]);
    }
    return out;
  }
};

TEST_F(KeysPhase, SaveDecidesBetweenNowAndLater) {
  Manifest m = bare_manifest();
  m.launch.windows = {"{localAppData}/Missing/App.exe", "{localAppData}/App/App.exe"};
  m.keys.stores = {store("{data}/store")};
  auto engine = make(m);
  const fs::path folder = fs::path(engine->dirs().data) / "store";
  const json later{{"deferred", true}, {"log", json::array()}};
  const json nothing{{"deferred", false}, {"log", json::array()}};

  // Before any install and without the app in place: kept; a second save replaces the first.
  EXPECT_EQ(engine->save_keys({{"openai", "first"}}, false), later);
  EXPECT_EQ(engine->save_keys({{"xai", "second"}}, false), later);
  // Only blanks: nothing to keep, and the keys already waiting stay.
  EXPECT_EQ(engine->save_keys({{" ", "x"}, {"google", " \t"}}, true), nothing);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(logs().empty());

  // The app already installed: the phase runs at once.
  write_file(sandbox / "localappdata/App/App.exe", "");
  const std::string sealed_line = "1 key(s) sealed into " + folder.string();
  EXPECT_EQ(engine->save_keys({{"xai", "third"}}, false), (json{{"deferred", false}, {"log", {sealed_line}}}));
  EXPECT_EQ(open_store(folder), (std::map<std::string, std::string>{{"xai", "third"}}));
  EXPECT_TRUE(engine->run_keys_phase().empty());  // the slot is empty again

  // Committed but not past the core: kept even though the app exists; at core-ready it runs now.
  engine->committed_ = true;
  EXPECT_EQ(engine->save_keys({{"openai", "fourth"}}, false), later);
  engine->core_ready_ = true;
  EXPECT_EQ(engine->save_keys({{"google", "fifth"}}, false), (json{{"deferred", false}, {"log", {sealed_line}}}));
  EXPECT_EQ(open_store(folder), (std::map<std::string, std::string>{{"google", "fifth"}, {"xai", "third"}}));
  EXPECT_EQ(key_logs(), (std::vector<std::pair<std::string, std::string>>{{"ok", sealed_line}, {"ok", sealed_line}}));
}

TEST_F(KeysPhase, OptInTargetsFollowShareAndFilesHoldTheToolsFormats) {
  Manifest m = bare_manifest();
  m.keys.stores = {store("{data}/store"), opt_in("claude-code"), opt_in("opencode")};
  auto engine = make(m);
  const Dirs d = engine->dirs();
  const fs::path folder = fs::path(d.data) / "store";
  const fs::path settings = fs::path(d.claude) / "settings.json";
  const fs::path opencode = fs::path(d.home) / ".config/opencode/opencode.json";

  engine->save_keys(given, false);
  EXPECT_EQ(engine->run_keys_phase(), std::vector<std::string>{"4 key(s) sealed into " + folder.string()});
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(opencode));

  engine->save_keys(given, true);
  EXPECT_EQ(engine->run_keys_phase(),
            (std::vector<std::string>{"4 key(s) sealed into " + folder.string(), "Claude Code: " + settings.string(),
                                      "opencode: " + opencode.string()}));
  EXPECT_EQ(open_store(folder), (std::map<std::string, std::string>{{"anthropic", "sk-ant-SECRET1"},
                                                                    {"mistral", "mi-SECRET3"},
                                                                    {"openai", "sk-oai-SECRET2"},
                                                                    {"opencode-go", "oc-SECRET4"}}));
  EXPECT_EQ(read_file(settings),
            "{\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_API_KEY\": \"sk-ant-SECRET1\",\n"
            "    \"OPENAI_API_KEY\": \"sk-oai-SECRET2\",\n"
            "    \"OPENCODE_API_KEY\": \"oc-SECRET4\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_file(opencode),
            "{\n"
            "  \"$schema\": \"https://opencode.ai/config.json\",\n"
            "  \"provider\": {\n"
            "    \"anthropic\": {\n"
            "      \"options\": {\n"
            "        \"apiKey\": \"sk-ant-SECRET1\"\n"
            "      }\n"
            "    },\n"
            "    \"openai\": {\n"
            "      \"options\": {\n"
            "        \"apiKey\": \"sk-oai-SECRET2\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  // Plaintext keys in files the phase created: readable by their owner only.
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(mode_of(opencode), 0600u);
  EXPECT_EQ(key_logs().size(), 4u);
  expect_no_secret_in_events();
}

// The tools' files keep every setting, and end readable by their owner alone, also where a link
// that leads nowhere stood.
TEST_F(KeysPhase, ExistingToolFilesKeepTheirSettingsAndBecomePrivate) {
  Manifest m = bare_manifest();
  m.keys.stores = {test::key_target("claude-code"), test::key_target("opencode")};
  auto engine = make(m);
  const Dirs d = engine->dirs();
  const fs::path settings = fs::path(d.claude) / "settings.json";
  const fs::path opencode = fs::path(d.home) / ".config/opencode/opencode.json";
  write_file(settings, R"({"model":"opus","env":{"OTHER":"1","OPENAI_API_KEY":"old"}})");
  write_file(opencode, R"({"$schema":"mine","provider":{"openai":{"options":{"baseURL":"http://127.0.0.1:1"}}}})");
  fs::permissions(settings, fs::perms(0640));
  fs::permissions(opencode, fs::perms(0644));

  engine->save_keys({{"openai", "sk-oai-SECRET2"}, {"mistral", "mi-SECRET3"}}, false);
  const std::string tightened = " was readable by other users; now only its owner may read it";
  EXPECT_EQ(engine->run_keys_phase(),
            (std::vector<std::string>{settings.string() + tightened, "Claude Code: " + settings.string(),
                                      opencode.string() + tightened, "opencode: " + opencode.string()}));
  EXPECT_EQ(json::parse(read_file(settings)),
            (json{{"model", "opus"}, {"env", {{"OTHER", "1"}, {"OPENAI_API_KEY", "sk-oai-SECRET2"}}}}));
  EXPECT_EQ(json::parse(read_file(opencode)),
            (json{{"$schema", "mine"},
                  {"provider", {{"openai", {{"options", {{"baseURL", "http://127.0.0.1:1"}, {"apiKey", "sk-oai-SECRET2"}}}}}}}}));
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(mode_of(opencode), 0600u);
  fs::permissions(settings, fs::perms(0700));  // the owner's bits are the owner's business
  engine->save_keys({{"openai", "sk-oai-SECRET2"}}, false);
  ASSERT_EQ(engine->run_keys_phase().size(), 2u);
  EXPECT_EQ(mode_of(settings), 0700u);

  // Keys outside both tables still rewrite the files, with empty members merged in.
  fs::remove(settings);
  fs::remove(opencode);
  engine->save_keys({{"mistral", "mi-SECRET3"}}, false);
  ASSERT_EQ(engine->run_keys_phase().size(), 2u);
  EXPECT_EQ(read_file(settings), "{\n  \"env\": {}\n}");
  EXPECT_EQ(read_file(opencode), "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"provider\": {}\n}");

  // A file that is no JSON object is left alone, and the warning does not quote it.
  write_file(settings, R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-SECRET1",})");
  engine->save_keys({{"openai", "sk-oai-SECRET2"}}, false);
  auto lines = engine->run_keys_phase();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], warn + "parse " + settings.string() + ": not a JSON object");
  EXPECT_EQ(read_file(settings), R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-SECRET1",})");

  // A link that leads nowhere is not followed: it is replaced by a private file.
  for (const fs::path& file : {settings, opencode}) {
    fs::remove(file);
    fs::create_symlink(sandbox / ("nowhere-" + file.filename().string()), file);
  }
  engine->save_keys({{"openai", "sk-oai-SECRET2"}}, false);
  EXPECT_EQ(engine->run_keys_phase(),
            (std::vector<std::string>{"Claude Code: " + settings.string(), "opencode: " + opencode.string()}));
  for (const fs::path& file : {settings, opencode}) {
    EXPECT_FALSE(fs::is_symlink(file)) << file;
    EXPECT_EQ(mode_of(file), 0600u) << file;
    EXPECT_FALSE(fs::exists(sandbox / ("nowhere-" + file.filename().string())));
  }
  EXPECT_EQ(json::parse(read_file(settings))["env"]["OPENAI_API_KEY"], "sk-oai-SECRET2");
  EXPECT_TRUE(json::parse(read_file(opencode)).contains("$schema"));
  expect_no_secret_in_events();
}

// Files at the tools' places that cannot be merged: each is a warning of its own target and is
// left as it is, and the other targets are still written.
TEST_F(KeysPhase, OddToolFilesWarnAndTheOtherTargetsAreStillWritten) {
  Manifest m = bare_manifest();
  m.keys.stores = {test::key_target("claude-code"), test::key_target("opencode"), store("{data}/store")};
  auto engine = make(m);
  const Dirs d = engine->dirs();
  const fs::path settings = fs::path(d.claude) / "settings.json";
  const std::string opencode_line = "opencode: " + (fs::path(d.home) / ".config/opencode/opencode.json").string();
  const std::string sealed_line = "1 key(s) sealed into " + (fs::path(d.data) / "store").string();
  // Valid JSON, but nested far deeper than any settings file.
  const std::string deep = "{\"hooks\": " + std::string(60'000, '[') + std::string(60'000, ']') + "}";
  const std::string not_regular = warn + "read " + settings.string() + ": not a regular file";
  // Merged, the second "env" would have dropped the first one's variable.
  const std::string twice = R"({"env":{"MY_TOKEN":"keep-me"},"theme":"dark","env":{"OTHER":"x"}})";
  // Merged, the variables would have replaced what the user keeps there.
  const std::string env_array = R"({"env": ["MY_TOKEN=keep-me"]})";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string warning;  // the whole line, or its start
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); }, not_regular},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", settings); }, not_regular},
      {"a folder", [&] { fs::create_directories(settings); }, not_regular},
      {"a file over 64 MiB", [&] { write_file(settings, "{}"); fs::resize_file(settings, (64u << 20) + 1); },
       warn + "read " + settings.string() + ": larger than 64 MiB"},
      {"a member twice", [&] { write_file(settings, twice); },
       warn + "parse " + settings.string() + ": the member name \"env\" appears twice in one object"},
      {"env an array", [&] { write_file(settings, env_array); },
       warn + "merge " + settings.string() + ": the member \"env\" holds an array, not an object; the file is left as it is"},
      {"nested 60,000 levels", [&] { write_file(settings, deep); },
       warn + "parse " + settings.string() + ": arrays and objects nested deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(settings, ec);
    fs::create_directories(settings.parent_path());
    c.make();
    const auto status = fs::symlink_status(settings);
    engine->save_keys({{"openai", "sk-oai-SECRET2"}}, false);
    auto lines = engine->run_keys_phase();
    ASSERT_EQ(lines.size(), 3u) << c.what;
    EXPECT_TRUE(lines[0].starts_with(c.warning)) << c.what << ": " << lines[0];
    EXPECT_EQ(lines[1], opencode_line) << c.what;
    EXPECT_EQ(lines[2], sealed_line) << c.what;
    EXPECT_EQ(fs::symlink_status(settings).type(), status.type()) << c.what;
    if (c.what == "a member twice") {
      EXPECT_EQ(read_file(settings), twice);
    }
    if (c.what == "env an array") {
      EXPECT_EQ(read_file(settings), env_array);
    }
  }
  EXPECT_EQ(read_file(settings), deep);
  expect_no_secret_in_events();
}

// A keys.json that is no store is kept aside, and the warning names where.
TEST_F(KeysPhase, AStoreThatIsNoStoreIsKeptAsideWithAWarning) {
  Manifest m = bare_manifest();
  m.keys.stores = {store("{data}/store")};
  auto engine = make(m);
  const fs::path folder = fs::path(engine->dirs().data) / "store";
  write_file(folder / "keys.json", R"({"old": "ksbe:v1:AAAA",})");
  fs::permissions(folder / "keys.json", fs::perms(0600));
  engine->save_keys({{"openai", "sk-oai-SECRET2"}}, false);
  auto lines = engine->run_keys_phase();
  ASSERT_EQ(lines.size(), 2u);
  const std::string start = warn + (folder / "keys.json").string() + " was no key store (a JSON object of texts); kept it as ";
  ASSERT_TRUE(lines[0].starts_with(start)) << lines[0];
  EXPECT_EQ(read_file(lines[0].substr(start.size())), R"({"old": "ksbe:v1:AAAA",})");
  EXPECT_EQ(lines[1], "1 key(s) sealed into " + folder.string());
  EXPECT_EQ(key_logs().front().first, "warn");
  EXPECT_EQ(open_store(folder), (std::map<std::string, std::string>{{"openai", "sk-oai-SECRET2"}}));
}

// Only key stores go to the elevated helper: a tool file marked elevated is written directly
// (and reported), and an unknown format is reported, not silently counted as written.
TEST_F(KeysPhase, UnknownFormatsWarnAndToolFilesMarkedElevatedAreWrittenDirectly) {
  kit.tool("notify");
  Manifest m = bare_manifest();
  m.keys.stores = {
      test::key_target("vault", true, {"notify", "vault"}),
      test::key_target("claude-code", true, {"notify", "claude"}),
      test::key_target("opencode", true),
  };
  auto engine = make(m);
  const Dirs d = engine->dirs();
  engine->save_keys({{"anthropic", "sk-ant-SECRET1"}}, false);
  auto lines = engine->run_keys_phase();
  EXPECT_EQ(lines, (std::vector<std::string>{warn + "unknown key store 'vault'",
                                             "Claude Code: " + (fs::path(d.claude) / "settings.json").string(),
                                             "opencode: " + (fs::path(d.home) / ".config/opencode/opencode.json").string()}));
  auto calls = kit.calls("notify");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"claude"});
  EXPECT_TRUE(kit.elevated_calls().empty());
  EXPECT_EQ(key_logs().front().first, "warn");
  EXPECT_EQ(key_logs()[1].first, "ok");
}

TEST_F(KeysPhase, FollowUpCommandsDirectAndElevated) {
  ScopedEnv helper("APPIMAGE", DH_SETUP_EXE);
  kit.tool("notify");
  kit.tool("failing", {.code = 3});
  const std::string elevated_note = (kit.bin() / "elevnote").string();
  kit.tool("elevnote");
  Manifest m = bare_manifest();
  auto with_after = [](KeyStoreTarget t, std::vector<std::string> cmd, bool elevated = false) {
    t.after_write = std::move(cmd);
    t.after_write_elevated = elevated;
    return t;
  };
  m.keys.stores = {
      with_after(store("{data}/a"), {"notify", "{data}/a"}),
      with_after(store("{data}/b"), {"failing", "x"}),
      with_after(store("{data}/c"), {"no-such-program-anywhere"}),
      with_after(store("{data}/d"), {elevated_note, "{data}/d"}, true),
  };
  auto engine = make(m);
  const std::string data = engine->dirs().data;

  kit.powershell(PsMode::Approve);
  engine->save_keys({{"openai", "sk-oai-SECRET2"}}, false);
  auto lines = engine->run_keys_phase();
  ASSERT_EQ(lines.size(), 6u);
  for (const char* s : {"a", "b", "c", "d"}) EXPECT_EQ(lines[s[0] - 'a'], "1 key(s) sealed into " + data + "/" + s);
  EXPECT_EQ(lines[4], warn + "failing x: exit 3");
  EXPECT_TRUE(lines[5].starts_with(warn + "no-such-program-anywhere: ")) << lines[5];
  EXPECT_NE(lines[5].find("(os error 2)"), std::string::npos) << lines[5];
  ASSERT_EQ(kit.calls("notify").size(), 1u);
  EXPECT_EQ(kit.calls("notify")[0].args, std::vector<std::string>{data + "/a"});
  // The elevated command ran through the helper, one prompt for it.
  ASSERT_EQ(kit.elevated_calls().size(), 1u);
  ASSERT_EQ(kit.calls("elevnote").size(), 1u);
  EXPECT_EQ(kit.calls("elevnote")[0].args, std::vector<std::string>{data + "/d"});

  // A declined prompt: the command line and the helper's text.
  kit.powershell(PsMode::Decline);
  engine->save_keys({{"openai", "sk-oai-SECRET2"}}, false);
  lines = engine->run_keys_phase();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[6].starts_with(warn + elevated_note + " " + data + "/d: " + DH_SETUP_EXE + " exited with code 1"))
      << lines[6];
  EXPECT_EQ(kit.calls("elevnote").size(), 1u);
  auto levels = key_logs();
  ASSERT_EQ(levels.size(), 13u);
  EXPECT_EQ(levels[4].first, "warn");
  EXPECT_EQ(levels[12].first, "warn");
  EXPECT_EQ(levels[0].first, "ok");
  expect_no_secret_in_events();
}

// A key store in a folder the user may not write goes to the elevated helper: all such stores in
// one prompt; declining it gives one warning and none of their follow-up commands.
TEST_F(KeysPhase, ProtectedKeyStoresShareOneElevatedTask) {
  if (test::rerun_unprivileged({DH_SETUP_EXE})) return;
  const std::string setup = test::reachable_program(DH_SETUP_EXE).string();
  ScratchDir box;
  fs::create_directories(box / "tmp");
  ScopedEnv tmpdir("TMPDIR", (box / "tmp").string());
  ScopedEnv helper("APPIMAGE", setup);
  kit.tool("chown");
  kit.tool("stat", {.out = "root:root\n"});
  kit.tool("notify");
  const fs::path locked = box / "locked";
  fs::create_directories(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

  Manifest m = bare_manifest();
  KeyStoreTarget denied = store((locked / "a").string());
  denied.after_write = {"notify", "a"};
  KeyStoreTarget marked = store((locked / "b").string());
  marked.elevated = true;
  marked.owner = "someone";
  m.keys.stores = {denied, marked, test::key_target("claude-code")};
  auto engine = make(m);
  const std::string settings_line = "Claude Code: " + (fs::path(engine->dirs().claude) / "settings.json").string();

  kit.powershell(PsMode::Decline);
  engine->save_keys(given, false);
  auto lines = engine->run_keys_phase();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], settings_line);
  EXPECT_TRUE(lines[1].starts_with(warn + setup + " exited with code 1")) << lines[1];
  EXPECT_TRUE(kit.calls("notify").empty());
  EXPECT_FALSE(fs::exists(locked / "a"));

  kit.powershell(PsMode::Grant, locked);
  engine->save_keys(given, false);
  lines = engine->run_keys_phase();
  EXPECT_EQ(lines, (std::vector<std::string>{settings_line, "4 key(s) sealed into " + (locked / "a").string(),
                                             "4 key(s) sealed into " + (locked / "b").string()}));
  auto calls = kit.elevated_calls();
  ASSERT_EQ(calls.size(), 2u);
  auto task = read_task(read_file(calls[1]["task_copy"].get<std::string>()));
  ASSERT_TRUE(task) << task.error();
  ASSERT_EQ(task->ops.size(), 2u);
  const auto& first = std::get<Op::Keys>(task->ops[0].value);
  const auto& second = std::get<Op::Keys>(task->ops[1].value);
  EXPECT_EQ(first.dir, (locked / "a").string());
  EXPECT_EQ(first.owner, std::nullopt);
  EXPECT_EQ(second.owner, "someone");
  EXPECT_EQ(second.keys.size(), 4u);
  for (const char* s : {"a", "b"}) EXPECT_EQ(open_store(locked / s).at("openai"), "sk-oai-SECRET2");
  ASSERT_EQ(kit.calls("notify").size(), 1u);
  expect_no_secret_in_events();
}

// Keys saved before the commit wait for the install and are written at its milestones, before
// "core-ready" goes out.
TEST_F(KeysPhase, SavedBeforeCommitWrittenAtTheMilestones) {
  Manifest m = bare_manifest();
  m.launch.windows = {"{localAppData}/App/App.exe"};
  m.keys.stores = {store("{localAppData}/com.ostravane.duskharbor"), opt_in("claude-code"), opt_in("opencode")};
  Component app;
  app.id = "app";
  app.name = "App";
  app.required = true;
  Artifact exe;
  exe.file = "App.exe";
  exe.method = "store";
  exe.dest = "{localAppData}/App";
  app.artifacts = {exe};
  m.components = {app};
  write_file(sandbox / "payload/App.exe", "#!/bin/sh\n");
  auto engine = make(m);
  engine->set_installer(installer_with_keys());

  EXPECT_EQ(engine->save_keys(given, true)["deferred"], true);
  ASSERT_TRUE(engine->commit({"app"}));
  bool finished = false;
  for (int i = 0; i < 6000 && !finished; ++i) {  // up to a minute on a loaded machine
    for (const json& p : sink->payloads("engine:milestone")) finished = finished || p["kind"] == "all-done";
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(finished);
  EXPECT_TRUE(fs::exists(sandbox / "localappdata/App/App.exe"));

  const Dirs d = engine->dirs();
  EXPECT_EQ(open_store(sandbox / "localappdata/com.ostravane.duskharbor"),
            (std::map<std::string, std::string>{{"anthropic", "sk-ant-SECRET1"},
                                                {"mistral", "mi-SECRET3"},
                                                {"openai", "sk-oai-SECRET2"},
                                                {"opencode-go", "oc-SECRET4"}}));
  EXPECT_EQ(json::parse(read_file(fs::path(d.claude) / "settings.json"))["env"].size(), 3u);
  EXPECT_EQ(json::parse(read_file(fs::path(d.home) / ".config/opencode/opencode.json"))["provider"].size(), 2u);

  // The keys' lines precede the core-ready milestone.
  std::vector<std::string> order;
  for (const auto& e : sink->events()) {
    if (e.name == "engine:log" && e.payload["comp"] == "keys") order.push_back("keys");
    if (e.name == "engine:milestone") order.push_back(e.payload["kind"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"keys", "keys", "keys", "core-ready", "all-done"}));
  expect_no_secret_in_events();
}

}  // namespace
}  // namespace dh
