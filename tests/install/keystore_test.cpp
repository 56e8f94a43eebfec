#include "install/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "support/small_disk.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace dh;

namespace {

// A scratch folder that uid 65534 can traverse.
struct Sandbox {
  fs::path root;
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "dh-keys-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::permissions(root, fs::perms(0755));
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string operator/(const std::string& name) const { return (root / name).string(); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every name in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Files this process writes end at `bytes`: a write beyond fails (EFBIG) as on a full disk.
struct FileSizeLimit {
  struct rlimit old {};
  void (*old_handler)(int) = SIG_DFL;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {bytes, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
};

// Runs a shell script as uid 65534; true when it exits 0.
bool as_other_user(const std::string& script) {
  auto argv = dh::test::as_unprivileged({fs::canonical("/bin/sh").string(), "-c", script});
  platform::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  auto ran = platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(ran && ran->code == 0) << script << ": " << (ran ? ran->err : ran.error().text);
  return ran && ran->code == 0;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Opens one sealed value with the store's key, proving the byte format.
std::string open_value(const std::string& folder, const std::string& value, std::size_t* nonce_out_size = nullptr,
                       std::vector<std::uint8_t>* nonce_out = nullptr) {
  std::string key_bytes = slurp(fs::path(folder) / "secret.key");
  EXPECT_EQ(key_bytes.size(), 32u);
  EXPECT_EQ(value.rfind("ksbe:v1:", 0), 0u) << value;
  auto blob = platform::base64_decode(value.substr(8));
  if (!blob || blob->size() < 28) {
    ADD_FAILURE() << "bad sealed value " << value;
    return {};
  }
  std::vector<std::uint8_t> key(key_bytes.begin(), key_bytes.end());
  std::vector<std::uint8_t> nonce(blob->begin(), blob->begin() + 12);
  std::vector<std::uint8_t> sealed(blob->begin() + 12, blob->end());
  if (nonce_out_size) *nonce_out_size = blob->size();
  if (nonce_out) *nonce_out = nonce;
  auto plain = platform::chacha20_poly1305_open(key, nonce, sealed);
  if (!plain) {
    ADD_FAILURE() << "value does not open with secret.key";
    return {};
  }
  return std::string(plain->begin(), plain->end());
}

json store_of(const std::string& folder) { return json::parse(slurp(fs::path(folder) / "keys.json")); }

}  // namespace

TEST(KeyStore, NewStoreSealsEveryKeyInTheExactLayoutAndOpensWithTheKey) {
  Sandbox box;
  const std::string dir = box / "a/b/store";
  auto r = seal_key_store(dir, {{"openai", "sk-open"}, {"anthropic", "sk-ant-0123456789"}, {"x\"\\/", "é"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 3u);

  EXPECT_EQ(mode_of(fs::path(dir) / "secret.key"), 0600u);
  EXPECT_EQ(mode_of(fs::path(dir) / "keys.json"), 0600u);
  EXPECT_FALSE(fs::exists(fs::path(dir) / "keys.tmp"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "secret.tmp"));

  json store = store_of(dir);
  ASSERT_EQ(store.size(), 3u);
  std::vector<std::vector<std::uint8_t>> nonces;
  for (auto& [id, text] : std::map<std::string, std::string>{{"openai", "sk-open"}, {"anthropic", "sk-ant-0123456789"}, {"x\"\\/", "é"}}) {
    const std::string value = store.at(id).get<std::string>();
    std::size_t blob_size = 0;
    std::vector<std::uint8_t> nonce;
    EXPECT_EQ(open_value(dir, value, &blob_size, &nonce), text);
    EXPECT_EQ(blob_size, 28 + text.size());
    EXPECT_EQ(value.size(), 8 + 4 * ((28 + text.size() + 2) / 3));
    nonces.push_back(nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[1], nonces[2]);

  // Sorted members, two spaces, ": ", "/" unescaped, no final line break.
  std::string expected = "{\n  \"anthropic\": \"" + store["anthropic"].get<std::string>() + "\",\n  \"openai\": \"" +
                         store["openai"].get<std::string>() + "\",\n  \"x\\\"\\\\/\": \"" +
                         store["x\"\\/"].get<std::string>() + "\"\n}";
  EXPECT_EQ(slurp(fs::path(dir) / "keys.json"), expected);
}

TEST(KeyStore, LaterCallsKeepOtherEntriesAndTheKeyAndReseal) {
  Sandbox box;
  const std::string dir = box / "store";
  ASSERT_TRUE(seal_key_store(dir, {{"openai", "one"}}));
  const std::string key = slurp(fs::path(dir) / "secret.key");
  const std::string first = store_of(dir)["openai"];

  ASSERT_TRUE(seal_key_store(dir, {{"google", "two"}}));
  json store = store_of(dir);
  EXPECT_EQ(store["openai"], first);
  EXPECT_EQ(open_value(dir, store["google"]), "two");
  EXPECT_EQ(slurp(fs::path(dir) / "secret.key"), key);

  ASSERT_TRUE(seal_key_store(dir, {{"openai", "one"}}));
  const std::string again = store_of(dir)["openai"];
  EXPECT_NE(again, first);
  EXPECT_EQ(open_value(dir, again), "one");

  // No keys: the store is still ensured and rewritten as it was.
  auto none = seal_key_store(dir, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(store_of(dir).size(), 2u);
  const std::string empty_dir = box / "empty";
  ASSERT_TRUE(seal_key_store(empty_dir, {}));
  EXPECT_EQ(slurp(fs::path(empty_dir) / "keys.json"), "{}");
  EXPECT_EQ(slurp(fs::path(empty_dir) / "secret.key").size(), 32u);
}

TEST(KeyStore, WrongKeyLengthIsRefusedAndNothingIsWritten) {
  for (std::size_t len : {31u, 33u, 0u}) {
    Sandbox box;
    const std::string dir = box / "store";
    fs::create_directories(dir);
    put(fs::path(dir) / "secret.key", std::string(len, 'k'));
    put(fs::path(dir) / "keys.json", "{\"old\": \"x\"}");
    auto r = seal_key_store(dir, {{"openai", "v"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (fs::path(dir) / "secret.key").string() + " is not a 32-byte key");
    EXPECT_EQ(slurp(fs::path(dir) / "keys.json"), "{\"old\": \"x\"}");
    EXPECT_EQ(slurp(fs::path(dir) / "secret.key").size(), len);
  }
}

// A keys.json that is no clean object of texts is rewritten with the new entries only, but its
// bytes are kept beside it first: the values it held are not lost.
TEST(KeyStore, ContentThatIsNotAStoreIsKeptAsideAndALostKeyIsRegenerated) {
  const std::string held = "\"old\": \"ksbe:v1:AAAA\"";
  for (std::string content : {"{" + held + ",}", "{" + held + ", \"n\": 5}", "{" + held, "{" + held + "}\x01",
                              "{" + held + ", \"s\": \"\xff\"}", "[{" + held + "}]", "{" + held + ", \"d\": {}}",
                              "{" + held + ", " + held + "}"}) {
    Sandbox box;
    const std::string dir = box / "store";
    fs::create_directories(dir);
    put(fs::path(dir) / "keys.json", content);
    ASSERT_TRUE(seal_key_store(dir, {{"openai", "v"}}));
    json store = store_of(dir);
    EXPECT_EQ(store.size(), 1u) << content;
    EXPECT_TRUE(store.contains("openai"));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("keys.json.unreadable-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << content;
    EXPECT_EQ(slurp(kept[0]), content);
    EXPECT_EQ(mode_of(kept[0]), 0600u);
  }
  // Nothing to keep: an empty file, or no file.
  Sandbox empty;
  fs::create_directories(empty / "store");
  put(empty / "store/keys.json", " \n");
  ASSERT_TRUE(seal_key_store(empty / "store", {{"openai", "v"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(empty / "store"), fs::directory_iterator()), 2);

  Sandbox box;
  const std::string dir = box / "store";
  ASSERT_TRUE(seal_key_store(dir, {{"openai", "v"}}));
  const std::string old_value = store_of(dir)["openai"];
  const std::string old_key = slurp(fs::path(dir) / "secret.key");
  fs::remove(fs::path(dir) / "secret.key");
  ASSERT_TRUE(seal_key_store(dir, {{"google", "g"}}));
  EXPECT_NE(slurp(fs::path(dir) / "secret.key"), old_key);
  EXPECT_EQ(store_of(dir)["openai"], old_value);
  EXPECT_EQ(open_value(dir, store_of(dir)["google"]), "g");
}

// While the rewrite keeps failing, every run finds the same content that is no store: it is kept
// aside once, not once per run. Another content is kept again, and so is one whose earlier copy
// is not this user's alone.
TEST(KeyStore, AContentKeptAsideIsNotKeptAgain) {
  Sandbox box;
  const fs::path dir = box / "store";
  fs::create_directories(dir);
  auto kept = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("keys.json.unreadable-")) found.push_back(slurp(e.path()));
    std::sort(found.begin(), found.end());
    return found;
  };
  put(dir / "keys.json", "{\"old\": \"ksbe:v1:AAAA\",}");
  {
    // Room for the key and the copies kept aside, not for the new store.
    FileSizeLimit room(48);
    for (int run = 0; run < 3; ++run) {
      Notes notes;
      auto r = seal_key_store(dir, {{"openai", "v"}}, {.notes = &notes});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("write " + (dir / "keys.json").string() + ": ")) << r.error();
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].text.find("kept it as " + (dir / "keys.json.unreadable-").string()), std::string::npos);
      EXPECT_EQ(kept(), std::vector<std::string>{"{\"old\": \"ksbe:v1:AAAA\",}"}) << "run " << run;
      // No temporary is left behind.
      EXPECT_EQ(names_in(dir).size(), 3u) << testing::PrintToString(names_in(dir));
    }
    put(dir / "keys.json", "[\"other\"]");
    ASSERT_FALSE(seal_key_store(dir, {{"openai", "v"}}));
    EXPECT_EQ(kept(), (std::vector<std::string>{"[\"other\"]", "{\"old\": \"ksbe:v1:AAAA\",}"}));
  }

  // A copy others may change is no safe keeping.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("keys.json.unreadable-")) ::chmod(e.path().c_str(), 0622);
  ASSERT_TRUE(seal_key_store(dir, {{"openai", "v"}}));
  EXPECT_EQ(kept(), (std::vector<std::string>{"[\"other\"]", "[\"other\"]", "{\"old\": \"ksbe:v1:AAAA\",}"}));
  EXPECT_EQ(store_of(dir).size(), 1u);
}

// Both files end readable by their owner alone; a link at either name is never followed, unless
// it leads nowhere: then there is no key yet and the link is replaced.
TEST(KeyStore, FilesEndPrivateAndLinksAreNotFollowed) {
  Sandbox box;
  const fs::path dir = box / "store";
  ASSERT_TRUE(seal_key_store(dir, {{"openai", "one"}}));
  ::chmod((dir / "secret.key").c_str(), 0644);
  ::chmod((dir / "keys.json").c_str(), 0664);
  ASSERT_TRUE(seal_key_store(dir, {{"google", "two"}}));
  EXPECT_EQ(mode_of(dir / "secret.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "keys.json"), 0600u);
  EXPECT_EQ(open_value(dir, store_of(dir)["openai"]), "one");

  put(box / "elsewhere.json", R"({"theirs": "ksbe:v1:AAAA"})");
  put(box / "elsewhere.key", std::string(32, 'k'));
  struct Case {
    std::string name;
    fs::path target;
  };
  for (const Case& c : {Case{"keys.json", box / "elsewhere.json"}, Case{"secret.key", box / "elsewhere.key"}}) {
    const std::string before = slurp(c.target);
    fs::rename(dir / c.name, box / "aside");
    fs::create_symlink(c.target, dir / c.name);
    auto r = seal_key_store(dir, {{"xai", "three"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "read " + (dir / c.name).string() + ": a link, which is not followed");
    EXPECT_EQ(slurp(c.target), before);
    fs::remove(dir / c.name);
    fs::rename(box / "aside", dir / c.name);
  }

  // A dangling link at secret.key: a new key, in a file of its own; the old entries stay.
  const std::string old_value = store_of(dir)["openai"];
  fs::remove(dir / "secret.key");
  fs::create_symlink(box / "nowhere", dir / "secret.key");
  ASSERT_TRUE(seal_key_store(dir, {{"xai", "three"}}));
  EXPECT_FALSE(fs::is_symlink(dir / "secret.key"));
  EXPECT_FALSE(fs::exists(box / "nowhere"));
  EXPECT_EQ(store_of(dir)["openai"], old_value);
  EXPECT_EQ(open_value(dir, store_of(dir)["xai"]), "three");
}

TEST(KeyStore, WriteAtomicNeverWritesThroughLinksAndReplacesTheLinkItself) {
  Sandbox box;
  const fs::path victim = box / "victim";
  put(victim, "precious");
  // A stale temporary sibling that is a link: removed, not written through.
  fs::create_symlink(victim, box / "keys.tmp");
  ASSERT_TRUE(write_atomic(box / "keys.json", "{}"));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(box / "keys.tmp")));
  EXPECT_EQ(slurp(box / "keys.json"), "{}");
  EXPECT_EQ(mode_of(box / "keys.json"), 0600u);

  // A target that is a link: the rename replaces the link, the file it names stays.
  fs::create_symlink(victim, box / "other");
  ASSERT_TRUE(write_atomic(box / "other", "new"));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(box / "other"));
  EXPECT_EQ(slurp(box / "other"), "new");
  // A name without extension goes through "name.tmp".
  EXPECT_FALSE(fs::exists(box / "other.tmp"));

  // A file of another user at the temporary name, in a folder of this user's, is neither removed
  // nor written: the new file goes through a fresh private name instead.
  if (::geteuid() == 0) {
    put(box / "keys.tmp", "their file");
    ASSERT_EQ(::chown((box / "keys.tmp").c_str(), dh::test::unprivileged_uid, dh::test::unprivileged_uid), 0);
    ASSERT_TRUE(write_atomic(box / "keys.json", "[]"));
    EXPECT_EQ(slurp(box / "keys.tmp"), "their file");
    EXPECT_EQ(slurp(box / "keys.json"), "[]");
    EXPECT_EQ(names_in(box.root), (std::vector<std::string>{"keys.json", "keys.tmp", "other", "victim"}));
  }
}

// Another user's file is never removed, not even from a folder of theirs, where they could
// replace anything anyway: their "keys.tmp" stays, and the store is still sealed.
TEST(KeyStore, AnotherUsersTemporaryIsNeverRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to uid 65534";
  Sandbox box;
  const fs::path dir = box / "theirs";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), dh::test::unprivileged_uid, dh::test::unprivileged_uid), 0);
  ASSERT_TRUE(as_other_user("set -e; chmod 0777 " + dir.string() + "; printf 'their file' > " + (dir / "keys.tmp").string()));
  ASSERT_TRUE(seal_key_store(dir, {{"openai", "v"}}));
  EXPECT_EQ(slurp(dir / "keys.tmp"), "their file");
  EXPECT_EQ(open_value(dir, store_of(dir)["openai"]), "v");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"keys.json", "keys.tmp", "secret.key"}));
}

// On a full disk nothing is sealed, the stored keys stay as they were, and no temporary is left.
TEST(KeyStore, AFullDiskKeepsTheStoredKeysAndLeavesNoTemporary) {
  Sandbox box;
  const fs::path dir = box / "store";
  dh::test::SmallDisk disk(dir, 256 << 10);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  ASSERT_TRUE(seal_key_store(dir, {{"openai", "old"}}));
  const std::string key = slurp(dir / "secret.key"), store = slurp(dir / "keys.json");
  ASSERT_TRUE(disk.fill());
  auto r = seal_key_store(dir, {{"google", "new"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + (dir / "keys.json").string() + ": No space left on device (os error 28)");
  EXPECT_EQ(slurp(dir / "secret.key"), key);
  EXPECT_EQ(slurp(dir / "keys.json"), store);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".filler", "keys.json", "secret.key"}));
  disk.empty();
}

TEST(KeyStore, WriteAtomicNeverLeavesAMomentWithoutTheFile) {
  Sandbox box;
  const std::string target = box / "keys.json";
  ASSERT_TRUE(write_atomic(target, "0"));
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::jthread reader([&] {
    while (!stop) {
      if (::access(target.c_str(), F_OK) != 0) ++missing;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_atomic(target, std::to_string(i)));
  stop = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);

  // A rename that fails (the target is a folder) loses nothing.
  fs::create_directories(box / "dir.json" + std::string("/inner"));
  auto r = write_atomic(box / "dir.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a folder");
  EXPECT_TRUE(fs::is_directory(box / "dir.json/inner"));
}

// The denied roads, as an unprivileged user against files owned by root.
class KeyStoreDenied : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to uid 65534";
  }
  // Runs the driver's keystore-seal as uid 65534; returns exit code and standard error.
  std::pair<int, std::string> seal_as_nobody(const std::string& dir) {
    auto argv = dh::test::as_unprivileged({DH_TESTDRIVE, "keystore-seal", dir, "openai=sk-new"});
    platform::ProcessSpec spec;
    spec.program = argv.front();
    spec.args.assign(argv.begin() + 1, argv.end());
    auto ran = platform::run_process(spec, std::chrono::seconds(60));
    if (!ran) return {-1, ran.error().text};
    std::string text = std::move(ran->err);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return {static_cast<int>(ran->code), text};
  }
  Sandbox box;
};

TEST_F(KeyStoreDenied, FolderTheUserCannotWriteFailsWithTheDeniedMarker) {
  fs::create_directories(box / "locked");
  fs::permissions(box / "locked", fs::perms(0755));
  auto [code, err] = seal_as_nobody(box / "locked/store");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "mkdir " + (box / "locked/store") + ": Permission denied (os error 13)");

