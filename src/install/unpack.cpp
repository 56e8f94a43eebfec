#include "install/unpack.hpp"

#include <filesystem>
#include <map>
#include <system_error>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "install/run.hpp"
#include "manifest/paths.hpp"
#include "platform/folder_links.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace {

using Parts = std::vector<std::string>;

// mtree writes every byte outside a small safe set as "\" and three octal digits.
std::string unvis(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The components of a relative path, without empty ones and ".".
Parts components(std::string_view path) {
  Parts out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string joined(const Parts& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

struct Entry {
  std::string name;  // as listed, decoded
  std::string type;
  std::optional<std::string> link;
};

// Where `target`, read from the folder `from`, leads; none when it leaves the folder. Links of
// the archive met on the way are followed, so that a chain of links that each look harmless
// cannot lead out either; `budget` bounds the links followed (a loop counts as leading out).
std::optional<Parts> resolve(Parts from, std::string_view target, const std::map<std::string, std::string>& links,
                             int& budget) {
  if (target.starts_with('/')) return std::nullopt;
  for (const std::string& part : components(target)) {
    if (part == "..") {
      if (from.empty()) return std::nullopt;
      from.pop_back();
      continue;
    }
    from.push_back(part);
    auto link = links.find(joined(from));
    if (link == links.end()) continue;
    if (--budget < 0) return std::nullopt;
    from.pop_back();
    auto next = resolve(std::move(from), link->second, links, budget);
    if (!next) return std::nullopt;
    from = std::move(*next);
  }
  return from;
}

std::string kind_text(std::string_view type) {
  if (type == "block" || type == "char") return "a device node";
  if (type == "fifo") return "a FIFO";
  if (type == "socket") return "a socket";
  return "of an unknown kind";
}

// The first entry that may not be unpacked, as an error text, given the archive's listing in
// bsdtar's mtree form ("./name type=link link=target"); `names` gets every entry's place.
std::optional<std::string> archive_refusal(std::string_view mtree, std::vector<std::string>& names) {
  const platform::LinkWalkLimits limits;
  std::vector<Entry> entries;
  std::map<std::string, std::string> links;  // every link of the archive, by its place
  std::size_t start = 0;
  while (start < mtree.size()) {
    std::size_t nl = mtree.find('\n', start);
    std::string_view line = mtree.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? mtree.size() : nl + 1;
    if (line.empty() || line.starts_with('#')) continue;
    Entry e;
    std::size_t pos = 0;
    bool first = true;
    while (pos < line.size()) {
      std::size_t end = line.find_first_of(" \t", pos);
      std::string_view word = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      pos = end == std::string_view::npos ? line.size() : end + 1;
      if (word.empty()) continue;
      if (first) {
        e.name = unvis(word);
        first = false;
      } else if (word.starts_with("type=")) {
        e.type = word.substr(5);
      } else if (word.starts_with("link=")) {
        e.link = unvis(word.substr(5));
      }
    }
    if (e.type.empty()) return "its listing cannot be read";
    const Parts place = components(e.name);
    // What the check after the unpack looks at is bounded before anything is unpacked.
    if (entries.size() >= limits.entries) return fmt::format("it holds more than {} entries", limits.entries);
    if (place.size() > limits.depth + 1)
      return fmt::format("{} is nested deeper than {} folders", platform::escape_controls(joined(place)), limits.depth);
    if (e.type == "link") links[joined(place)] = e.link.value_or("");
    if (!place.empty()) names.push_back(joined(place));
    entries.push_back(std::move(e));
  }
  for (const Entry& e : entries) {
    const std::string shown = platform::escape_controls(joined(components(e.name)));
    if (e.type == "file" || e.type == "dir") continue;
    if (e.type != "link") return fmt::format("{} is {}", shown, kind_text(e.type));
    Parts place = components(e.name);
    if (place.empty()) return "a link stands in place of the folder itself";
    place.pop_back();
    int budget = 64;
    if (!resolve(std::move(place), e.link.value_or(""), links, budget))
      return fmt::format("the link {} leads outside the folder (to {})", shown, platform::escape_controls(e.link.value_or("")));
  }
  return std::nullopt;
}

// What became of the stray links an unpack left, as it follows "unpack {archive}: ": the first
// one named, the others counted. Empty when there were none and the check went through.
std::string stray_text(const platform::LinkCheck& check, const std::string& folder) {
  const platform::LinkWalkLimits limits;
  std::string text;
  if (!check.stray.empty()) {
    const platform::StrayLink& first = check.stray.front();
    const std::string name = platform::escape_controls(first.name);
    switch (first.why) {
      case platform::StrayLink::Why::leads_out:
        text = fmt::format("the link {} leads outside the folder (to {})", name, platform::escape_controls(first.target));
        break;
      case platform::StrayLink::Why::hard_link: text = fmt::format("the link {} is a hard link to a link", name); break;
      case platform::StrayLink::Why::hops:
        text = fmt::format("the link {} passes through more than {} links", name, limits.hops);
        break;
    }
    text += first.kept ? fmt::format("; not removed: {}", first.kept->text) : std::string("; removed");
    if (check.stray.size() > 1) text += fmt::format(" (and {} more)", check.stray.size() - 1);
  }
  if (check.stop == platform::LinkCheck::Stop::none) return text;
  if (!text.empty()) text += "; ";
  if (check.stop == platform::LinkCheck::Stop::unreadable)
    text += fmt::format("check the links of {}: {}: {}: the archive's entries were removed",
                        platform::escape_controls(folder), platform::escape_controls(folder + "/" + check.stop_at),
                        check.error.text);
  else
    text += fmt::format(
        "the links of {} take more than {} steps to resolve (stopped at {}): the archive's entries were removed",
        platform::escape_controls(folder), limits.steps, platform::escape_controls(check.stop_at));
  return text;
}

}  // namespace

Result<void> unpack_archive(const std::string& archive, const platform::Folder& folder) {
  // The listing carries only each entry's name, kind and link target (no contents).
  auto listed = run_command("bsdtar", {"-c", "-f", "-", "--format", "mtree", "--options", "mtree:!all,mtree:type,mtree:link",
                                       "@" + archive});
  if (!listed) return fail(listed.error());
  const std::string mtree = listed->stdout_;
  if (auto ok = check_exit(std::move(*listed), "tar"); !ok) return fail(ok.error());
  std::vector<std::string> names;
  if (auto refused = archive_refusal(mtree, names)) return fail(fmt::format("unpack {}: {}", archive, *refused));
  const std::string shown = path_text(folder.path());
  // What stood at the archive's names before: only what the archive makes is judged, or removed.
  const platform::NamesBefore before = platform::NamesBefore::note(folder, names);
  // bsdtar works inside the very folder that was opened, whatever its path leads to by now.
  // The archive is named so that it is found from there.
  std::error_code ec;
  const std::string source = std::filesystem::absolute(archive, ec).string();
  if (ec) return fail(fmt::format("unpack {}: {}", archive, ec.message()));
  auto output = run_command("bsdtar", {"-x", "-f", source, "--no-same-owner", "--no-same-permissions"}, folder.fd());
  if (!output) return fail(output.error());
  auto unpacked = check_exit(std::move(*output), "tar");
  // The listing cannot tell every link the archive leaves (a hard link to one of its links
  // stands elsewhere than the link it names), nor what earlier runs left for it to lead through:
  // what now stands at the archive's names is judged where it stands.
  const platform::LinkCheck check = platform::check_made_links(folder, names, before);
  if (check.stop != platform::LinkCheck::Stop::none) platform::remove_made(folder, names, before);
  const std::string stray = stray_text(check, shown);
  if (stray.empty()) return unpacked;
  if (!unpacked) return fail(fmt::format("{}; {}", unpacked.error(), stray));
  return fail(fmt::format("unpack {}: {}", archive, stray));
}

Result<void> unpack_archive(const std::string& archive, const std::string& folder) {
  auto open = platform::Folder::open(folder);
  if (!open) return fail(fmt::format("unpack {}: {}", archive, open.error().text(folder)));
  return unpack_archive(archive, *open);
}

}  // namespace dh
