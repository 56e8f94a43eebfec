#include "cli/progress_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli/headless.hpp"
#include "platform/unicode_text.hpp"

using namespace dh::headless;
using nlohmann::json;

namespace {

// The way up over n lines, spelled out: the first line cleared on its own, the rest from the line
// below it, so that no clear starts at the screen's top left corner.
std::string up(std::size_t n) {
  return "\x1b[" + std::to_string(n) + "A\x1b[2K" + (n > 1 ? "\x1b[B\x1b[J\x1b[A" : "");
}

std::string bar(int filled) {
  std::string out;
  for (int i = 0; i < 22; ++i) out += i < filled ? "\u2588" : "\u2591";
  return out;
}

const NamesMap names{{"a", "Alpha"}, {"long", "Qwen 3.6 35B-A3B mixture of experts"}};

}  // namespace

TEST(LogLine, MarksPrefixesAndFallbacks) {
  struct Case {
    json payload;
    std::string want;
  } cases[] = {
      {{{"level", "error"}, {"comp", "a"}, {"text", "boom"}}, "  \u2717 [a] boom"},
      {{{"level", "warn"}, {"comp", nullptr}, {"text", "careful"}}, "  ! careful"},
      {{{"level", "ok"}, {"comp", "keys"}, {"text", "saved"}}, "  \u2713 [keys] saved"},
      {{{"level", "info"}, {"text", "hi"}}, "  \u00B7 hi"},
      {{{"level", "debug"}, {"text", "hi"}}, "  \u00B7 hi"},
      {{{"level", 3}, {"comp", 7}, {"text", "odd"}}, "  \u00B7 odd"},
      {{{"comp", "a"}}, "  \u00B7 [a] "},
      {json::object(), "  \u00B7 "},
      {json::array(), "  \u00B7 "},
  };
  for (const auto& c : cases) EXPECT_EQ(log_line(c.payload), c.want) << c.payload.dump();
}

// Texts from the manifest or the server reach the terminal with their control characters
// escaped: no escape sequence steers it (title, screen, colours) and no line feed splits a line.
TEST(TerminalText, ControlCharactersFromOutsideAreShownEscaped) {
  EXPECT_EQ(log_line({{"level", "error"}, {"comp", "a\x1b]0;pwned\x07"}, {"text", "x.bin: bad\n  \u2713 fake"}}),
            "  \u2717 [a\\u001B]0;pwned\\u0007] x.bin: bad\\u000A  \u2713 fake");
  EXPECT_EQ(log_line({{"text", "\x1b[2J\r\t\x7f\u009b\u00e9"}}), "  \u00B7 \\u001B[2J\\u000D\\u0009\\u007F\\u009B\u00e9");

  // A row keeps its columns: the name is escaped first, then cut or padded to 26.
  const NamesMap hostile{{"h", "Evil\x1b[2J"}, {"w", "\x1b[31m\x1b[31m\x1b[31m\x1b[31m"}};
  EXPECT_EQ(progress_row({{"id", "h"}, {"phase", "error"}, {"msg", "boom\n\x1b[1A"}}, hostile),
            "  Evil\\u001B[2J" + std::string(13, ' ') + " " + bar(0) + "    0%  boom\\u000A\\u001B[1A");
  EXPECT_EQ(progress_row({{"id", "w"}, {"phase", "queued"}}, hostile),
            "  \\u001B[31m\\u001B[31m\\u001\u2026 " + bar(0) + "    0%  ");

  // Lines queued from anywhere are escaped on the way out; the frame's own cursor movement stays.
  FrameBuilder tty(true);
  const json snap = {{"comps", {{{"id", "h"}, {"phase", "queued"}}}}};
  tty.frame({}, snap, hostile);
  const std::string frame = tty.frame({"  \u00B7 raw\x1b[H"}, snap, hostile);
  EXPECT_TRUE(frame.starts_with(up(1) + "  \u00B7 raw\\u001B[H\n  Evil\\u001B[2J")) << frame;
  EXPECT_EQ(std::count(frame.begin(), frame.end(), '\x1b'), 2);
}

TEST(ProgressRow, NameCutAtTwentySixScalars) {
  EXPECT_EQ(cut_name(std::string(26, 'x')), std::string(26, 'x'));
  EXPECT_EQ(cut_name(std::string(27, 'x')), std::string(25, 'x') + "\u2026");
  // Counted in scalar values, not bytes: 26 two-byte letters stay whole, 27 are cut.
  std::string wide;
  for (int i = 0; i < 26; ++i) wide += "\u00E9";
  EXPECT_EQ(cut_name(wide), wide);
  EXPECT_EQ(cut_name(wide + "\u00E9"), wide.substr(0, 50) + "\u2026");
  EXPECT_EQ(pad_right("\u00E9", 3), "\u00E9  ");
  EXPECT_EQ(pad_right("abcd", 3), "abcd");
}

