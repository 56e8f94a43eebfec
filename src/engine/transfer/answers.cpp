// What the head of an answer tells: its validator, its ranges, its Content-Range.
#include "engine/transfer/answers.hpp"
#include "platform/unicode_text.hpp"

#include <charconv>

namespace dh {

namespace {

// The whole text must be one number that fits 64 bits: "12x" stops at the x and an overflowing
// value sets ec, so both give nullopt rather than a partial or clipped value.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

// The host and port of an address, without a user part, in lower case.
std::string host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string out(rest);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

std::string lead_of(const std::string& asked, const platform::HttpHead& head) {
  // The port is part of the comparison and is compared as text, so the same name with another
  // port, or with the port spelled out on one side only, counts as another host.
  if (head.redirected_to.empty() || host_of(head.redirected_to) == host_of(asked)) return {};
  return head.redirected_to;
}

bool visible_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = platform::trim_ascii_space(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = value.substr(0, slash), length = value.substr(slash + 1);
  ContentRange out;
  if (length != "*") {
    if (!platform::all_ascii_digits(length)) return std::nullopt;
    out.length = parse_u64(length);
    if (!out.length) return std::nullopt;
  }
  if (range == "*") {
    if (!out.length) return std::nullopt;
    return out;
  }
  auto dash = range.find('-');
  if (dash == std::string_view::npos || !platform::all_ascii_digits(range.substr(0, dash)) || !platform::all_ascii_digits(range.substr(dash + 1)))
    return std::nullopt;
  out.first = parse_u64(range.substr(0, dash));
  out.last = parse_u64(range.substr(dash + 1));
  // A number too large for 64 bits has left its field empty and is refused here.
  if (!out.first || !out.last || *out.last < *out.first) return std::nullopt;
  // The last position is inclusive, so it must stay below the length: "bytes 0-99/100" passes,
  // "bytes 0-100/100" does not.
  if (out.length && *out.last >= *out.length) return std::nullopt;
  return out;
}

std::optional<ContentRange> content_range_of(const platform::HttpHead& head) {
  auto cr = head.header("Content-Range");
  return cr ? parse_content_range(*cr) : std::nullopt;
}

std::optional<std::string> validator_of(const platform::HttpHead& head) {
  auto usable = [](const std::optional<std::string>& v) { return v && !v->empty() && visible_or_tab(*v); };
  // A weak or unusable ETag does not end the search; Last-Modified is tried next.
  if (auto etag = head.header("ETag"); usable(etag) && !etag->starts_with("W/")) return etag;
  if (auto modified = head.header("Last-Modified"); usable(modified)) return modified;
  return std::nullopt;
}

bool announces_ranges(const platform::HttpHead& head) {
  auto ar = head.header("Accept-Ranges");
  return ar && visible_or_tab(*ar) && ar->find("bytes") != std::string::npos;
}

}  // namespace dh
