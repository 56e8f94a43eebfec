// The embedded front end, the policy's script hashes, the permission table and the scripts the
// shell sends to its page (no display needed).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/crypto.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_script.hpp"
#include "shell/frontend.hpp"
#include "shell/page_restarts.hpp"
#include "shell/permissions.hpp"
#include "support/scratch.hpp"

namespace dh::shell::fixtures {
const FrontendTable& site();
}

namespace {

using namespace dh::shell;
using dh::test::read_file;
namespace fs = std::filesystem;

std::string hash_of(const std::string& bytes) {
  const std::string hex = dh::platform::sha256_hex(bytes);
  std::vector<std::uint8_t> raw;
  for (std::size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return "'sha256-" + dh::platform::base64_encode(raw) + "'";
}

// The hashes in the policy's script-src list.
std::vector<std::string> script_src_hashes(const std::string& csp) {
  std::vector<std::string> out;
  const auto at = csp.find("script-src ");
  const auto end = csp.find(';', at);
  std::string list = csp.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::size_t p = 0;
  while ((p = list.find("'sha256-", p)) != std::string::npos) {
    const auto q = list.find('\'', p + 1);
    out.push_back(list.substr(p, q - p + 1));
    p = q + 1;
  }
  return out;
}

const fs::path fixture_dir = fs::path(DH_SOURCE_DIR) / "tests/shell/fixtures/site";
const std::string base_csp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "script-src 'self'; frame-src 'none'; child-src 'none'; frame-ancestors 'none'; connect-src ipc: http://ipc.localhost";

TEST(Frontend, EveryFileIsEmbeddedCompressedAndServedWhole) {
  FrontendServer server(fixtures::site(), base_csp);
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(fixture_dir))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), fixture_dir).generic_string());
  std::set<std::string> embedded;
  for (const auto& f : fixtures::site().files) embedded.insert(std::string(f.path));
  EXPECT_EQ(embedded, on_disk);
  for (const auto& path : on_disk) {
    auto served = server.serve(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(served->body, read_file(fixture_dir / path.substr(1))) << path;
  }
  // Decompressed once: a second request answers from the same bytes.
  auto a = server.serve("/app.js"), b = server.serve("/app.js");
  EXPECT_EQ(a->body.data(), b->body.data());
}

TEST(Frontend, ServingRulesFallBackToTheIndex) {
  FrontendServer server(fixtures::site(), base_csp);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},             // ".html" appended
      {"/styles.css/", "/styles.css"},       // a trailing "/" dropped
      {"/%73tyles.css", "/styles.css"},      // escapes decoded
      {"/no/such/route", "/index.html"},
      {"/../index.html", "/index.html"},     // nothing outside the table
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/bad%zzescape", "/index.html"},
      {"/app.js%00.png", "/index.html"},
  };
  for (const auto& [request, answer] : cases) {
    auto served = server.serve(request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->path, answer) << request;
  }
}

TEST(Frontend, MimeTypesFromExtensionThenContent) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"/index.html", "", "text/html; charset=utf-8"},
      {"/app.js", "", "text/javascript; charset=utf-8"},
      {"/styles.css", "", "text/css; charset=utf-8"},
      {"/fonts/InterTight-400-latin.woff2", "", "font/woff2"},
      {"/pixel.png", "", "image/png"},
      {"/icon.SVG", "", "image/svg+xml"},
      {"/data.json", "", "application/json"},
      {"/blob", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"/blob", "wOF2....", "font/woff2"},
      {"/page", "  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"/notes", "plain words", "text/plain; charset=utf-8"},
      {"/bin", std::string("\x00\x01\xfe", 3), "application/octet-stream"},
  };
  for (const auto& [path, content, mime] : cases) EXPECT_EQ(mime_type_for(path, content), mime) << path;
}