TEST(ProgressRow, RemainingTime) {
  struct Case {
    json eta;
    std::string want;
  } cases[] = {{59, "0:59"}, {60, "1:00"}, {3725, "62:05"}, {-5, "0:00"}, {12.9, "0:12"},
               {-0.5, "0:00"}, {0, "0:00"}, {nullptr, ""}, {"60", ""}};
  for (const auto& c : cases) EXPECT_EQ(eta_text(c.eta), c.want) << c.eta.dump();
}

TEST(ProgressRow, Table) {
  struct Case {
    json entry;
    std::string want;
  } cases[] = {
      // Fetching: half done, rate in MB/s, remaining time.
      {{{"id", "a"}, {"phase", "fetching"}, {"done", 50}, {"total", 100}, {"rate", 12'345'678}, {"eta", 61}},
       "  " + std::string("Alpha") + std::string(21, ' ') + " " + bar(11) + "   50%    12.3 MB/s  1:01"},
      // Fetching without rate and eta: 0.0 and nothing after the two spaces.
      {{{"id", "a"}, {"phase", "fetching"}, {"done", 0}, {"total", 100}},
       "  Alpha" + std::string(21, ' ') + " " + bar(0) + "    0%     0.0 MB/s  "},
      // Done shows a full bar and 100 even with total 0; the message is the tail.
      {{{"id", "a"}, {"phase", "done"}, {"done", 0}, {"total", 0}, {"msg", "Ready"}},
       "  Alpha" + std::string(21, ' ') + " " + bar(22) + "  100%  Ready"},
      // Total 0 in another phase: empty bar and 0.
      {{{"id", "a"}, {"phase", "installing"}, {"done", 10}, {"total", 0}, {"msg", "Installing"}},
       "  Alpha" + std::string(21, ' ') + " " + bar(0) + "    0%  Installing"},
      // Over 100 is not capped in the number, the bar stays full.
      {{{"id", "a"}, {"phase", "verifying"}, {"done", 150}, {"total", 100}},
       "  Alpha" + std::string(21, ' ') + " " + bar(22) + "  150%  "},
      // Halves round away from zero: a quarter of 22 cells is 5.5; a message that is no text is empty.
      {{{"id", "a"}, {"phase", "queued"}, {"done", 1}, {"total", 4}, {"msg", 5}},
       "  Alpha" + std::string(21, ' ') + " " + bar(6) + "   25%  "},
      // Negative and fractional counts count as 0.
      {{{"id", "a"}, {"phase", "waiting"}, {"done", -5}, {"total", 10.0}},
       "  Alpha" + std::string(21, ' ') + " " + bar(0) + "    0%  "},
      // Unknown id and odd id: empty name column; long names cut.
      {{{"id", "zzz"}, {"phase", "queued"}}, "  " + std::string(26, ' ') + " " + bar(0) + "    0%  "},
      {{{"id", 4}, {"phase", "queued"}}, "  " + std::string(26, ' ') + " " + bar(0) + "    0%  "},
      {{{"id", "long"}, {"phase", "queued"}}, "  Qwen 3.6 35B-A3B mixture \u2026 " + bar(0) + "    0%  "},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_row(c.entry, names), c.want) << c.entry.dump();
}

TEST(Frame, RedrawsTheBlockOnATerminal) {
  const json snap = {{"comps",
                      {{{"id", "a"}, {"phase", "done"}},
                       {{"id", "b"}, {"phase", "idle"}},
                       {{"id", "c"}, {"phase", "skipped"}},
                       {{"id", "long"}, {"phase", "fetching"}, {"done", 1}, {"total", 2}}}}};
  FrameBuilder tty(true);
  const std::string first = tty.frame({"  \u00B7 one"}, snap, names);
  EXPECT_EQ(first.find('\x1b'), std::string::npos);  // nothing to move over yet
  EXPECT_TRUE(first.starts_with("  \u00B7 one\n  Alpha"));
  EXPECT_EQ(tty.block_height(), 2u);
  const std::string second = tty.frame({}, snap, names);
  EXPECT_TRUE(second.starts_with(up(2) + "  Alpha")) << second;
  // A frame without rows leaves no block: the next frame moves nothing.
  tty.frame({}, json{{"comps", json::array()}}, names);
  EXPECT_EQ(tty.block_height(), 0u);
  EXPECT_EQ(tty.frame({"  x"}, json::object(), names), "  x\n");
}

