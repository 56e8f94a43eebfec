#include "install/merge_json.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "manifest/paths.hpp"
#include "platform/checked_files.hpp"
#include "platform/files.hpp"

namespace dh {

namespace fs = std::filesystem;

void merge_json(json& target, const json& patch) {
  if (target.is_object() && patch.is_object()) {
    for (const auto& [name, value] : patch.items()) merge_json(target[name], value);
    return;
  }
  target = patch;
}

namespace {

// A number of the file whose text the JSON library would write differently (a 25-digit
// integer, 18446744073709551616, 0.1000000000000000055511151231257827, -0, 1.50, 2e3) is kept as
// that text, in a binary value of this subtype: the file's text format never yields binary, and
// the merge replaces such a value whole like any other number.
constexpr std::uint64_t kept_number_subtype = 0x6e756d;

json kept_number(std::string_view text) {
  return json::binary(json::binary_t::container_type(text.begin(), text.end()), kept_number_subtype);
}

// The kept text of a number; none for any other value (and for a binary value that could not
// have come from a number's text).
std::optional<std::string_view> kept_text(const json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kept_number_subtype || bytes.empty()) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  return text;
}

// What a value is, for a message: "an object", "an array", "a string", "a number" ...
std::string_view described_type(const json& value) {
  if (kept_text(value)) return "a number";
  switch (value.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    case json::value_t::binary: return "binary data";
    default: return "a number";
  }
}

void put_pretty(std::string& out, const json& value, std::size_t depth) {
  const bool object = value.is_object();
  if (object || value.is_array()) {
    if (value.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? "{\n" : "[\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out.append(2 * (depth + 1), ' ');
      if (object) {
        out += to_text(json(it.key()));
        out += ": ";
      }
      put_pretty(out, *it, depth + 1);
    }
    out += '\n';
    out.append(2 * depth, ' ');
    out += object ? '}' : ']';
    return;
  }
  if (auto text = kept_text(value)) {
    out += *text;
    return;
  }
  out += to_text(value);
}

}  // namespace