TEST(Frontend, PolicyOfDocumentsCarriesTheScriptHashes) {
  FrontendServer server(fixtures::site(), base_csp);
  auto page = server.serve("/index.html");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->csp);
  // The three script files of the folder, then the document's inline script.
  const std::vector<std::string> expected{
      hash_of(read_file(fixture_dir / "app.js")), hash_of(read_file(fixture_dir / "bridge.js")),
      hash_of(read_file(fixture_dir / "scene.js")), hash_of("window.inlineStatic = true;")};
  EXPECT_EQ(script_src_hashes(*page->csp), expected);
  EXPECT_NE(page->csp->find("script-src 'self' 'sha256-"), std::string::npos) << *page->csp;
  EXPECT_TRUE(page->csp->starts_with("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';"));
  EXPECT_TRUE(page->csp->ends_with("; connect-src ipc: http://ipc.localhost"));
  // The fallback document gets the index's policy; other files get none.
  EXPECT_EQ(server.serve("/somewhere")->csp, page->csp);
  EXPECT_FALSE(server.serve("/styles.css")->csp);
  EXPECT_FALSE(server.serve("/app.js")->csp);
}

TEST(Frontend, TheInstallersOwnPageIsEmbeddedWithItsScriptHashes) {
  // Whatever ui/ holds: every file embedded, one hash per script file, the documents' policy.
  const fs::path ui = fs::path(DH_SOURCE_DIR) / "ui";
  std::vector<std::string> scripts;
  std::size_t files = 0;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(ui))
    if (e.is_regular_file()) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end(), [&](const fs::path& a, const fs::path& b) {
    return fs::relative(a, ui).generic_string() < fs::relative(b, ui).generic_string();
  });
  for (const auto& p : paths) {
    ++files;
    if (p.extension() == ".js" || p.extension() == ".mjs") scripts.push_back(hash_of(read_file(p)));
  }
  const FrontendTable& table = embedded_frontend();
  EXPECT_EQ(table.files.size(), files);
  auto context = build_app_context(table, embedded_icons(), embedded_window_icon());
  ASSERT_TRUE(context) << context.error();
  FrontendServer server(table, context->csp);
  auto page = server.serve("/");
  ASSERT_TRUE(page);
  auto hashes = script_src_hashes(*page->csp);
  hashes.resize(std::min(hashes.size(), scripts.size()));
  EXPECT_EQ(hashes, scripts);
}

TEST(AppContext, TheInstallersConfiguration) {
  auto c = build_app_context(fixtures::site(), embedded_icons(), embedded_window_icon());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->identity.product_name, "Duskharbor Setup");
  EXPECT_EQ(c->identity.main_binary_name, "duskharbor-setup");
  EXPECT_EQ(c->identity.version, "1.0.0");
  EXPECT_EQ(c->identity.package_name, "ostravane-platform-installer");
  EXPECT_TRUE(c->identity.identifier.ends_with(".installer"));
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.title, "Duskharbor Setup");
  EXPECT_EQ(std::pair(c->window.width, c->window.height), std::pair(1180, 720));
  EXPECT_EQ(std::pair(c->window.min_width, c->window.min_height), std::pair(940, 620));
  EXPECT_TRUE(c->window.center);
  EXPECT_FALSE(c->window.decorations);
  EXPECT_TRUE(c->window.resizable);
  EXPECT_EQ(c->window.background.r, 0x05);
  EXPECT_EQ(c->window.background.g, 0x06);
  EXPECT_EQ(c->window.background.b, 0x0a);
  EXPECT_EQ(c->window.background.a, 255);
  EXPECT_EQ(c->csp, base_csp);
  EXPECT_EQ(c->icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));
  // A front end without its page, or a window icon of the wrong size, is unusable build output.
  FrontendTable empty{};
  EXPECT_FALSE(build_app_context(empty, embedded_icons(), embedded_window_icon()));
  EXPECT_FALSE(build_app_context(fixtures::site(), embedded_icons(), embedded_window_icon().first(100)));
}