// On a terminal of a known size the block keeps to the screen: every row is cut to the width with
// "…" (a failure's message is whole in its log line only), there are at most the height less two
// rows, finished ones left out first, and the way up counts the lines that a terminal made
// narrower since has rewrapped the last block's rows onto.
TEST(Frame, TheBlockKeepsToTheTerminalsSize) {
  using dh::platform::display_width;
  using dh::platform::TerminalSize;
  const std::string message = "checksum mismatch for Llama-3.2-1B-Instruct-Q4_K_M.gguf (expected " +
                              std::string(64, 'a') + ", got " + std::string(64, 'b') + ")";
  const NamesMap five{{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}, {"d", "Delta"}, {"e", "\u4e2d\u6587 Epsilon"}};
  const json snap = {{"comps",
                      {{{"id", "a"}, {"phase", "done"}, {"msg", "Installed"}},
                       {{"id", "b"}, {"phase", "error"}, {"msg", message}},
                       {{"id", "c"}, {"phase", "fetching"}, {"done", 1}, {"total", 2}, {"rate", 1e6}, {"eta", 3}},
                       {{"id", "d"}, {"phase", "skipped"}},
                       {{"id", "e"}, {"phase", "queued"}}}}};
  auto rows_of = [](const std::string& frame) {
    std::vector<std::string> rows;
    // The rows follow the way up's last sequence.
    std::size_t from = frame.rfind('\x1b');
    from = from == std::string::npos ? 0 : frame.find_first_of("ABJK", from) + 1;
    for (std::size_t at; (at = frame.find('\n', from)) != std::string::npos; from = at + 1)
      rows.push_back(frame.substr(from, at - from));
    return rows;
  };
  struct Case {
    TerminalSize size;
    std::vector<std::string> names;  // whose rows, in order
  } cases[] = {
      {{100, 30}, {"Alpha", "Beta", "Gamma", "\u4e2d\u6587 Epsilon"}},
      {{20, 30}, {"Alpha", "Beta", "Gamma", "\u4e2d\u6587 Epsilon"}},
      {{60, 5}, {"Beta", "Gamma", "\u4e2d\u6587 Epsilon"}},  // the finished row goes first
      {{60, 4}, {"Beta", "Gamma"}},
      {{60, 2}, {}},
      {{45, 0}, {"Alpha", "Beta", "Gamma", "\u4e2d\u6587 Epsilon"}},  // no height known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.columns << "x" << c.size.rows);
    FrameBuilder tty(true);
    const auto rows = rows_of(tty.frame({"  \u2717 [b] " + message}, snap, five, c.size));
    ASSERT_EQ(rows.size() - 1, c.names.size());
    EXPECT_EQ(rows[0], "  \u2717 [b] " + message);  // the log line is whole
    EXPECT_EQ(tty.block_height(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      const std::string& row = rows[i + 1];
      EXPECT_LE(display_width(row), c.size.columns) << row;
      const std::string name_field = "  " + pad_right(c.names[i], 26);
      if (display_width(name_field) < c.size.columns) {
        EXPECT_TRUE(row.starts_with(name_field)) << row;
      } else {
        EXPECT_TRUE(row.ends_with("\u2026")) << row;
      }
    }
    // The failed row is cut where the terminal ends.
    if (c.names.size() > 1 && c.names[0] == "Alpha") {
      EXPECT_EQ(display_width(rows[2]), c.size.columns) << rows[2];
    }
  }

  // Drawn at 100 columns; the next frame, at 45, goes up over the lines the rows were rewrapped
  // onto: 68, 100, 75 and 61 columns wide, so 2 + 3 + 2 + 2; at 100 again over one each.
  FrameBuilder tty(true);
  tty.frame({}, snap, five, TerminalSize{100, 30});
  EXPECT_TRUE(tty.frame({}, snap, five, TerminalSize{45, 30}).starts_with(up(9)));
  EXPECT_TRUE(tty.frame({}, snap, five, TerminalSize{100, 30}).starts_with(up(4)));
  // Where the size is unknown the block is the rows as they are, and the way up is their number.
  FrameBuilder unknown(true);
  const std::string first = unknown.frame({}, snap, five);
  EXPECT_NE(first.find(message), std::string::npos);
  EXPECT_TRUE(unknown.frame({}, snap, five).starts_with(up(4)));
}

// A block that no longer fits the terminal (made lower, or so narrow that its rewrapped rows
// reach the top) is not gone over up to the screen's first line: the clear would start at its
// top left corner, which tmux copies into the scroll-back every time. The way up stops two lines
// short of the screen's height, below the block's part that left the screen; the new block is
// drawn from there.
TEST(Frame, TheWayUpStopsBelowTheScreensFirstLine) {
  using dh::platform::TerminalSize;
  const NamesMap five{{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}, {"d", "Delta"}, {"e", "Epsilon"}};
  json comps = json::array();
  for (const char* id : {"a", "b", "c", "d", "e"})
    comps.push_back({{"id", id}, {"phase", "fetching"}, {"done", 1}, {"total", 2}, {"rate", 1e6}, {"eta", 3}});
  const json snap = {{"comps", comps}};
  struct Case {
    TerminalSize drawn, now;
    std::string starts;  // what the next frame begins with
  } cases[] = {
      {{100, 24}, {100, 24}, up(5)},
      {{100, 24}, {100, 7}, up(5)},  // still fits, with the screen's first line free
      {{100, 24}, {100, 6}, up(4)},
      {{100, 24}, {80, 4}, up(2)},
      {{100, 10}, {45, 10}, up(8)},  // rows of 76 columns, two lines each
      {{100, 24}, {45, 24}, up(10)},
      {{100, 24}, {100, 2}, ""},                // no line to go up over, and no room for a row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.drawn.columns << "x" << c.drawn.rows << " then " << c.now.columns << "x"
                                    << c.now.rows);
    FrameBuilder tty(true);
    tty.frame({}, snap, five, c.drawn);
    ASSERT_EQ(tty.block_height(), 5u);
    const std::string next = tty.frame({}, snap, five, c.now);
    if (c.starts.empty()) EXPECT_EQ(next, "");
    else EXPECT_TRUE(next.starts_with(c.starts)) << next;
  }
  // Drawn where the block fitted, the frame after goes up over exactly its rows again.
  FrameBuilder tty(true);
  tty.frame({}, snap, five, TerminalSize{100, 6});
  EXPECT_EQ(tty.block_height(), 4u);
  EXPECT_TRUE(tty.frame({}, snap, five, TerminalSize{100, 6}).starts_with(up(4)));
}