std::string pretty_json(const json& value) {
  std::string out;
  put_pretty(out, value, 0);
  return out;
}

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the cause.
std::string parse_cause(std::string_view what) {
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Reads the text into a value in one pass and refuses, before anything is merged, what the
// merge could not keep whole: a syntax fault; nesting deeper than the limit, which the writer
// and the value's destructor would otherwise pay for with stack (the value never grows deeper
// than the limit); and a member name given twice in one object, whose earlier values a value
// with one member per name would silently drop. Noticing a repeated name costs no memory of its
// own: the object being built already holds every name read so far. A number comes back as the
// text it was written in.
class Reader final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  // Integers within 64 bits are written back as they were read, but for "-0": JSON's integers
  // have no leading zeros or plus sign, and "-0" is the only negative one that reads as 0.
  bool number_integer(number_integer_t v) override { return scalar(v == 0 ? kept_number("-0") : json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  // Fractions, exponents and integers beyond 64 bits: kept as written unless the library would
  // write that very text.
  bool number_float(number_float_t v, const string_t& text) override {
    json number(v);
    return scalar(to_text(number) == text ? std::move(number) : kept_number(text));
  }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return false; }  // never produced by the JSON text format
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& name) override {
    if (open_.back()->contains(name)) {
      repeated = std::move(name);
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library reads no number beyond a double's range (its error 406), and the file could
    // not be written back without it: the file is left.
    constexpr int number_overflow = 406;
    if (ex.id == number_overflow) too_large = true;
    fault = parse_cause(ex.what());
    return false;
  }

  json value;
  std::optional<std::string> fault;
  std::optional<std::string> repeated;  // the member name given twice
  bool too_deep = false;
  bool too_large = false;  // a number beyond a double's range

 private:
  // Places a value where the document has it; the place, for a container to be filled.
  json* put(json v) {
    if (open_.empty()) {
      value = std::move(v);
      return &value;
    }
    json& into = *open_.back();
    if (into.is_array()) {
      into.push_back(std::move(v));
      return &into.back();
    }
    return &(into[std::move(key_)] = std::move(v));
  }
  bool scalar(json v) {
    put(std::move(v));
    return true;
  }
  bool open(json empty) {
    if (open_.size() >= merge_depth_limit) {
      too_deep = true;
      return false;
    }
    open_.push_back(put(std::move(empty)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // The containers being filled, outermost first. An array's element stays where it is while
  // it is being filled: nothing is added to the array meanwhile.
  std::vector<json*> open_;
  std::string key_;
};

// A member's name as a JSON string, of at most 64 bytes of the name and "…" after them.
std::string quoted_name(std::string_view name) {
  constexpr std::size_t most = 64;
  if (name.size() <= most) return to_text(json(name));
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return to_text(json(std::string(name.substr(0, cut)) + "\u2026"));
}

// A member the patch would merge an object into where the file holds something else there (an
// array, a text, a number ...): merged, that value would be replaced by the patch's object and
// lost. A member that is null, or missing, holds nothing.
struct NotAnObject {
  std::vector<std::string> names;  // from the top; the patch's own names
  const json* held = nullptr;      // what the file holds there
};

std::optional<NotAnObject> not_an_object(const json& target, const json& patch) {
  if (!target.is_object() || !patch.is_object()) return std::nullopt;
  for (const auto& [name, value] : patch.items()) {
    if (!value.is_object()) continue;
    auto it = target.find(name);
    if (it == target.end() || it->is_null()) continue;
    if (!it->is_object()) return NotAnObject{{name}, &*it};
    if (auto deeper = not_an_object(*it, value)) {
      deeper->names.insert(deeper->names.begin(), name);
      return deeper;
    }
  }
  return std::nullopt;
}

// "merge {path}: the member "a"."b" holds an array, not an object; the file is left as it is".
std::string not_an_object_text(const std::string& path, const NotAnObject& found) {
  std::string shown;
  for (const std::string& name : found.names) {
    if (!shown.empty()) shown += '.';
    shown += quoted_name(name);
  }
  return fmt::format("merge {}: the member {} holds {}, not an object; the file is left as it is", path, shown,
                     described_type(*found.held));
}

// The file that is read and replaced: the user's own link that leads to something is followed
// (a settings file kept among the user's dotfiles stays where it is); one that leads nowhere is
// replaced itself, and anyone else's is not followed, so the read refuses it.
fs::path file_behind(const fs::path& path) {
  if (!platform::own_link(path, platform::file_status(path))) return path;
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  return ec ? path : real;
}

struct Start {
  json value;
  bool existed = false;
  bool own = true;  // the file is this user's
  unsigned mode = 0;
};

// The object the merge starts from. A file that holds anything but an object (comments, a
// trailing comma, an array ...) is the user's and is never replaced by an empty object.
Result<Start> read_start(const std::string& path, const fs::path& file, const MergeOptions& options) {
  auto read = platform::read_checked_file(file);
  if (!read) {
    using Kind = platform::CheckedReadError::Kind;
    // No such file (also when an ancestor is not a folder: mkdir then reports that).
    if (read.error().kind == Kind::Missing || read.error().kind == Kind::DanglingLink) return Start{json::object()};
    return fail(fmt::format("read {}: {}", path, read.error().text()));
  }
  Start start{json::object(), true, read->uid == ::geteuid(), read->mode};
  std::string_view text = read->bytes;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  if (json_blank(text)) return start;
  Reader reader;
  // A NUL ends what nlohmann reads of a text in some of its readers; here it is a fault anyway.
  if (text.find('\0') != std::string_view::npos) reader.fault = "NUL byte in the text";
  else if (!json::sax_parse(text, &reader) && !reader.fault && !reader.too_deep && !reader.repeated)
    reader.fault = "unreadable JSON";
  if (reader.too_deep)
    return fail(fmt::format("parse {}: arrays and objects nested deeper than {} levels", path, merge_depth_limit));
  // A member's name is no secret (a key is a member's value), so it is named, cut short when long.
  if (reader.repeated)
    return fail(fmt::format("parse {}: the member name {} appears twice in one object", path,
                            quoted_name(*reader.repeated)));
  if (reader.too_large)
    return fail(fmt::format("parse {}: a number too large to be read, beyond \u00B11.8e308", path));
  // The reader's wording may quote the text it stopped at, which in a file of keys may be a key.
  if (reader.fault) {
    if (options.private_file) return fail(fmt::format("parse {}: not a JSON object", path));
    return fail(fmt::format("parse {}: {}", path, *reader.fault));
  }
  json value = std::move(reader.value);
  if (!value.is_object()) {
    if (options.private_file) return fail(fmt::format("parse {}: not a JSON object", path));
    return fail(fmt::format("parse {}: not a JSON object but {}", path, value.type_name()));
  }
  start.value = std::move(value);
  return start;
}

}  // namespace

Result<void> merge_json_file(const std::string& path, const json& patch, const MergeOptions& options) {
  const fs::path file = file_behind(path);
  auto start = read_start(path, file, options);
  if (!start) return fail(start.error());
  if (auto found = not_an_object(start->value, patch)) return fail(not_an_object_text(path, *found));
  merge_json(start->value, patch);
  if (auto parent = file.parent_path(); !parent.empty()) {
    if (auto made = platform::create_dirs(parent); !made) {
      return fail(fmt::format("mkdir {}: {}", path_text(parent), made.error()));
    }
  }
  // A file this user may not write (read-only, or someone else's) is not replaced behind its
  // back: the refusal a plain write would meet.
  unsigned mode = options.private_file ? 0600 : 0666;
  bool tightened = false;
  if (start->existed) {
    if (auto writable = platform::check_writable(file); !writable) return fail(fmt::format("write {}: {}", path, writable.error()));
    // Nor is a file of another user that this one may write: replacing it would remove theirs.
    if (!start->own) return fail(fmt::format("write {}: a file of another user, not replaced", path));
    mode = start->mode;
    if (options.private_file && (mode & 077) != 0) {
      mode &= 0700;
      tightened = true;
    }
  }
  // The file is replaced through a fresh sibling, so a failed or interrupted write never leaves
  // half a file.
  fs::path tmp = file;
  tmp += ".merging";
  // What stands at that name goes first (a stale sibling, a planted link), unless it is another
  // user's file, which is never removed.
  if (const auto in_way = platform::file_status(tmp); in_way.kind == platform::FileStatus::Kind::regular && !in_way.own)
    return fail(fmt::format("write {}: {} is {}, not replaced", path, path_text(tmp), in_way.what()));
  if (auto written = platform::write_new_file(tmp, pretty_json(start->value), mode); !written) {
    (void)platform::remove_file(tmp);
    return fail(fmt::format("write {}: {}", path, written.error()));
  }
  // The creation's bits pass through the umask; an existing file keeps exactly its own.
  if (start->existed) platform::set_mode_nofollow(tmp, mode);
  if (auto renamed = platform::rename_file(tmp, file); !renamed) {
    (void)platform::remove_file(tmp);
    return fail(fmt::format("write {}: {}", path, renamed.error()));
  }
  if (tightened && options.notes)
    options.notes->push_back(made_private(path));
  return {};
}

}  // namespace dh