TEST(AppContext, WindowIconAndIconFilesAreTheCommittedArtwork) {
  // The window icon: the 32 × 32 image, a near-black square with transparent rounded corners and
  // an off-white trace across its middle row.
  auto px = embedded_window_icon();
  ASSERT_EQ(px.size(), 4096u);
  auto at = [&](int x, int y) { return &px[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(at(0, 0)[3], 0);          // corner transparent
  EXPECT_EQ(at(31, 31)[3], 0);
  EXPECT_EQ(at(4, 28)[0], 0x0b);       // the square
  EXPECT_EQ(at(4, 28)[3], 255);
  EXPECT_GE(at(2, 16)[0], 0xc0);       // the flat start of the trace
  std::set<std::string> icons;
  for (const auto& f : embedded_icons().files) icons.insert(std::string(f.path));
  for (const auto* name : {"/32x32.png", "/128x128.png", "/128x128@2x.png", "/icon.icns", "/icon.ico"})
    EXPECT_TRUE(icons.contains(name)) << name;
  // The icon file's first image is the 32 × 32 one.
  const std::string ico = read_file(fs::path(DH_SOURCE_DIR) / "icons/icon.ico");
  ASSERT_GT(ico.size(), 22u);
  EXPECT_EQ(static_cast<unsigned char>(ico[4]), 6);  // six images
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32);
  EXPECT_EQ(static_cast<unsigned char>(ico[7]), 32);
}

TEST(Permissions, OnlyTheOperationsThePageUsesAreGranted) {
  const auto grant = installer_grant();
  const std::vector<std::tuple<std::string, std::string, bool, Decision>> cases{
      {"main", "window|minimize", true, Decision::Builtin},
      {"main", "window|close", true, Decision::Builtin},
      {"main", "window|start_dragging", true, Decision::Builtin},
      {"main", "window|toggle_maximize", true, Decision::Builtin},
      {"main", "window|mark_keys", true, Decision::Builtin},
      {"main", "event|listen", true, Decision::Builtin},
      {"main", "event|unlisten", true, Decision::Builtin},
      {"main", "dialog|open", true, Decision::Builtin},
      {"main", "window|set_size", true, Decision::NotAllowed},
      {"main", "window|set_position", true, Decision::NotAllowed},
      {"main", "dialog|save", true, Decision::NotAllowed},
      {"main", "dialog|message", true, Decision::NotAllowed},
      {"main", "app|version", true, Decision::NotAllowed},
      {"main", "webview|internal_toggle_devtools", true, Decision::NotAllowed},
      {"main", "event|emit", true, Decision::NotAllowed},
      {"main", "window|close", false, Decision::NotAllowed},   // a page of another origin
      {"other", "window|close", true, Decision::NotAllowed},   // another window
      {"main", "boot", true, Decision::Command},
      {"main", "set_mini", false, Decision::Command},
      {"main", "plugin|thing", true, Decision::Command},
      {"main", "Window|close", true, Decision::Command},
  };
  for (const auto& [label, name, own, d] : cases)
    EXPECT_EQ(decide_call(grant, label, own, name), d) << label << " " << name << " " << own;
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
  EXPECT_EQ(not_allowed_text("window|set_size"), "Command window|set_size not allowed by ACL");
}

TEST(Permissions, EventNames) {
  for (const char* ok : {"engine:tick", "engine:phase", "engine:log", "engine:milestone", "a-b/c_d:9"})
    EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char* bad : {"", "bad name", "quote\"", "semi;colon", "tick\n", "ü"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(BridgeScripts, BuiltFromSerialiserOutputOnly) {
  // A value that would end a script or a string if it were pasted in: it arrives as JSON text.
  const nlohmann::json hostile = {{"text", "\");alert(1);//</script>\u2028"}, {"bad", std::string("\xff", 1)}};
  const std::string s = answer_script(7, false, hostile);
  EXPECT_TRUE(s.starts_with("window.__OSTRAVANE_IPC__.answer(7,false,{"));
  EXPECT_TRUE(s.ends_with("});"));
  for (unsigned char c : s) EXPECT_LT(c, 0x80);  // ASCII: escapes for everything else
  const auto body = s.substr(std::string("window.__OSTRAVANE_IPC__.answer(7,false,").size());
  auto back = nlohmann::json::parse(body.substr(0, body.size() - 2));
  EXPECT_EQ(back["text"], hostile["text"]);
  EXPECT_EQ(back["bad"], "\uFFFD");
  EXPECT_EQ(events_script({{"engine:tick", script_json({{"t", 1}})}, {"engine:log", "null"}}),
            R"(window.__OSTRAVANE_IPC__.events([["engine:tick",{"t":1}],["engine:log",null]]);)");
}

TEST(BridgeScripts, PostedCalls) {
  auto c = parse_posted_call(R"({"id":3,"cmd":"commit","args":{"ids":["a"],"modelsDir":null}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 3u);
  EXPECT_EQ(c->name, "commit");
  EXPECT_EQ(c->args["ids"][0], "a");
  EXPECT_TRUE(c->args_ok);
  EXPECT_TRUE(parse_posted_call(R"({"id":4,"cmd":"boot","args":null})")->args.is_object());
  EXPECT_FALSE(parse_posted_call(R"({"id":4,"cmd":"boot","args":5})")->args_ok);
  for (const char* bad : {"", "[]", "{", R"({"cmd":"boot"})", R"({"id":-1,"cmd":"boot"})", R"({"id":1,"cmd":2})",
                          R"({"id":"1","cmd":"boot"})"})
    EXPECT_FALSE(parse_posted_call(bad)) << bad;
  EXPECT_EQ(parse_posted_call(R"({"id":5,"cmd":"boot","args":{},"key":"k9"})")->key, "k9");
  EXPECT_EQ(parse_posted_call(R"({"id":5,"cmd":"boot"})")->key, "");
}

// A call whose text cannot be read still gets an answer: the reason, with the command's name when
// it came before the fault, and never the text the reader stopped in (it may hold an API key).
TEST(BridgeScripts, UnreadableCallsAreToldWhy) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"id":7,"cmd":"save_keys","args":{"keys":{"openai":"sk-secret\uD800"},"share":false}})",
       "command save_keys: the arguments cannot be read: a text in them holds a lone surrogate, which is not valid Unicode"},
      {R"({"id":7,"cmd":"save_mission","args":{"text":"tonight \uDC00 please"}})",
       "command save_mission: the arguments cannot be read: a text in them holds a lone surrogate, which is not valid Unicode"},
      {R"({"id":7,"cmd":"commit","args":{"ids":["a",]}})", "command commit: the arguments cannot be read: they are not valid JSON"},
      {R"({"id":7,"args":{"x":"\uD800"},"cmd":"boot"})",
       "the call cannot be read: a text in them holds a lone surrogate, which is not valid Unicode"},
      {"not json", "the call cannot be read: they are not valid JSON"},
      {"[1]", "the call cannot be read: it is not an object"},
      {R"({"cmd":"boot"})", "the call cannot be read: it has no call number or no command name"},
  };
  for (const auto& [text, why] : cases) {
    auto c = parse_posted_call(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error(), why) << text;
    EXPECT_EQ(c.error().find("secret"), std::string::npos);
  }
}

