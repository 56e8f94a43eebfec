// The terminal installer end to end: the built program in a sandbox against the demo feed.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <regex>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/e2e_support.hpp"
#include "platform/process.hpp"
#include "support/unprivileged.hpp"
#include "support/wait.hpp"

using namespace dh::test;
using namespace dh::test::e2e;
using nlohmann::json;

namespace {

const std::string banner_head = "\n  DUSKHARBOR \u00B7 Windows Edition\n  ";

bool has(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string pad(const std::string& s, std::size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }

const std::string stopped_line = "\n  Stopped \u2014 rerun to resume; finished parts are kept.\n";

// How a test stops the program: Ctrl-C or Ctrl-\ typed at its terminal, a signal sent to it, or its
// terminal closed (the program leads the terminal's session, so the system sends it SIGHUP).
struct StopBy {
  enum How { typed, sent, hung_up };
  const char* name;
  int signal;
  How how;
  bool err_on_terminal = false;  // standard error on the terminal too, else a pipe
};
constexpr StopBy stops[] = {
    {"Ctrl-C", SIGINT, StopBy::typed}, {"SIGTERM", SIGTERM, StopBy::sent}, {"SIGHUP", SIGHUP, StopBy::sent}};
constexpr StopBy hang_ups[] = {{"terminal closed", SIGHUP, StopBy::hung_up},
                               {"terminal closed, standard error on it", SIGHUP, StopBy::hung_up, true}};

// Every signal whose default action ends the program, but those of its own faults (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT), in every way it comes; SIGPIPE is left out: the terminal
// installer ignores it, a reader of its output that went away does not end the install.
std::vector<StopBy> every_stop() {
  std::vector<StopBy> all(std::begin(stops), std::end(stops));
  all.push_back({"Ctrl-\\", SIGQUIT, StopBy::typed});
  const std::pair<const char*, int> sent[] = {
      {"SIGQUIT", SIGQUIT},     {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM},
      {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ}, {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
      {"SIGPWR", SIGPWR},       {"SIGTRAP", SIGTRAP}, {"SIGSYS", SIGSYS},   {"SIGIO", SIGIO},
      {"SIGSTKFLT", SIGSTKFLT}, {"SIGRTMIN", SIGRTMIN}, {"SIGRTMIN+5", SIGRTMIN + 5}, {"SIGRTMAX", SIGRTMAX}};
  for (const auto& [name, signal] : sent) all.push_back({name, signal, StopBy::sent});
  all.insert(all.end(), std::begin(hang_ups), std::end(hang_ups));
  return all;
}

// Sends the stop and waits for the end: the wait status and how long the program took.
std::pair<std::optional<int>, std::chrono::milliseconds> stop(OnTerminal& run, const StopBy& by) {
  const auto sent = std::chrono::steady_clock::now();
  if (by.how == StopBy::typed) {
    run.type(by.signal == SIGQUIT ? "\x1c" : "\x03");
  } else if (by.how == StopBy::hung_up) {
    run.hang_up();
  } else {
    ::kill(static_cast<pid_t>(run.pid()), by.signal);
  }
  auto status = run.wait(std::chrono::seconds(30));
  const auto took = status ? run.ended_at() - sent : std::chrono::steady_clock::duration::max();
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(took)};
}

bool ended_by(const std::optional<int>& status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// The program on a terminal that tmux emulates, of a given size, on a server of the test's own;
// what it showed is read back with the whole scroll-back.
class InTmux {
 public:
  // The program started with `args` and, besides this process's environment, `env`.
  InTmux(const std::filesystem::path& dir, std::size_t columns, std::size_t rows, const std::vector<std::string>& args,
         const std::vector<std::pair<std::string, std::string>>& env = {})
      : socket_((dir / "tmux.sock").string()), code_file_(dir / "exit-code") {
    const auto conf = dir / "tmux.conf";
    // The pane stays once the program has ended, with every line it scrolled away, and has the
    // whole window: no status line.
    write_file(conf, "set -g remain-on-exit on\nset -g history-limit 100000\nset -g status off\n");
    std::vector<std::string> start{"-f", conf.string(), "new-session", "-d", "-s", "dh", "-x", std::to_string(columns),
                                   "-y", std::to_string(rows)};
    for (const auto& [name, value] : env) start.insert(start.end(), {"-e", name + "=" + value});
    // The program's exit code is kept by a shell that waits for it: tmux may leave an ended pane's
    // program unreaped for long on a loaded machine.
    start.insert(start.end(), {"-e", "DH_EXIT_CODE=" + code_file_.string(), "sh", "-c",
                               "\"$@\"; echo $? > \"$DH_EXIT_CODE.new\" && mv \"$DH_EXIT_CODE.new\" \"$DH_EXIT_CODE\"",
                               "sh", DH_SETUP_EXE});
    start.insert(start.end(), args.begin(), args.end());
    started_ = tmux(start).has_value();
  }
  InTmux(const InTmux&) = delete;
  InTmux& operator=(const InTmux&) = delete;
  ~InTmux() { (void)tmux({"kill-server"}); }

  bool started() const { return started_; }

  // A tmux command against this server; its output, none when it failed.
  std::optional<std::string> tmux(const std::vector<std::string>& args) const {
    dh::platform::ProcessSpec spec{"tmux", {"-S", socket_}, std::nullopt, {{"TMUX", std::nullopt}, {"LC_ALL", "C.UTF-8"}}};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto r = dh::platform::run_process(spec, std::chrono::seconds(30));
    if (!r || r->code != 0) return std::nullopt;
    return r->out;
  }

  // The lines of the scroll-back and the screen, as the terminal shows them (a wrapped line is
  // two), or with `joined` each wrapped line whole.
  std::vector<std::string> lines(bool joined = false) const {
    std::vector<std::string> args{"capture-pane", "-p", "-S", "-", "-E", "-", "-t", "dh"};
    if (joined) args.push_back("-J");
    std::vector<std::string> out;
    std::istringstream text(tmux(args).value_or(""));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }

  // The program's exit code once it has ended and the terminal has shown all it wrote.
  std::optional<int> ended() const {
    std::error_code ec;
    if (!std::filesystem::exists(code_file_, ec)) return std::nullopt;
    const auto dead = tmux({"display-message", "-p", "-t", "dh", "#{pane_dead}"});
    if (!dead || !dead->starts_with("1")) return std::nullopt;
    const std::string text = read_file(code_file_);
    int code = -1;
    std::from_chars(text.data(), text.data() + text.size(), code);
    return code;
  }

 private:
  std::string socket_;
  std::filesystem::path code_file_;
  bool started_ = false;
};

}  // namespace

TEST(TerminalInstaller, ListShowsTheMachineAndTheTableAndCommitsNothing) {
  Rig setup;
  const json boot = boot_record();
  const Ran run = setup.run({"--list"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;

  std::string rule;
  for (int i = 0; i < 56; ++i) rule += "\u2500";
  ASSERT_TRUE(run.out.starts_with(banner_head + rule + "\n")) << run.out;
  EXPECT_NE(run.out.find(" cores \u00B7 "), std::string::npos);
  EXPECT_NE(run.out.find(" GB \u00B7 NVIDIA GeForce RTX 4090\n"), std::string::npos) << run.out;

  // One row per component, from the boot record's facts, in manifest order.
  std::string rows;
  for (const auto& c : setup.feed().manifest()["components"]) {
    json info;
    for (const auto& e : boot["components"])
      if (e["id"] == c["id"]) info = e;
    const std::string status = c.value("required", false) ? "required"
                               : info.value("recommended", false) ? "recommended"
                                                                  : "optional";
    const auto bytes = info.value("download", uint64_t{0});
    const std::string size = bytes == 0 ? "included" : fmt::format("{:.0f} MB download", static_cast<double>(bytes) / 1e6);
    rows += fmt::format("  {} {} {} {}\n", pad(c["id"], 22), pad(status, 12), pad(size, 18), c["name"].get<std::string>());
  }
  ASSERT_NE(run.out.find("\n\n" + rows), std::string::npos) << run.out << "\nwanted rows:\n" << rows;
  EXPECT_TRUE(run.out.ends_with(rows));
  EXPECT_EQ(run.out.find("[Y/n]"), std::string::npos);

  // Only the live manifest was fetched; nothing placed, no key store.
  for (const auto& s : setup.feed().server().served()) EXPECT_EQ(s.name, "manifest.json");
  EXPECT_TRUE(setup.installed_components().empty());
  EXPECT_FALSE(std::filesystem::exists(setup.key_store_dir() / "keys.json"));
}

// Offline the list makes no request: it loads none of the network's libraries, nor the window's.
TEST(TerminalInstaller, AnOfflineListLoadsNeitherTheNetworkNorTheWindowLibraries) {
  Rig setup;
  ScopedEnv offline("OSTRAVANE_OFFLINE", "1");
  ScopedEnv loader("LD_DEBUG", "libs");  // the system's loader names every library it opens
  const Ran run = setup.run({"--list"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  ASSERT_NE(run.err.find("libfmt"), std::string::npos) << run.err;
  for (const char* library : {"libcurl", "libssl", "libnghttp2", "libgtk-3", "libwebkit2gtk", "duskharbor-setup-window"})
    EXPECT_EQ(run.err.find(library), std::string::npos) << library;
  EXPECT_TRUE(setup.feed().server().served().empty());
}

TEST(TerminalInstaller, ComponentsTheLiveManifestLacksAreLeftOut) {
  // The flow lists from its own manifest, but the boot record follows the live one.
  Rig setup({.leave_out = {"memory-index"}});
  const Ran list = setup.run({"--list"});
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  EXPECT_EQ(list.out.find("memory-index"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  starter-brain "), std::string::npos) << list.out;

  const Ran run = setup.run({"--headless", "--no-launch", "--with", "memory-index", "--without", "voice-pack"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\n  Ready in 0m "), std::string::npos) << run.out;
  EXPECT_TRUE(has(setup.installed_components(), "starter-brain"));
}

TEST(TerminalInstaller, PipedInputInstallsTheRecommendedChoiceAndWithWithoutApply) {
  Rig setup;
  const json boot = boot_record();
  std::vector<std::string> recommended;
  for (const auto& e : boot["components"])
    if (e.value("recommended", false)) recommended.push_back(e["id"]);
  ASSERT_TRUE(has(recommended, "starter-brain"));

  // Required in --without stays; in both --with and --without it is left out.
  const Ran run = setup.run({"--headless", "--no-launch", "--without", "duskharbor, starter-brain", "--with",
                             "workhorse-14b,workhorse-8b", "--without=workhorse-8b"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("[Y/n]"), std::string::npos);
  EXPECT_EQ(run.out.find("[y/N]"), std::string::npos);
  EXPECT_NE(run.out.find("\n  Ready in 0m "), std::string::npos) << run.out;

  std::vector<std::string> want;
  for (const auto& c : setup.feed().manifest()["components"]) {
    const std::string id = c["id"];
    if (id == "duskharbor" || id == "workhorse-14b" || (has(recommended, id) && id != "starter-brain")) want.push_back(id);
  }
  EXPECT_EQ(setup.installed_components(), want) << run.out;
  // The app was placed where the launcher looks; the models went to the models folder.
  EXPECT_TRUE(std::filesystem::exists(setup.app_dir() / "Duskharbor_1.2.3_x64-setup.exe"));
}

TEST(TerminalInstaller, QuestionsOnATerminalAndTheRedrawnBlock) {
  // Slow answers, so the install lasts several frames.
  Rig setup({.rate = 300'000});
  // Named components are not asked about; the rest are, in manifest order. After "y", "Yes",
  // "n" and an empty line the input ends: the remaining questions take their defaults.
  const Ran run = setup.run_on_terminal({"--headless", "--no-launch", "--with", "memory-index", "--without",
                                         "voice-pack,workhorse-35b"},
                                        "y\nYes\nn\n\n\x04", true);
  ASSERT_EQ(run.code, 0) << run.out << run.err;

  const std::regex question("  ([^\n]*?) \u2014 [^\n]*? \\((?:\\d+ MB download|included)\\)\\? \\[(Y/n|y/N)\\] ");
  std::vector<std::pair<std::string, bool>> asked;  // name, default
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), question); it != std::sregex_iterator(); ++it)
    asked.emplace_back((*it)[1], (*it)[2] == "Y/n");
  std::map<std::string, std::string> id_of;
  for (const auto& c : setup.feed().manifest()["components"]) id_of[c["name"]] = c["id"];
  ASSERT_EQ(asked.size(), 5u) << run.out;  // starter-brain, 20b, 14b, 8b, 3b
  EXPECT_EQ(id_of[asked[0].first], "starter-brain");
  const bool answers[] = {true, true, false, asked[3].second, asked[4].second};
  const auto installed = setup.installed_components();
  for (std::size_t i = 0; i < asked.size(); ++i)
    EXPECT_EQ(has(installed, id_of[asked[i].first]), answers[i]) << asked[i].first << "\n" << run.out;
  EXPECT_TRUE(has(installed, "duskharbor"));
  EXPECT_TRUE(has(installed, "memory-index"));
  EXPECT_FALSE(has(installed, "voice-pack"));
  EXPECT_FALSE(has(installed, "workhorse-35b"));

  // On a terminal the block of rows is redrawn in place: cursor up over it, clear, rows again.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\x1b\\[\\d+A\x1b\\[2K\x1b\\[B\x1b\\[J\x1b\\[A"))) << run.out;
  EXPECT_NE(run.out.find("\u2588"), std::string::npos);
  EXPECT_NE(run.out.find("  100%  "), std::string::npos);
}

TEST(TerminalInstaller, WrongDigestFailsWithTwoAndARerunCompletes) {
  Rig setup;
  const std::string bad = "Llama-3.2-1B-Instruct-Q4_K_M.gguf";
  setup.feed().corrupt(bad);
  const Ran first = setup.run({"--headless", "--yes"});
  EXPECT_EQ(first.code, 2) << first.out << first.err;
  EXPECT_NE(first.out.find("\n  Finished with errors after 0m "), std::string::npos) << first.out;
  // The download that failed its checksum is gone: the rerun fetches it again, it resumes nothing.
  EXPECT_NE(first.out.find(" \u2014 rerun to retry; a download that failed verification was deleted and starts over, "
                           "finished parts are kept.\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("  \u2717 [starter-brain] "), std::string::npos) << first.out;
  EXPECT_FALSE(setup.installed(setup.feed().artifact(bad)));
  EXPECT_TRUE(setup.kit().calls("xdg-open").empty());  // no launch after errors
  const auto app = setup.feed().artifact("Duskharbor_1.2.3_x64-setup.exe");
  EXPECT_TRUE(setup.installed(app));
  const std::size_t app_gets = setup.gets_of(app.file);

  setup.feed().restore(bad);
  const Ran second = setup.run({"--headless", "--yes", "--no-launch"});
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("\n  Ready in 0m "), std::string::npos) << second.out;
  EXPECT_TRUE(setup.installed(setup.feed().artifact(bad)));
  // What the first run finished is kept, not fetched again.
  EXPECT_EQ(setup.gets_of(app.file), app_gets);
}

// A failed row's tail is its whole message, wider than any terminal here. On a terminal of every
// size, also one made narrower while the install runs and one 4 lines tall, the block is redrawn
// over itself: each component's row stands once in the whole scroll-back, in the last block, cut
// to the width, while the log line above keeps the whole message. Resizes that leave the block no
// room (a pane split twice below or beside, a terminal made narrower or lower than the block,
// nine resizes in a row) push what was on the screen's top into the scroll-back, where no program
// can take it back; and tmux rewraps the screen before it tells the program the new size, so a
// frame drawn in between goes up over too few lines. There a row may stand once more for each
// change of size, never once per frame; on the screen it stands once. The terminals run at once, each program with a sandbox of
// its own.
TEST(TerminalInstaller, TheProgressBlockKeepsToTheTerminalOfAnySize) {
  using namespace std::chrono_literals;
  using Step = std::vector<std::string>;  // a tmux command
  const Step below{"split-window", "-d", "-v", "-t", "dh", "sleep 600"};
  const Step beside{"split-window", "-d", "-h", "-t", "dh", "sleep 600"};
  auto resize = [](std::size_t columns, std::size_t rows) {
    return Step{"resize-window", "-t", "dh", "-x", std::to_string(columns), "-y", std::to_string(rows)};
  };
  struct Case {
    const char* what;
    std::size_t columns, rows;
    std::vector<Step> steps{};  // once the first rows show, one after another
  };
  const Case cases[] = {
      {"100x40", 100, 40},
      {"20x40", 20, 40},
      {"100x4", 100, 4},
      {"100x40 to 45 columns", 100, 40, {resize(45, 40)}},
      {"80x24 split twice below", 80, 24, {below, below}},
      {"80x24 split twice beside", 80, 24, {beside, beside}},
      {"100x10 to 45 columns", 100, 10, {resize(45, 10)}},
      {"100x10 to 4 rows", 100, 10, {resize(100, 4)}},
      {"nine resizes in a row", 80, 24,
       {resize(60, 12), resize(30, 20), resize(100, 6), resize(45, 30), resize(20, 8), resize(120, 10),
        resize(50, 4), resize(80, 15), resize(35, 9)}},
  };
  const std::string bad = "Llama-3.2-1B-Instruct-Q4_K_M.gguf";
  // Slow enough that frames go on for seconds after the failure.
  Rig setup({.rate = 200'000});
  setup.feed().corrupt(bad);
  ScratchDir dir;
  std::vector<std::unique_ptr<InTmux>> terms;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto box = dir / std::to_string(i);
    std::filesystem::create_directories(box / "sandbox");
    terms.push_back(std::make_unique<InTmux>(box, cases[i].columns, cases[i].rows,
                                             std::vector<std::string>{"--headless", "--yes", "--no-launch"},
                                             std::vector<std::pair<std::string, std::string>>{
                                                 {"OSTRAVANE_SANDBOX", (box / "sandbox").string()}}));
    ASSERT_TRUE(terms.back()->started()) << "tmux cannot start";
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].steps.empty()) continue;
    const InTmux& term = *terms[i];
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : term.lines())
        if (line.starts_with("  Duskharbor ")) return true;
      return false;
    }, 120s)) << fmt::format("{}", fmt::join(term.lines(), "\n"));
  }
  // The steps of all terminals go together, a frame or so apart.
  for (std::size_t step = 0;; ++step) {
    bool any = false;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (step >= cases[i].steps.size()) continue;
      any = true;
      ASSERT_TRUE(terms[i]->tmux(cases[i].steps[step])) << cases[i].what << " step " << step;
    }
    if (!any) break;
    std::this_thread::sleep_for(300ms);
  }

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const InTmux& term = *terms[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([&] { return term.ended().has_value(); }, 180s, 20ms))
        << fmt::format("{}", fmt::join(term.lines(), "\n"));
    EXPECT_EQ(term.ended(), 2) << fmt::format("{}", fmt::join(term.lines(), "\n"));
    std::size_t width = 0, height = 0;
    std::istringstream(term.tmux({"display-message", "-p", "-t", "dh", "#{pane_width} #{pane_height}"}).value_or(""))
        >> width >> height;
    ASSERT_GT(width, 0u);
    ASSERT_GT(height, 0u);
    const std::vector<std::string> lines = term.lines();
    ASSERT_GE(lines.size(), height);
    const std::size_t screen_top = lines.size() - height;  // the last lines are the screen's
    // The demo's texts and the rows' own marks take one column each.
    const auto columns = [](const std::string& line) {
      return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char b) { return (b & 0xC0) != 0x80; }));
    };
    std::string all;
    for (const auto& line : lines) all += line + "\n";

    // A row begins with its name, padded to 26 columns; the cut keeps width - 1 of them.
    std::size_t on_screen = 0;
    const std::size_t most = 1 + c.steps.size();
    for (const auto& component : setup.feed().manifest()["components"]) {
      const std::string name = component["name"];
      const std::string head = ("  " + pad(name, 26)).substr(0, std::min<std::size_t>(28, width - 1));
      std::vector<std::size_t> rows;  // where its rows stand
      for (std::size_t at = 0; at < lines.size(); ++at)
        if (lines[at].starts_with(head)) rows.push_back(at);
      EXPECT_LE(rows.size(), most) << name << "\n" << all;
      const auto shown = std::count_if(rows.begin(), rows.end(), [&](std::size_t at) { return at >= screen_top; });
      EXPECT_LE(shown, 1) << name << "\n" << all;
      on_screen += static_cast<std::size_t>(shown);
      // The last block's row of the failure is cut where the terminal ends.
      if (component["id"] == "starter-brain" && shown == 1) {
        EXPECT_EQ(columns(lines[rows.back()]), width) << lines[rows.back()];
        EXPECT_TRUE(lines[rows.back()].ends_with("\u2026")) << lines[rows.back()];
      }
    }
    if (height > 10) {
      EXPECT_GE(on_screen, 4u) << all;
    }
    EXPECT_LE(on_screen, height - 2) << all;
    for (const auto& line : lines) EXPECT_LE(columns(line), width) << line;

    // The whole message is in its log line.
    const std::string expected = setup.feed().artifact(bad).sha256;
    bool whole = false;
    for (const auto& line : term.lines(true))
      whole = whole || (line.starts_with("  \u2717 [starter-brain] " + bad + ": checksum mismatch for " + bad + " (expected " +
                                         expected + ", got ") &&
                        line.ends_with(")"));
    EXPECT_TRUE(whole) << all;
  }
}

// An archive installed at one version; the feed then publishes another of the same length. The
// rerun that fetches it is killed at each removal and rename of the archive's cache files in
// turn: the run after the kill never unpacks the old archive as if it were the new one.
TEST(TerminalInstaller, KilledWhileReplacingACachedArchiveNeverUnpacksTheOldOne) {
  namespace fs = std::filesystem;
  if (std::system("strace -f -qq -e trace=none true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  Rig setup({.tar_pack = true});
  const std::vector<std::string> args{"--headless", "--yes", "--with", DemoFeed::pack_component, "--no-launch"};
  const Ran first = setup.run(args);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const fs::path unpacked = setup.models() / "pack" / "pack.bin";
  ASSERT_TRUE(read_file(unpacked) == DemoFeed::pack_content(1)) << first.out;
  // Every rerun starts from what the first run left.
  ScratchDir saved;
  fs::copy(setup.sandbox(), saved / "sandbox", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto restore = [&] {
    fs::remove_all(setup.sandbox());
    fs::copy(saved / "sandbox", setup.sandbox(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  setup.feed().publish_pack(2);

  // The leak checker refuses to run under a tracer.
  ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
  const std::string folder = fs::canonical(setup.cache()).string();
  const std::string a = folder + "/" + setup.feed().pack().file;
  const std::vector<std::string> files{a, a + ".ok", a + ".part", a + ".part.json"};
  const fs::path log = saved / "trace";
  // Calls made by name in the cache folder are matched by the folder they are made in; -y shows
  // that folder, so the name each call removes or replaces is known.
  std::vector<std::string> filter{"-P", folder};
  for (const auto& f : files) filter.insert(filter.end(), {"-P", f});
  const std::string calls = "unlink,rename,unlinkat,renameat,renameat2";
  std::vector<std::string> tracer{"strace", "-f", "-qq", "-y", "-s", "4096", "-e", "trace=" + calls, "-o", log.string()};
  tracer.insert(tracer.end(), filter.begin(), filter.end());
  const Ran traced = setup.run_under(tracer, args);
  ASSERT_EQ(traced.code, 0) << traced.out << traced.err;
  ASSERT_TRUE(read_file(unpacked) == DemoFeed::pack_content(2)) << traced.out;

  // Each call by its name, the first of the files it names and its number among the calls of
  // that name and thread that the filter lets through.
  struct Step {
    std::string name, path;
    int nth;
  };
  std::vector<Step> steps;
  std::map<std::string, int> seen;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const auto sp = line.find(' ');
    const auto paren = line.find('(');
    const auto quote = line.find('"');
    if (sp == std::string::npos || paren == std::string::npos || quote == std::string::npos) continue;
    const std::string name = line.substr(line.find_first_not_of(' ', sp), paren - line.find_first_not_of(' ', sp));
    const int nth = ++seen[line.substr(0, sp) + " " + name];
    std::string path = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
    if (name.ends_with("at") || name.ends_with("at2")) {
      const auto open = line.find('<', paren), close = line.find('>', paren);
      if (open == std::string::npos || close == std::string::npos || close > quote) continue;
      path = line.substr(open + 1, close - open - 1) + "/" + path;
    }
    if (std::find(files.begin(), files.end(), path) == files.end()) continue;
    steps.push_back({name, path, nth});
  }
  ASSERT_GE(steps.size(), 2u) << read_file(log);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name + " #" + std::to_string(step.nth) + " " + step.path);
    restore();
    std::vector<std::string> killer{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + step.name, "-e",
                                    "inject=" + step.name + ":signal=KILL:when=" + std::to_string(step.nth)};
    killer.insert(killer.end(), filter.begin(), filter.end());
    const Ran killed = setup.run_under(killer, args);
    EXPECT_NE(killed.code, 0) << "the rerun was not stopped at that step";
    const Ran next = setup.run(args);
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_TRUE(read_file(unpacked) == DemoFeed::pack_content(2)) << "the old archive was unpacked\n" << next.out;
  }
}

TEST(TerminalInstaller, KeysAreSealedAndNeverShown) {
  Rig setup;
  const std::string secret1 = "sk-ant-e2eSECRETvalue1";
  const std::string secret2 = "sk-e2eSECRET=value2";
  const Ran run = setup.run({"--headless", "--no-launch", "--without", "starter-brain,memory-index,voice-pack",
                             "--key", "anthropic=" + secret1, "--key= openai = " + secret2 + " ", "--key",
                             "nothing-here"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  for (const auto& text : {run.out, run.err}) EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  const auto store = read_file(setup.key_store_dir() / "keys.json");
  const json keys = json::parse(store, nullptr, false);
  ASSERT_TRUE(keys.is_object()) << store;
  for (const char* provider : {"anthropic", "openai"}) {
    ASSERT_TRUE(keys.contains(provider)) << store;
    EXPECT_TRUE(keys[provider].get<std::string>().starts_with("ksbe:v1:"));
  }
  EXPECT_FALSE(keys.contains("nothing-here"));
  EXPECT_TRUE(std::filesystem::exists(setup.key_store_dir() / "secret.key"));
  // No file in the sandbox holds a key in the clear.
  for (const auto& f : files_under(setup.sandbox())) EXPECT_EQ(read_file(f).find("SECRET"), std::string::npos) << f;
}

TEST(TerminalInstaller, FirstMissionReachesTheRuntime) {
  HttpServer runtime;
  runtime.get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  runtime.post("/v1/jobs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":"job-1"})", "application/json");
  });
  runtime.start();
  Rig setup({.runtime_base = "http://127.0.0.1:" + std::to_string(runtime.port())});
  std::filesystem::create_directories(setup.key_store_dir());
  write_file(setup.key_store_dir() / "proxy-token", "e2e-token\n");

  const Ran run = setup.run({"--headless", "--no-launch", "--without", "starter-brain,memory-index,voice-pack",
                             "--mission", "Summarise the night's logs", "--mission-window", "now"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  std::vector<SeenRequest> posts;
  for (const auto& r : runtime.requests())
    if (r.method == "POST") posts.push_back(r);
  ASSERT_EQ(posts.size(), 1u) << run.out;
  EXPECT_EQ(posts[0].path, "/v1/jobs");
  EXPECT_NE(posts[0].body.find("Summarise the night's logs"), std::string::npos) << posts[0].body;
  EXPECT_EQ(posts[0].header("Authorization").value_or(""), "Bearer e2e-token");
  EXPECT_TRUE(std::filesystem::exists(setup.sandbox() / "localappdata/com.ostravane.duskharbor/first-mission.json"));

  // A blank mission is refused on standard error and the install goes on.
  Rig again;
  const Ran blank = again.run({"--headless", "--no-launch", "--without", "starter-brain,memory-index,voice-pack",
                               "--mission", "   "});
  EXPECT_EQ(blank.code, 0) << blank.out << blank.err;
  EXPECT_NE(blank.err.find("  ! mission: Write a mission first\n"), std::string::npos) << blank.err;
}

// Off a terminal the frames come every 2 s, and the last one as soon as everything is done: a
// quick install does not wait out the pause. (Measured up to the closing line: the end of the
// process after it, with the sanitizer build's leak check, is no part of the loop.)
TEST(TerminalInstaller, OffATerminalTheRunEndsAsSoonAsEverythingIsDone) {
  using namespace std::chrono_literals;
  constexpr auto pause = 2s;
  Rig setup;
  const auto app = setup.feed().artifact("Duskharbor_1.2.3_x64-setup.exe");
  Started run = setup.start({"--headless", "--no-launch", "--without", "starter-brain,memory-index,voice-pack"}, "quick");
  // The app is the only component: once it is in place, the install is done.
  ASSERT_TRUE(eventually([&] { return setup.installed(app); }, 120s, 1ms)) << read_file(run.out) << read_file(run.err);
  const auto placed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return read_file(run.out).find("\n  Ready in 0m ") != std::string::npos; }, 60s, 1ms))
      << read_file(run.out) << read_file(run.err);
  const auto closed = std::chrono::steady_clock::now();
  const auto status = run.wait(60s);
  ASSERT_TRUE(status) << read_file(run.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(run.out) << read_file(run.err);
  EXPECT_LT(closed - placed, pause / 2) << "closing line " << std::chrono::duration_cast<std::chrono::milliseconds>(closed - placed).count()
                                        << " ms after the install";
}

TEST(TerminalInstaller, InstallGoesOnWhenTheOutputReaderLeaves) {
  Rig setup;
  dh::platform::ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-c", "set -o pipefail; '" + std::string(DH_SETUP_EXE) +
                         "' --headless --no-launch --without starter-brain,memory-index,voice-pack | head -c 1 "
                         ">/dev/null; echo \"rc=${PIPESTATUS[0]}\""};
  auto r = dh::platform::run_process(spec, std::chrono::seconds(180));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "rc=0\n") << r->err;
  EXPECT_TRUE(setup.installed(setup.feed().artifact("Duskharbor_1.2.3_x64-setup.exe")));
}

TEST(TerminalInstaller, TheInstalledAppStartsAtTheEndUnlessToldNot) {
  Rig setup;
  const auto app = setup.app_dir() / "Duskharbor.exe";
  setup.kit().tool_at(app);
  const std::vector<std::string> few{"--headless", "--without", "starter-brain,memory-index,voice-pack"};
  std::vector<std::string> no_launch = few;
  no_launch.push_back("--no-launch");
  const Ran quiet = setup.run(no_launch);
  ASSERT_EQ(quiet.code, 0) << quiet.out << quiet.err;

  const Ran run = setup.run(few);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The closing line is the last thing shown: the launch's own log line is not printed.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\n  Ready in 0m \\d\\ds\\.\n$"))) << run.out;
  EXPECT_EQ(run.out.find("Launched"), std::string::npos) << run.out;

  // The app is started detached, in its own folder, and logs its start a moment later; only the
  // run without "--no-launch" started it.
  std::vector<ToolCall> calls;
  for (int i = 0; i < 600 && calls.empty(); ++i) {
    calls = setup.kit().calls("Duskharbor.exe");
    if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[0].cwd, setup.app_dir().string());
}

// The stand-in app a test started, stopped when the test ends: by the process id it keeps in
// its folder, once that is its own.
class StandInStopper {
 public:
  explicit StandInStopper(std::filesystem::path app_dir) : pid_file_(std::move(app_dir) / "Duskharbor.pid") {}
  ~StandInStopper() {
    const std::string text = std::filesystem::exists(pid_file_) ? read_file(pid_file_) : "";
    const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
    if (pid <= 0) return;
    std::string cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
    if (cmdline.find("demo-app") == std::string::npos) return;
    ::kill(pid, SIGTERM);
    eventually([&] { return !std::filesystem::exists(pid_file_); }, std::chrono::seconds(20));
  }
  StandInStopper(const StandInStopper&) = delete;
  StandInStopper& operator=(const StandInStopper&) = delete;

