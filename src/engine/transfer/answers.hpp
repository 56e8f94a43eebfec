#pragma once
// Owns what the head of an answer tells the transfer: the version of the file it names (its
// validator), the byte range it carries, whether the server serves ranges.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace dh {

// The validator of an answer: its ETag unless weak (a weak one may not stand in If-Range), else
// its Last-Modified; absent when neither is there in visible ASCII.
std::optional<std::string> validator_of(const platform::HttpHead& head);

// Whether an answer names byte ranges as served ("Accept-Ranges: bytes").
bool announces_ranges(const platform::HttpHead& head);

// A Content-Range value: "bytes FIRST-LAST/LENGTH", "bytes FIRST-LAST/*" or "bytes */LENGTH".
struct ContentRange {
  std::optional<std::uint64_t> first, last;  // both or neither
  std::optional<std::uint64_t> length;       // the whole file's length when stated
};
std::optional<ContentRange> parse_content_range(std::string_view value);
// The answer's Content-Range, none when it has none or it cannot be read.
std::optional<ContentRange> content_range_of(const platform::HttpHead& head);

// Where later requests for a file may go straight to: the address an answer to `asked` came
// from when a redirect led to another host (a mirror's signed address on a CDN); empty
// otherwise. A redirect on the same host is followed each time: what the request carried (a
// password, say) goes there too, and a second connection is none to spare.
std::string lead_of(const std::string& asked, const platform::HttpHead& head);

// Only visible ASCII characters and tabs.
bool visible_or_tab(std::string_view s);

}  // namespace dh