TEST(BridgeScripts, TheInjectedScriptCarriesTheViewsKey) {
  const std::string s = injected_script("0a1b2c");
  EXPECT_NE(s.find("const callKey = '0a1b2c';"), std::string::npos);
  EXPECT_EQ(s.find("@CALL_KEY@"), std::string::npos);
  EXPECT_EQ(injected_script("x'; alert(1); '"), "");  // only letters and digits go in
}

}  // namespace

namespace dh::shell {
namespace {

TEST(PageRestarts, AFewWithinTheSpanThenNoMore) {
  using namespace std::chrono_literals;
  const auto t0 = PageRestarts::Clock::time_point{} + 1h;
  // Ends spread wider than the span are each brought back.
  PageRestarts spread;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(spread.ended(t0 + i * (PageRestarts::span / 2))) << i;
  // Three within the span are; the fourth gives up, and nothing is brought back afterwards.
  PageRestarts quick;
  EXPECT_TRUE(quick.ended(t0));
  EXPECT_TRUE(quick.ended(t0 + 10s));
  EXPECT_TRUE(quick.ended(t0 + 20s));
  EXPECT_FALSE(quick.ended(t0 + PageRestarts::span - 1s));
  EXPECT_TRUE(quick.given_up());
  EXPECT_EQ(quick.recent(), 4u);
  EXPECT_FALSE(quick.ended(t0 + 1h));
}

}  // namespace
}  // namespace dh::shell