 private:
  std::filesystem::path pid_file_;
};

TEST(TerminalInstaller, TheDemoChannelsAppIsLaunchedAndTakesTheFirstMission) {
  Rig setup({.stand_in = DH_TESTDRIVE, .stand_in_seconds = 180});
  StandInStopper stopper(setup.app_dir());
  const std::string health = setup.feed().manifest()["mission"]["health"];
  const std::vector<std::string> few{"--headless", "--without", "starter-brain,memory-index,voice-pack"};

  // The app's setup runs as the real one does and leaves the app where the launch looks; the
  // launch at the end starts it.
  const Ran install = setup.run(few);
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  const auto app = setup.app_dir() / "Duskharbor.exe";
  ASSERT_EQ(::access(app.c_str(), X_OK), 0) << install.out;
  httplib::Client runtime(health.substr(0, health.rfind('/')));
  ASSERT_TRUE(eventually([&] {
    auto r = runtime.Get("/health");
    return r && r->status == 200;
  }, std::chrono::seconds(60))) << "the launched app does not answer at " << health;
  const auto token = setup.key_store_dir() / "proxy-token";
  ASSERT_TRUE(std::filesystem::exists(token));
  EXPECT_EQ(std::filesystem::status(token).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A run with a first mission: the running app takes it with the token it wrote.
  std::vector<std::string> again = few;
  again.insert(again.end(), {"--no-launch", "--mission", "Tidy the downloads folder", "--mission-window", "now"});
  const Ran second = setup.run(again);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("First night queued (demo-job-1)"), std::string::npos) << second.out;
  const std::string missions = read_file(setup.app_dir() / "missions.jsonl");
  EXPECT_NE(missions.find("Tidy the downloads folder"), std::string::npos) << missions;
}

TEST(TerminalInstaller, NoThreadToBeHadFailsTheComponentsWithTheReasonInsteadOfEndingTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to limit another user's threads";
  Rig setup;
  // The program runs as a user of its own that may start no thread at all.
  std::filesystem::permissions(setup.sandbox().parent_path(), std::filesystem::perms(0755));
  std::filesystem::permissions(setup.sandbox(), std::filesystem::perms(0777));
  auto argv = with_task_limit({DH_SETUP_EXE, "--headless", "--yes", "--no-launch"}, 1);
  dh::platform::ProcessSpec spec{argv.front(), {argv.begin() + 1, argv.end()}, std::nullopt,
                                 {{"ASAN_OPTIONS", "detect_leaks=0"}}};  // the leak check needs a thread of its own
  auto run = dh::platform::run_process(spec, std::chrono::seconds(180));
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->code, 2u) << run->out << run->err;
  EXPECT_NE(run->out.find("  \u2717 [duskharbor] install task: Resource temporarily unavailable\n"), std::string::npos)
      << run->out;
  EXPECT_NE(run->out.find("Finished with errors"), std::string::npos) << run->out;
  EXPECT_TRUE(setup.installed_components().empty());
}