TEST(Frame, OffATerminalOnlyTheLines) {
  const json snap = {{"comps", {{{"id", "a"}, {"phase", "fetching"}}}}};
  FrameBuilder plain(false);
  EXPECT_EQ(plain.frame({"  \u00B7 a", "  ! b"}, snap, names), "  \u00B7 a\n  ! b\n");
  EXPECT_EQ(plain.frame({}, snap, names), "");
  EXPECT_EQ(plain.block_height(), 0u);
}

TEST(HeadlessShared, LogLinesQueueAndOnlyAllDoneSetsTheOutcome) {
  HeadlessShared shared;
  dh::EventSink& sink = shared;
  sink.emit("engine:log", {{"level", "ok"}, {"comp", "a"}, {"text", "done"}, {"t", 1}});
  sink.emit("engine:phase", {{"id", "a"}, {"phase", "done"}});
  sink.emit("engine:tick", {{"comps", json::array()}});
  sink.emit("engine:milestone", {{"kind", "core-ready"}, {"ok", true}});
  sink.emit("engine:milestone", {{"kind", "mission-queued"}, {"ok", true}});
  sink.emit("engine:milestone", {{"kind", 1}, {"ok", true}});
  sink.emit("engine:milestone", "not an object");
  EXPECT_FALSE(shared.outcome().has_value());
  EXPECT_EQ(shared.take_lines(), (std::vector<std::string>{"  \u2713 [a] done"}));
  EXPECT_TRUE(shared.take_lines().empty());

  sink.emit("engine:milestone", {{"kind", "all-done"}, {"ok", true}});
  EXPECT_EQ(shared.outcome(), std::optional<bool>(true));
  sink.emit("engine:milestone", {{"kind", "all-done"}});  // no ok: false, and a later one overwrites
  EXPECT_EQ(shared.outcome(), std::optional<bool>(false));
  sink.emit("engine:milestone", {{"kind", "all-done"}, {"ok", "true"}});
  EXPECT_EQ(shared.outcome(), std::optional<bool>(false));
}
