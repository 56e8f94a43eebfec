// The resume record beside a partial file: its format, reading it and writing it.
#include "engine/transfer/resume_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>

#include "engine/transfer/cache_files.hpp"
#include "platform/json_text.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

// Where the user part of an address's authority is: the authority begins after "scheme://" and
// ends before the path, query or fragment; the last "@" in it ends the user part (a password
// may hold an "@" of its own), whose first ":" begins the password.
struct UserPart {
  std::size_t begin = 0, colon = std::string_view::npos, end = std::string_view::npos;  // end: the "@"
};

std::optional<UserPart> user_part(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  UserPart part;
  part.begin = scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", part.begin), url.size());
  const std::string_view authority = url.substr(part.begin, authority_end - part.begin);
  const std::size_t sign = authority.rfind('@');
  if (sign == std::string_view::npos) return std::nullopt;
  part.end = part.begin + sign;
  if (const std::size_t colon = authority.find(':'); colon < sign) part.colon = part.begin + colon;
  return part;
}

}  // namespace

std::string record_address(std::string_view url) {
  const auto part = user_part(url);
  if (!part || part->colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, part->colon));
  out.append(url.substr(part->end));
  return out;
}

bool records_address(const std::string& recorded, std::string_view url) {
  return record_address(recorded) == record_address(url);
}

std::string segstate_text(const SegState& state) {
  std::string out =
      fmt::format("{{\"url\":{},\"total\":{},\"segs\":[", to_text(json(record_address(state.url))), state.total);
  for (std::size_t i = 0; i < state.segs.size(); ++i) {
    const Segment& s = state.segs[i];
    out += fmt::format("{}[{},{},{}]", i ? "," : "", s.start, s.end, s.done);
  }
  out += "]";
  if (state.validator) out += fmt::format(",\"validator\":{}", to_text(json(*state.validator)));
  out += "}";
  return out;
}

std::optional<std::vector<Segment>> read_segs(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Segment> segs;
  for (const json& item : value) {
    if (!item.is_array() || item.size() != 3) return std::nullopt;
    for (const json& n : item)
      if (!n.is_number_unsigned()) return std::nullopt;
    segs.push_back({item[0].get<std::uint64_t>(), item[1].get<std::uint64_t>(), item[2].get<std::uint64_t>()});
  }
  return segs;
}

std::optional<SegState> parse_segstate(std::string_view text) {
  // The JSON library's lexer takes a NUL byte for the end of the text and would accept whatever
  // follows it; a NUL can stand nowhere in JSON text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Duplicate keys of the record object make it invalid; nlohmann would keep the last one.
  bool duplicate = false;
  std::set<std::string> top_keys;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string())
      if (!top_keys.insert(parsed.get<std::string>()).second) duplicate = true;
    return true;
  };
  json j;
  try {
    j = json::parse(text.begin(), text.end(), callback);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;
  const json *url, *total, *segs, *validator = nullptr;
  if (j.is_object()) {
    auto u = j.find("url"), t = j.find("total"), s = j.find("segs");
    if (u == j.end() || t == j.end() || s == j.end()) return std::nullopt;
    url = &*u;
    total = &*t;
    segs = &*s;
    if (auto v = j.find("validator"); v != j.end()) validator = &*v;
  } else if (j.is_array() && j.size() == 3) {
    url = &j[0];
    total = &j[1];
    segs = &j[2];
  } else {
    return std::nullopt;
  }
  if (!url->is_string() || !total->is_number_unsigned()) return std::nullopt;
  // The validator goes back to the server as a header value: visible characters only.
  if (validator) {
    if (!validator->is_string()) return std::nullopt;
    for (unsigned char c : validator->get_ref<const std::string&>())
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto list = read_segs(*segs);
  if (!list) return std::nullopt;
  SegState st{url->get<std::string>(), total->get<std::uint64_t>(), std::move(*list), std::nullopt};
  if (validator) st.validator = validator->get<std::string>();
  return st;
}

// Segments that cover 0 .. total-1 in order, without gaps or overlaps.
bool tiles(const SegState& st) {
  if (st.total == 0 || st.segs.empty()) return false;
  std::uint64_t next = 0;
  for (const Segment& s : st.segs) {
    if (s.start != next || s.end < s.start || s.end >= st.total) return false;
    next = s.end + 1;
  }
  return next == st.total;
}

std::optional<SegState> read_record(const CachePlace& at) {
  auto text = read_cache_file(at, ".part.json");
  return text ? parse_segstate(*text) : std::nullopt;
}

std::optional<SegState> read_record(const fs::path& target) {
  auto at = cache_place(target);
  return at ? read_record(*at) : std::nullopt;
}

std::optional<SegState> trusted_record(const std::string& url, const CachePlace& at, std::uint64_t total,
                                       const std::optional<std::string>& validator) {
  auto st = read_record(at);
  if (!st || st->total != total) return std::nullopt;
  if (!records_address(st->url, url) && !(st->validator && validator && *st->validator == *validator)) return std::nullopt;
  if (cache_file_length(at, ".part").value_or(0) != total) return std::nullopt;
  if (!tiles(*st)) return std::nullopt;
  return st;
}

std::optional<SegState> trusted_record(const std::string& url, const fs::path& target, std::uint64_t total,
                                       const std::optional<std::string>& validator) {
  auto at = cache_place(target);
  return at ? trusted_record(url, *at, total, validator) : std::nullopt;
}

bool is_stream_record(const SegState& state) { return state.segs.empty(); }

void write_stream_record(const CachePlace& at, const std::string& url, std::uint64_t total,
                         const std::string& validator) {
  // Not flushed: a record a crash loses or leaves empty only has the partial file resumed without
  // its version (the digest at the end catches a mix) or fetched again.
  (void)write_record(at, SegState{record_address(url), total, {}, validator}, platform::Flush::no);
}

Result<void> write_record(const CachePlace& at, const SegState& state, platform::Flush flush) {
  // A user part names an account on the server: the record is kept from other users, as the
  // address it came from is.
  const unsigned mode = user_part(state.url) ? 0600 : 0644;
  return replace_cache_file(at, ".part.json", segstate_text(state), flush, mode);
}

}  // namespace dh