// SIGTERM, and SIGINT as Ctrl-C sends it, stop the install like a window's close: every job is
// cancelled, the program ends at once as the signal would (a shell reports 143 or 130) with a line
// saying that a rerun resumes, and a rerun does resume the partial files. The terminal road has
// loaded nothing of the window's toolkit meanwhile.
TEST(TerminalInstaller, SigtermAndSigintStopTheInstallAtOnceAndARerunResumes) {
  using namespace std::chrono_literals;
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // Slow enough that every download lasts seconds; the rerun goes at full speed.
    Rig setup({.unit = 1024 * 1024, .rate = 128 * 1024});
    Started run = setup.start({"--headless", "--yes", "--no-launch"}, "stopped");
    ASSERT_TRUE(eventually([&] { return partial_bytes(setup.sandbox()) > 0; }, 120s))
        << read_file(run.out) << read_file(run.err);

    const std::string maps = read_file(fmt::format("/proc/{}/maps", run.pid));
    ASSERT_NE(maps.find("duskharbor-setup"), std::string::npos) << maps;
    for (const char* library : {"libwebkit2gtk", "libgtk-3", "libjavascriptcoregtk", "duskharbor-setup-window"})
      EXPECT_EQ(maps.find(library), std::string::npos) << library;

    ASSERT_EQ(::kill(static_cast<pid_t>(run.pid), signal), 0);
    const auto sent = std::chrono::steady_clock::now();
    const auto status = run.wait(60s);
    ASSERT_TRUE(status) << "still running after the signal";
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << "wait status " << *status;
    const std::string err = read_file(run.err);
    EXPECT_NE(err.find("\n  Stopped \u2014 rerun to resume; finished parts are kept.\n"), std::string::npos) << err;
    EXPECT_EQ(read_file(run.out).find("Ready in"), std::string::npos);
    const std::vector<std::string> partial = partial_files(setup.sandbox());
    ASSERT_FALSE(partial.empty()) << "no partial file kept";

    // The rerun completes and asks for a partial file from where it left off.
    setup.feed().server().faults.rate = 0;
    setup.feed().server().clear_log();
    const Ran again = setup.run({"--headless", "--yes", "--no-launch"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(resumed_any(setup.feed(), partial));
  }
}

// A feed reached with a user and a password (a private mirror): every request carries the
// password, and nothing the program shows or keeps holds it. The resume records of a stopped run
// keep the user name alone and are readable by their owner alone; a run whose resumed downloads
// fail names the address with the user and "***"; the rerun resumes the partial files.
TEST(TerminalInstaller, AFeedAddressWithAPasswordIsNeitherShownNorKeptAndARerunResumes) {
  using namespace std::chrono_literals;
  Rig setup({.unit = 1024 * 1024, .rate = 128 * 1024});
  const std::string host = setup.feed().base_url().substr(std::string("http://").size());  // "127.0.0.1:PORT/"
  ScopedEnv private_feed("OSTRAVANE_INSTALLERS_URL", "http://user:secret@" + host);
  auto records = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& f : files_under(setup.sandbox()))
      if (f.string().ends_with(".part.json")) out.push_back(f);
    return out;
  };
  auto nothing_holds_the_password = [&](const std::string& shown) {
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    for (const auto& f : files_under(setup.sandbox())) EXPECT_EQ(read_file(f).find("secret"), std::string::npos) << f;
  };

  Started run = setup.start({"--headless", "--yes", "--no-launch"}, "stopped");
  ASSERT_TRUE(eventually([&] { return !records().empty() && partial_bytes(setup.sandbox()) > 0; }, 120s))
      << read_file(run.out) << read_file(run.err);
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid), SIGTERM), 0);
  ASSERT_TRUE(run.wait(60s)) << "still running after the signal";
  const std::vector<std::string> partial = partial_files(setup.sandbox());
  ASSERT_FALSE(partial.empty()) << "no partial file kept";
  for (const auto& record : records()) {
    EXPECT_NE(read_file(record).find("\"url\":\"http://user@" + host), std::string::npos) << read_file(record);
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0) << record;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << record;
  }
  nothing_holds_the_password(read_file(run.out) + read_file(run.err));

  // The resumed downloads get answers that start elsewhere than asked: they fail, naming the
  // address; the partial files stay.
  FaultServer& server = setup.feed().server();
  server.faults.rate = 0;
  server.faults.wrong_content_range = true;
  const Ran failing = setup.run({"--headless", "--yes", "--no-launch"});
  EXPECT_EQ(failing.code, 2) << failing.out << failing.err;
  EXPECT_NE(failing.out.find("GET http://user:***@" + host), std::string::npos) << failing.out;
  nothing_holds_the_password(failing.out + failing.err);

  server.faults.wrong_content_range = false;
  server.clear_log();
  const Ran again = setup.run({"--headless", "--yes", "--no-launch"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(resumed_any(setup.feed(), partial));
  for (const auto& s : server.served()) EXPECT_EQ(s.authorization, "Basic dXNlcjpzZWNyZXQ=") << s.method << " " << s.name;
  EXPECT_TRUE(records().empty());
  nothing_holds_the_password(again.out + again.err);
}

// A stop at a question: the main thread waits in the read of the answer, and the program still
// ends at once by the signal, with the stop line and nothing of the flow after the question. A
// closed terminal ends the read as the end of input would; that is not taken for the defaults, so
// nothing is fetched before the hang-up's stop.
TEST(TerminalInstaller, AStopAtAQuestionEndsTheProgramAtOnce) {
  using namespace std::chrono_literals;
  std::vector<StopBy> cases(std::begin(stops), std::end(stops));
  cases.insert(cases.end(), std::begin(hang_ups), std::end(hang_ups));
  for (const StopBy& by : cases) {
    SCOPED_TRACE(by.name);
    Rig setup;
    auto run = setup.start_on_terminal({"--headless", "--no-launch"}, {.out = true, .err = by.err_on_terminal});
    ASSERT_TRUE(run->wait_for("[Y/n] ", 120s)) << run->shown() << run->err();
    const auto [status, took] = stop(*run, by);
    ASSERT_TRUE(status) << "still running after the stop\n" << run->shown() << run->err();
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(ended_by(status, by.signal)) << "wait status " << *status;
    if (!by.err_on_terminal) {
      EXPECT_TRUE(run->err().ends_with(stopped_line)) << run->err();
    }
    EXPECT_TRUE(run->shown().ends_with("[Y/n] ")) << run->shown();
    EXPECT_TRUE(setup.installed_components().empty());
    for (const auto& served : setup.feed().server().served()) EXPECT_EQ(served.name, "manifest.json") << served.method;
  }
}

// The terminal's output stopped with Ctrl-S while the install runs: the flow waits in a write to
// it, and SIGTERM still ends the program, with nothing of the flow (no "cancelled" line, no closing
// line) after the stop. The stop line reaches a standard error of its own, and is given up on a
// terminal that takes nothing.
TEST(TerminalInstaller, SigtermEndsTheProgramWhileItsTerminalIsStopped) {
  using namespace std::chrono_literals;
  for (const bool err_on_terminal : {false, true}) {
    SCOPED_TRACE(err_on_terminal ? "standard error on the terminal" : "standard error to a pipe");
    Rig setup({.rate = 100'000});
    auto run = setup.start_on_terminal({"--headless", "--yes", "--no-launch"}, {.out = true, .err = err_on_terminal});
    ASSERT_TRUE(run->wait_for("%  ", 120s)) << run->shown() << run->err();
    run->type("\x13");
    // Frames come every 250 ms: by now one waits for the terminal.
    run->read_for(1s);
    const std::string before = run->shown();
    ::kill(static_cast<pid_t>(run->pid()), SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    const auto status = run->wait(30s);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_LT(run->ended_at() - sent, 2s);
    EXPECT_TRUE(ended_by(status, SIGTERM)) << "wait status " << *status;
    const std::string after = run->shown().substr(before.size());
    EXPECT_EQ(after.find("Finished with errors"), std::string::npos) << after;
    EXPECT_EQ(after.find("cancelled"), std::string::npos) << after;
    if (!err_on_terminal) {
      EXPECT_TRUE(run->err().ends_with(stopped_line)) << run->err();
    }
  }
}

// An install whose elevated step's prompt waits unanswered (the step seals a key given on the
// command line), with the task files in a temporary folder of the test's own. The prompts' stand-ins
// outlive the programs: stopped with `end_prompts`, and when this goes.
class PromptWaits {
 public:
  PromptWaits() : setup_({.elevated_key_store = true}), tmp_env_("TMPDIR", tmp_.path().string()) {
    setup_.kit().powershell(PsMode::Hold);
  }
  ~PromptWaits() { end_prompts(); }
  PromptWaits(const PromptWaits&) = delete;
  PromptWaits& operator=(const PromptWaits&) = delete;

  Rig& rig() { return setup_; }

  // The program started on a terminal, once its prompt waits; none when it never came.
  std::unique_ptr<OnTerminal> start(OnTerminal::Streams streams = {}) {
    const std::size_t before = setup_.kit().elevated_calls().size();
    auto run = setup_.start_on_terminal({"--headless", "--yes", "--no-launch", "--without",
                                         "starter-brain,memory-index,voice-pack", "--key", "anthropic=sk-ant-e2eSECRET"},
                                        streams);
    if (!eventually([&] { return setup_.kit().elevated_calls().size() > before; }, std::chrono::minutes(2))) {
      ADD_FAILURE() << "no prompt\n" << run->shown() << run->err();
      return nullptr;
    }
    return run;
  }

  std::vector<std::string> task_files() const {
    std::vector<std::string> found;
    for (const auto& f : files_under(tmp_.path()))
      if (f.filename().string().starts_with("ostravane-task-")) found.push_back(f.string());
    std::sort(found.begin(), found.end());
    return found;
  }

  void end_prompts() {
    for (const auto& call : setup_.kit().elevated_calls())
      if (call.contains("pid")) ::kill(static_cast<pid_t>(call["pid"].get<long>()), SIGKILL);
  }

 private:
  Rig setup_;
  ScratchDir tmp_;
  ScopedEnv tmp_env_;
};

// Core files allowed, as "ulimit -c unlimited" allows them (up to 1 GiB here), for the programs
// started meanwhile; the sanitizer build's own ban lifted as well.
class CoresAllowed {
 public:
  CoresAllowed() : asan_("ASAN_OPTIONS", with_option("disable_coredump=0")) {
    ::getrlimit(RLIMIT_CORE, &old_);
    rlimit up = old_;
    up.rlim_cur = std::min<rlim_t>(old_.rlim_max, rlim_t{1} << 30);
    ::setrlimit(RLIMIT_CORE, &up);
  }
  ~CoresAllowed() { ::setrlimit(RLIMIT_CORE, &old_); }
  CoresAllowed(const CoresAllowed&) = delete;
  CoresAllowed& operator=(const CoresAllowed&) = delete;

 private:
  static std::string with_option(const std::string& option) {
    const char* now = std::getenv("ASAN_OPTIONS");
    return now && *now ? std::string(now) + ":" + option : option;
  }
  ScopedEnv asan_;
  rlimit old_{};
};

// An elevated step whose prompt nobody answers: every stop signal, however it comes, still ends
// the program at once and by that signal, and the step's task file, which holds the keys to seal,
// does not stay behind; nor does a core file with the keys in it, though cores are allowed. Also
// when the stop is the terminal closing: the stop line cannot reach a terminal that is gone, and
// trying neither holds nor ends the program.
TEST(TerminalInstaller, EveryStopWhileAnElevatedPromptWaitsEndsTheProgramAndLeavesNoKeysOnDisk) {
  using namespace std::chrono_literals;
  const CoresAllowed cores;
  for (const StopBy& by : every_stop()) {
    SCOPED_TRACE(by.name);
    PromptWaits prompt;
    ScratchDir work;
    auto run = prompt.start({.out = true, .err = by.err_on_terminal, .cwd = work.path()});
    ASSERT_TRUE(run);
    ASSERT_EQ(prompt.task_files().size(), 1u);
    const auto [status, took] = stop(*run, by);
    ASSERT_TRUE(status) << "still running after the stop\n" << run->shown() << run->err();
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(ended_by(status, by.signal)) << "wait status " << *status;
    EXPECT_FALSE(WCOREDUMP(*status)) << "a core was written";
    EXPECT_EQ(files_under(work.path()), std::vector<std::filesystem::path>{});
    EXPECT_EQ(prompt.task_files(), std::vector<std::string>{});
    if (!by.err_on_terminal) {
      EXPECT_TRUE(run->err().ends_with(stopped_line)) << run->err();
    }
  }
}

// Two stop signals 0.5 ms apart, as a closed terminal brings them (the shell forwards its SIGHUP to
// the program, the system sends another): the second may end the program at once, before the
// first's stop line, but the task file is gone by then in every round.
TEST(TerminalInstaller, TwoStopsInARowLeaveNoTaskFile) {
  using namespace std::chrono_literals;
  PromptWaits prompt;
  const std::pair<int, int> pairs[] = {{SIGHUP, SIGHUP}, {SIGINT, SIGINT}, {SIGTERM, SIGHUP}, {SIGQUIT, SIGUSR1}};
  int rounds_with_a_file_left = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const auto [first, second] = pairs[round % std::size(pairs)];
    auto run = prompt.start();
    ASSERT_TRUE(run);
    ASSERT_EQ(prompt.task_files().size(), 1u);
    const auto pid = static_cast<pid_t>(run->pid());
    ::kill(pid, first);
    std::this_thread::sleep_for(500us);
    ::kill(pid, second);
    const auto status = run->wait(30s);
    ASSERT_TRUE(status) << "still running after the stops";
    EXPECT_TRUE(ended_by(status, first) || ended_by(status, second)) << "wait status " << *status;
    if (const auto left = prompt.task_files(); !left.empty()) {
      ++rounds_with_a_file_left;
      for (const auto& f : left) std::filesystem::remove(f);
    }
    prompt.end_prompts();
  }
  EXPECT_EQ(rounds_with_a_file_left, 0);
}

// A run killed outright (SIGKILL, as a power cut ends it) cannot remove its task file: the next
// start does, and says so in one line on standard error; the task file of that run, which still
// waits for its prompt, stays through a later start, which has nothing to say.
TEST(TerminalInstaller, TheNextStartRemovesTheTaskFileOfARunThatWasKilled) {
  using namespace std::chrono_literals;
  PromptWaits prompt;
  auto killed = prompt.start();
  ASSERT_TRUE(killed);
  const std::vector<std::string> left = prompt.task_files();
  ASSERT_EQ(left.size(), 1u);
  ::kill(static_cast<pid_t>(killed->pid()), SIGKILL);
  ASSERT_TRUE(killed->wait(30s));
  EXPECT_EQ(prompt.task_files(), left);

  auto next = prompt.start();
  ASSERT_TRUE(next);
  const std::vector<std::string> next_file = prompt.task_files();
  ASSERT_EQ(next_file.size(), 1u);
  EXPECT_NE(next_file, left);
  next->read_for(300ms);
  EXPECT_TRUE(next->err().starts_with("  ! Removed the task file of an earlier run that ended before it could remove it "
                                      "(such a file holds the keys of an elevated step): " +
                                      left[0] + "\n"))
      << next->err();

  const Ran later = prompt.rig().run({"--list"});
  EXPECT_EQ(later.code, 0) << later.out << later.err;
  EXPECT_EQ(later.err.find("Removed"), std::string::npos) << later.err;
  EXPECT_EQ(prompt.task_files(), next_file);
}

// Two installers started at once on one sandbox: where both want one file, one fetches it while
// the other waits, and both end "Ready" with every chosen component in place, no file fetched
// twice.
TEST(TerminalInstaller, TwoInstallersOnOneSandboxBothSucceed) {
  using namespace std::chrono_literals;
  Rig setup({.rate = 2'000'000});
  const json boot = boot_record();
  std::vector<std::string> recommended;
  for (const auto& e : boot["components"])
    if (e.value("recommended", false)) recommended.push_back(e["id"]);
  Started one = setup.start({"--headless", "--yes", "--no-launch"}, "one");
  Started two = setup.start({"--headless", "--yes", "--no-launch"}, "two");
  for (Started* run : {&one, &two}) {
    const auto status = run->wait(240s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << *status << "\n" << read_file(run->out) << read_file(run->err);
    EXPECT_NE(read_file(run->out).find("\n  Ready in "), std::string::npos) << read_file(run->out);
  }
  std::vector<std::string> installed = setup.installed_components();
  std::sort(installed.begin(), installed.end());
  std::sort(recommended.begin(), recommended.end());
  EXPECT_EQ(installed, recommended);
  std::map<std::string, std::uint64_t> fetched;
  for (const auto& s : setup.feed().server().served())
    if (s.method == "GET") fetched[s.name] += s.body_bytes;
  for (const auto& a : setup.feed().artifacts())
    EXPECT_LE(fetched[a.file], a.size) << a.file << " fetched twice";
}

// Without a role flag and without a display the program says so, names "--headless" and installs
// nothing, in an SSH session as anywhere else: nothing detects a remote shell.
TEST(TerminalInstaller, WithoutAFlagOrADisplayTheProgramNamesHeadlessAndInstallsNothing) {
  // A display number no server listens on.
  const std::string nowhere = fmt::format(":{}", 900 + ::getpid() % 90);
  const std::string no_display = "error while running the Ostravane installer: cannot open display\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // of SSH_CONNECTION, SSH_CLIENT, SSH_TTY, DISPLAY
    std::string error;
  };
  const std::vector<Case> cases{
      {"SSH_CONNECTION, no display", {{"SSH_CONNECTION", "127.0.0.1 50000 127.0.0.1 22"}}, no_display},
      {"SSH_CLIENT only", {{"SSH_CLIENT", "127.0.0.1 50000 22"}}, no_display},
      {"SSH_TTY only", {{"SSH_TTY", "/dev/pts/9"}}, no_display},
      {"SSH, a display that cannot be opened",
       {{"SSH_CONNECTION", "127.0.0.1 50000 127.0.0.1 22"}, {"DISPLAY", nowhere}},
       "error while running the Ostravane installer: cannot open display " + nowhere + "\n"},
      {"no SSH, no display", {}, no_display},
      {"no SSH, a display that cannot be opened",
       {{"DISPLAY", nowhere}},
       "error while running the Ostravane installer: cannot open display " + nowhere + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig setup;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "DISPLAY", "WAYLAND_DISPLAY"})
      env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const Ran run = setup.run({"--no-launch", "--without", "starter-brain,memory-index,voice-pack"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error + "To install from this terminal instead, start it with --headless.\n");
    EXPECT_TRUE(setup.installed_components().empty());
    EXPECT_TRUE(setup.feed().server().served().empty());
  }
}

// The models folder is checked at the commit, before anything is downloaded: one that is a file or
// lies under one ends the run with 1 and says why, and no artifact is asked for.
TEST(TerminalInstaller, AModelsFolderThatCannotBeOneStopsTheRunBeforeAnyDownload) {
  Rig setup;
  const std::filesystem::path file = setup.sandbox() / "not-a-folder";
  write_file(file, "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {file.string(), "it is a file, not a folder"},
      {(file / "models").string(), file.string() + " is a file, not a folder"},
  };
  for (const auto& [dir, why] : cases) {
    SCOPED_TRACE(dir);
    setup.feed().server().clear_log();
    const Ran run = setup.run({"--headless", "--yes", "--no-launch", "--models-dir", dir});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("  Models folder " + dir + ": " + why + "\n"), std::string::npos) << run.err;
    for (const auto& s : setup.feed().server().served()) EXPECT_EQ(s.name, "manifest.json") << s.method;
    EXPECT_TRUE(setup.installed_components().empty());
  }
}