  auto [code2, err2] = seal_as_nobody(box / "locked");
  EXPECT_EQ(code2, 1);
  EXPECT_EQ(err2, "write " + (box / "locked/secret.key") + ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(box / "locked"));
}

TEST_F(KeyStoreDenied, UnreadableKeyOrStoreIsAnErrorNotAReplacement) {
  const std::string dir = box / "mine";
  ASSERT_TRUE(seal_key_store(dir, {{"google", "g"}}));
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const std::string key = slurp(fs::path(dir) / "secret.key");
  const std::string store = slurp(fs::path(dir) / "keys.json");

  // secret.key stays root's and owner-only: the user may replace it but must not.
  auto [code, err] = seal_as_nobody(dir);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "read " + (fs::path(dir) / "secret.key").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(slurp(fs::path(dir) / "secret.key"), key);
  EXPECT_EQ(slurp(fs::path(dir) / "keys.json"), store);

  // A readable key, an unreadable keys.json: the stored entries must not be dropped.
  ASSERT_EQ(::chown((fs::path(dir) / "secret.key").c_str(), 65534, 65534), 0);
  auto [code2, err2] = seal_as_nobody(dir);
  EXPECT_EQ(code2, 1);
  EXPECT_EQ(err2, "read " + (fs::path(dir) / "keys.json").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(slurp(fs::path(dir) / "keys.json"), store);
}
