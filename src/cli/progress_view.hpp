#pragma once
// The terminal's text for the engine's output: log lines, progress rows and the frame the progress
// loop writes in one piece. Pure formatting; nothing here prints. Texts from outside (names,
// messages, log texts) come out with their control characters escaped, so that they can neither
// steer the terminal nor split a line; columns are measured on the escaped text.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/console.hpp"

namespace dh::headless {

// Component id -> component name, for the progress rows.
using NamesMap = std::map<std::string, std::string>;

// Width of the name column and the number of bar cells of a progress row.
inline constexpr std::size_t name_columns = 26;
inline constexpr std::size_t bar_cells = 22;

// "  {mark} {[comp] }{text}" from an "engine:log" payload; a missing or odd key takes its fallback
// (level "info", no component, empty text).
std::string log_line(const nlohmann::json& payload);

// "✗" error, "!" warn, "✓" ok, "·" for anything else.
std::string_view log_mark(std::string_view level);

// The number of Unicode scalar values in well-formed UTF-8 (ill-formed bytes count one each).
std::size_t scalar_count(std::string_view text);

// The text padded with spaces on the right to `width` scalar values; never cut.
std::string pad_right(std::string_view text, std::size_t width);

// A name longer than `width` scalar values becomes its first width-1 followed by "…".
std::string cut_name(std::string_view name, std::size_t width = name_columns);

// The cursor up over `lines` lines (at least one) and everything from there to the screen's end
// cleared, never by a clear from the screen's top left corner.
std::string way_up(std::size_t lines);

// "{m}:{ss}" over the whole seconds of a JSON number (negative counts as 0); empty otherwise.
std::string eta_text(const nlohmann::json& eta);

// The row's fill, 0 to 1 and beyond: 1 in phase done, else done/total when total is a whole
// number above 0, else 0.
double row_fraction(const nlohmann::json& entry);

// One progress row for a snapshot entry of "comps".
std::string progress_row(const nlohmann::json& entry, const NamesMap& names);


// Builds the frames of the progress loop and remembers the block it last drew.
class FrameBuilder {
 public:
  explicit FrameBuilder(bool tty) : tty_(tty) {}

  // On a terminal: cursor up over the previous block and clear, the queued lines, then the rows
  // (the new block). Off a terminal: the queued lines only.
  //
  // With the terminal's size as it is for this frame, the block keeps to the screen, so that the
  // cursor's way up always ends on its first line, below the screen's first: every row is cut to
  // the width ("…" where cut; the queued lines are not, their whole text scrolls above), and the
  // block has at most the height less two rows, leaving out finished rows first, then the last
  // ones. A terminal made narrower since the previous frame has rewrapped that block's wider rows
  // onto more lines, and the way up counts them. A block that no longer fits the screen as it is
  // now (made lower or so narrow that the rewrapped rows reach its top) is gone over only up to
  // the height less two lines: what the resize pushed above that is out of reach, and the new
  // block is drawn below it. A resize may also leave the block's first line at the screen's
  // first: the clear never starts at the top left corner (see way_up).
  std::string frame(const std::vector<std::string>& lines, const nlohmann::json& snapshot, const NamesMap& names,
                    std::optional<platform::TerminalSize> size = std::nullopt);

  // The rows of the previous block.
  std::size_t block_height() const { return row_widths_.size(); }

 private:
  bool tty_;
  std::vector<std::size_t> row_widths_;  // the columns each row of the previous block took
};

}  // namespace dh::headless
