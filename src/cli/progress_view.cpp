#include "cli/progress_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/unicode_text.hpp"

namespace dh::headless {

namespace {

using nlohmann::json;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string string_or(const json& obj, std::string_view key, std::string_view fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// A whole number of at least 0; any other value counts as 0.
uint64_t whole_or_zero(const json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
  }
  return 0;
}

const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string_view log_mark(std::string_view level) {
  if (level == "error") return "\u2717";
  if (level == "warn") return "!";
  if (level == "ok") return "\u2713";
  return "\u00B7";
}

std::string log_line(const json& payload) {
  const std::string level = string_or(payload, "level", "info");
  std::string prefix;
  if (const json* comp = member(payload, "comp"); comp && comp->is_string())
    prefix = fmt::format("[{}] ", platform::escape_controls(comp->get_ref<const std::string&>()));
  return fmt::format("  {} {}{}", log_mark(level), prefix, platform::escape_controls(string_or(payload, "text", "")));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = scalar_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string cut_name(std::string_view name, std::size_t width) {
  if (width == 0 || scalar_count(name) <= width) return std::string(name);
  // Keep the first width-1 scalar values: stop at the start byte of the next one.
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i < name.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(name[i]))) {
      if (kept == width - 1) break;
      ++kept;
    }
  }
  return std::string(name.substr(0, i)) + "\u2026";
}

std::string eta_text(const json& eta) {
  if (!eta.is_number()) return {};
  uint64_t secs = 0;
  if (eta.is_number_unsigned()) {
    secs = eta.get<uint64_t>();
  } else if (eta.is_number_integer()) {
    const auto v = eta.get<int64_t>();
    secs = v > 0 ? static_cast<uint64_t>(v) : 0;
  } else {
    const double v = eta.get<double>();
    if (!(v > 0)) secs = 0;  // negative and NaN
    else if (v >= 1.8e19) secs = std::numeric_limits<uint64_t>::max();
    else secs = static_cast<uint64_t>(v);
  }
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

double row_fraction(const json& entry) {
  if (string_or(entry, "phase", "") == "done") return 1.0;
  const uint64_t total = whole_or_zero(entry, "total");
  if (total == 0) return 0.0;
  return static_cast<double>(whole_or_zero(entry, "done")) / static_cast<double>(total);
}

std::string progress_row(const json& entry, const NamesMap& names) {
  std::string name;
  if (const json* id = member(entry, "id"); id && id->is_string()) {
    if (auto it = names.find(id->get<std::string>()); it != names.end()) name = platform::escape_controls(it->second);
  }
  const double fraction = row_fraction(entry);
  const auto filled = static_cast<std::size_t>(std::round(std::min(fraction, 1.0) * static_cast<double>(bar_cells)));
  std::string bar;
  for (std::size_t i = 0; i < bar_cells; ++i) bar += i < filled ? "\u2588" : "\u2591";

  std::string tail;
  if (string_or(entry, "phase", "") == "fetching") {
    const json* rate = member(entry, "rate");
    const double mbps = rate && rate->is_number() ? rate->get<double>() / 1'000'000.0 : 0.0;
    const json* eta = member(entry, "eta");
    tail = fmt::format("{:>6.1f} MB/s  {}", mbps, eta ? eta_text(*eta) : std::string());
  } else {
    tail = platform::escape_controls(string_or(entry, "msg", ""));
  }
  return fmt::format("  {} {} {:>4.0f}%  {}", pad_right(cut_name(name), name_columns), bar, fraction * 100.0, tail);
}

namespace {

// The snapshot's entries that get a row, in its order: all but idle and skipped ones.
std::vector<const json*> shown_entries(const json& snapshot) {
  std::vector<const json*> shown;
  const json* comps = member(snapshot, "comps");
  if (!comps || !comps->is_array()) return shown;
  for (const json& entry : *comps) {
    const std::string phase = string_or(entry, "phase", "");
    if (phase != "idle" && phase != "skipped") shown.push_back(&entry);
  }
  return shown;
}

// At most `most` of the entries, in their order: finished ones go first, then the last ones.
void keep_at_most(std::vector<const json*>& shown, std::size_t most) {
  for (auto it = shown.begin(); shown.size() > most && it != shown.end();)
    it = string_or(**it, "phase", "") == "done" ? shown.erase(it) : it + 1;
  if (shown.size() > most) shown.resize(most);
}

}  // namespace

std::string way_up(std::size_t lines) {
  // The block's first line is cleared on its own and the rest from the line below it: a resize
  // may have left the block at the screen's first line, and a clear from the top left corner is
  // what tmux (like terminals that keep a cleared screen) copies into the scroll-back.
  std::string out = fmt::format("\x1b[{}A\x1b[2K", lines);
  if (lines > 1) out += "\x1b[B\x1b[J\x1b[A";
  return out;
}

std::string FrameBuilder::frame(const std::vector<std::string>& lines, const json& snapshot, const NamesMap& names,
                                std::optional<platform::TerminalSize> size) {
  std::string out;
  if (tty_ && !row_widths_.empty()) {
    // A row wider than the terminal is now takes as many lines as it was rewrapped onto.
    std::size_t up = 0;
    for (std::size_t width : row_widths_)
      up += size && width > size->columns ? (width + size->columns - 1) / size->columns : 1;
    // More lines than that cannot all be on the screen any longer: a lower terminal pushed the
    // block's top off it, or the rewrapped rows did. The cursor would stop at the screen's first
    // line, and a clear from its top left corner is what tmux copies into the scroll-back, a copy
    // per frame. Going up no further than the height less two leaves that first line alone.
    if (size && size->rows > 0) up = std::min(up, size->rows > 2 ? size->rows - 2 : 0);
    if (up > 0) out += way_up(up);
  }
  row_widths_.clear();
  for (const auto& line : lines) {
    out += platform::escape_controls(line);
    out += '\n';
  }
  if (!tty_) return out;
  auto shown = shown_entries(snapshot);
  // Two lines of the screen stay free: the cursor's below the block, and one above it, so that
  // the clear never starts at the screen's top left corner, which tmux (like terminals that keep a
  // cleared screen) takes for a clear of the whole screen and copies into the scroll-back.
  if (size && size->rows > 0) keep_at_most(shown, size->rows > 2 ? size->rows - 2 : 0);
  for (const json* entry : shown) {
    std::string row = progress_row(*entry, names);
    if (size) row = platform::cut_to_width(row, size->columns);
    row_widths_.push_back(platform::display_width(row));
    out += row;
    out += '\n';
  }
  return out;
}

}  // namespace dh::headless
