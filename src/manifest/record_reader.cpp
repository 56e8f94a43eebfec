/*
 * Converts parsed JSON nodes into C++ values and words the faults found on the way. Each read
 * checks the node's kind and range, then fills `out` and returns nullopt, or returns a fault
 * placed at the offending node. Such a fault starts without a path or with only the innermost key;
 * under and under_index put the outer steps in front as it is passed outwards, and text() renders
 * the whole.
 */
#include "manifest/record_reader.hpp"

#include <limits>

#include <fmt/format.h>

namespace dh::record {

std::string Fault::text() const {
  // An empty path means no enclosing key or index was added, so the leading "path: " is left out.
  if (path.empty()) return fmt::format("{} at {}", what, describe_pos(pos));
  return fmt::format("{}: {} at {}", path, what, describe_pos(pos));
}

// Paths grow from the inside out. A fault under "len", then index 2, then "entries" reads "len",
// "[2].len", "entries[2].len"; an index follows its key without a dot. The result refers to this
// same object, so it must be moved out before a temporary fault ends.
Fault&& Fault::under(std::string_view key) && {
  if (path.empty())
    path = std::string(key);
  else if (path.front() == '[')
    path = std::string(key) + path;
  else
    path = std::string(key) + "." + path;
  return std::move(*this);
}

Fault&& Fault::under_index(std::size_t index) && {
  std::string prefix = fmt::format("[{}]", index);
  // Neighbouring indices join without a dot, as in "[1][2]".
  if (path.empty() || path.front() == '[')
    path = prefix + path;
  else
    path = prefix + "." + path;
  return std::move(*this);
}

Fault wrong_kind(const JsonNode& n, std::string_view expected) {
  // The path stays empty because the node does not know where it sits; the caller adds that.
  return Fault{"", fmt::format("expected {}, found {}", expected, n.describe()), n.begin};
}

std::string fmt_duplicate(std::string_view key, std::string_view record) {
  return fmt::format("key \"{}\" given twice in {}", key, record);
}
std::string fmt_missing(std::string_view key, std::string_view record) {
  return fmt::format("{} lacks its required key \"{}\"", record, key);
}
std::string fmt_too_long(std::string_view record, std::size_t given, std::size_t keys) {
  return fmt::format("the array form of {} has {} element{}, more than its {} keys", record, given, given == 1 ? "" : "s", keys);
}
std::string fmt_left_off(std::string_view key, std::size_t position, std::string_view record, std::size_t given) {
  return fmt::format("the array form of {} has {} element{} and leaves off the required key \"{}\" (position {})",
                     record, given, given == 1 ? "" : "s", key, position);
}

Check Value<std::string>::read(const JsonNode& n, std::string& out) {
  // Checked before the assignment, so a failed read leaves the field with the value it had; the
  // number and boolean readers keep the same rule.
  if (!n.is_string()) return wrong_kind(n, "a string");
  out = n.text;
  return std::nullopt;
}

Check Value<bool>::read(const JsonNode& n, bool& out) {
  if (!n.is_boolean()) return wrong_kind(n, "true or false");
  out = n.boolean;
  return std::nullopt;
}

Check Value<std::uint32_t>::read(const JsonNode& n, std::uint32_t& out) {
  auto v = n.as_uint64();
  // The range is tested on the 64-bit value because the cast below would silently wrap: 4294967296
  // would become 0.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max())
    return wrong_kind(n, "an unsigned 32-bit integer (0 to 4294967295, no fraction or exponent)");
  out = static_cast<std::uint32_t>(*v);
  return std::nullopt;
}

Check Value<std::uint64_t>::read(const JsonNode& n, std::uint64_t& out) {
  auto v = n.as_uint64();
  if (!v) return wrong_kind(n, "an unsigned 64-bit integer (0 to 18446744073709551615, no fraction or exponent)");
  out = *v;
  return std::nullopt;
}

Check Value<std::int32_t>::read(const JsonNode& n, std::int32_t& out) {
  auto v = n.as_int64();
  // Both ends need a test, since the value arrives as a signed 64-bit number and can miss the
  // range on either side.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return wrong_kind(n, "a signed 32-bit integer (-2147483648 to 2147483647, no fraction or exponent)");
  out = static_cast<std::int32_t>(*v);
  return std::nullopt;
}

Check Value<double>::read(const JsonNode& n, double& out) {
  if (!n.is_number()) return wrong_kind(n, "a number");
  auto v = n.as_double();
  // Kept apart from the wrong-kind fault: the node is a number, such as 1e999, but has no finite
  // 64-bit value. The message quotes it as written.
  if (!v) return Fault{"", fmt::format("the number {} is too large for a 64-bit real", n.text), n.begin};
  out = *v;
  return std::nullopt;
}

Check Value<std::map<std::string, std::string>>::read(const JsonNode& n, std::map<std::string, std::string>& out) {
  if (!n.is_object()) return wrong_kind(n, "an object of texts");
  // Old entries go only after the kind check. A wrong member later on still leaves the members
  // before it in `out`, so the map must not be used after a fault.
  out.clear();
  for (const auto& m : n.members) {
    if (!m.value.is_string()) return wrong_kind(m.value, "a string").under(m.key);
    // If a key occurs twice among the members, the later text replaces the earlier one.
    out[m.key] = m.value.text;
  }
  return std::nullopt;
}

}  // namespace dh::record
