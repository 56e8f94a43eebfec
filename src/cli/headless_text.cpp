// The terminal installer's texts and answers: id lists, key map, size texts, machine lines and
// list rows, the answer to a question.
#include <fmt/format.h>

#include "cli/json_access.hpp"
#include "cli/headless.hpp"
#include "platform/json_text.hpp"
#include "platform/unicode_text.hpp"

namespace dh::headless {

namespace {

using nlohmann::json;

}  // namespace

bool is_recommended(const json& info) {
  // The type test comes before `get<bool>()`, which throws on any other JSON type; a missing
  // field, null or the string "true" all count as not recommended. `run_flow` builds a component's
  // default answer on this result.
  const json* r = member(info, "recommended");
  return r && r->is_boolean() && r->get<bool>();
}

std::vector<std::string> id_list(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      // Without a further comma, `substr(0, npos)` takes all that is left, so the last piece needs
      // no case of its own: "a, b,,c" gives "a", "b", "" and "c".
      out.emplace_back(platform::trim_space(rest.substr(0, comma)));
      // This must come before the step past the comma: `npos + 1` wraps to 0, so nothing would be
      // removed and the loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::map<std::string, std::string> key_map(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& value : values) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view text = value;
    // Only the first "=" separates, so "p=a=b" stores "a=b" under "p". With "p=" the second
    // `substr` starts at the end of the text, which is allowed, and stores an empty value.
    out[std::string(platform::trim_space(text.substr(0, eq)))] = std::string(platform::trim_space(text.substr(eq + 1)));
  }
  return out;
}

std::string size_text(const json& download) {
  uint64_t bytes = 0;
  // The JSON library keeps signed and unsigned integers apart, so both are read here. Negative
  // numbers, fractions and other types leave `bytes` at 0 and end as "included".
  if (download.is_number_unsigned()) bytes = download.get<uint64_t>();
  else if (download.is_number_integer() && download.get<int64_t>() > 0) bytes = static_cast<uint64_t>(download.get<int64_t>());
  if (bytes == 0) return "included";
  // Units are decimal and the limit is tested before rounding: 999,999,999 bytes reads "1000 MB",
  // one byte more "1.0 GB", and 400,000 bytes "0 MB".
  const std::string amount = bytes > 999'999'999 ? fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9)
                                                 : fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1e6);
  return amount + " download";
}

std::string closing_line(bool ok, std::string_view elapsed, std::size_t discarded) {
  if (ok) return fmt::format("  Ready in {}.\n", elapsed);
  if (discarded == 0)
    return fmt::format("  Finished with errors after {} \u2014 rerun to resume; finished parts are kept.\n", elapsed);
  return fmt::format("  Finished with errors after {} \u2014 rerun to retry; {}, finished parts are kept.\n", elapsed,
                     discarded == 1 ? "a download that failed verification was deleted and starts over"
                                    : "downloads that failed verification were deleted and start over");
}

bool answer_selects(std::optional<std::string_view> line, bool default_answer) {
  if (!line) return default_answer;
  const std::string answer = platform::to_lower_text(platform::trim_space(*line));
  if (answer.empty()) return default_answer;
  // Only the first byte counts, so "Yes" and "yep" select, while any other text declines even
  // where the default is yes.
  return answer.front() == 'y';
}

std::string machine_lines(const json& boot) {
  static const json null_value;
  const json* profile = member(boot, "profile");
  const json& p = profile ? *profile : null_value;

  const json* cores = member(p, "cores");
  const json* ram = member(p, "ramGb");
  std::string gpu = "no discrete GPU";
  if (const json* gpus = member(p, "gpus"); gpus && gpus->is_array() && !gpus->empty())
    gpu = string_at(member(gpus->front(), "name"), "no discrete GPU");

  using platform::escape_controls;
  std::string out = fmt::format("  {} \u00B7 {} cores \u00B7 {:.0f} GB \u00B7 {}\n",
                                escape_controls(string_at(member(p, "cpu"), "?")),
                                escape_controls(to_text(cores ? *cores : null_value)),
                                ram && ram->is_number() ? ram->get<double>() : 0.0, escape_controls(gpu));
  if (const json* free = member(p, "diskFreeGb"); free && free->is_number()) {
    const json* dirs = member(boot, "dirs");
    out += fmt::format("  {:.0f} GB free for models at {}\n", free->get<double>(),
                       escape_controls(string_at(dirs ? member(*dirs, "models") : nullptr, "")));
  }
  if (const json* elig = member(boot, "eligibility")) {
    if (const json* issues = member(*elig, "issues"); issues && issues->is_array())
      for (const json& issue : *issues) out += fmt::format("  ! {}\n", escape_controls(string_at(&issue, "")));
  }
  out += "\n";
  return out;
}

std::string list_row(const Component& component, const json& info) {
  // Required is tested first, as `run_flow` selects such a component whatever its recommendation
  // says.
  const std::string status = component.required ? "required" : is_recommended(info) ? "recommended" : "optional";
  const json* download = member(info, "download");
  // Escaping comes before padding, so the column width is worked out on the text as it is printed.
  return fmt::format("  {} {} {} {}\n", pad_right(platform::escape_controls(component.id), 22), pad_right(status, 12),
                     pad_right(size_text(download ? *download : json()), 18), platform::escape_controls(component.name));
}

}  // namespace dh::headless
