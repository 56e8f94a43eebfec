/*
 * Writes a task as compact JSON and reads it back. Writing appends to one string, with a visitor
 * that puts out the fields of each operation. Reading first has the JSON library build a tree with
 * positions; then a reader walks it, turns each tag into an index, and lets a table of fields for
 * that index fill the operation. Faults keep text and position apart until the outermost function
 * joins them. Tag names, table choice and the order of the variant's alternatives must agree, or
 * an operation would be read as another kind.
 */
#include "install/task.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/json_tree.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

namespace dh {

// A Place has index 1 and so gives "place". A new alternative needs a name here and in
// Reader::tag, a case in dispatch and an overload in OpWriter.
std::string_view Op::tag() const {
  static constexpr std::array<std::string_view, 4> tags{"keys", "place", "apt", "run"};
  return tags[value.index()];
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Appends a quoted JSON string. Only text that fails the UTF-8 check goes through the lossy
// conversion.
void put_string(std::string& out, std::string_view raw) {
  const std::string text = platform::is_utf8(raw) ? std::string(raw) : platform::to_utf8_lossy(raw);
  out += '"';
  // The bytes must be unsigned: as a negative signed char, a byte such as 0xC3 would pass the test
  // for control characters below and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The comma can be written unconditionally because "op" stands before every member added this way.
void put_member(std::string& out, std::string_view name) {
  out += ',';
  put_string(out, name);
  out += ':';
}

// An absent owner is written as null, not left out; owner_into turns null back into an absent one.
void put_owner(std::string& out, const std::optional<std::string>& owner) {
  if (owner)
    put_string(out, *owner);
  else
    out += "null";
}

void put_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    put_string(out, items[i]);
  }
  out += ']';
}

// Writes the fields that follow the tag, one overload for each alternative. The member names must
// match those in the reader's field tables, since a name unknown there is skipped.
struct OpWriter {
  std::string& out;
  void operator()(const Op::Keys& k) const {
    put_member(out, "dir");
    put_string(out, k.dir);
    put_member(out, "owner");
    put_owner(out, k.owner);
    put_member(out, "keys");
    out += '{';
    bool first = true;
    for (const auto& [id, key] : k.keys) {
      if (!first) out += ',';
      first = false;
      put_string(out, id);
      out += ':';
      put_string(out, key);
    }
    out += '}';
  }
  void operator()(const Op::Place& p) const {
    put_member(out, "src");
    put_string(out, p.src);
    put_member(out, "dest");
    put_string(out, p.dest);
    put_member(out, "owner");
    put_owner(out, p.owner);
    put_member(out, "movable");
    out += p.movable ? "true" : "false";
    // Unlike the owner, an absent hash leaves no member behind.
    if (p.sha256) {
      put_member(out, "sha256");
      put_string(out, *p.sha256);
    }
  }
  void operator()(const Op::Apt& a) const {
    put_member(out, "debs");
    put_list(out, a.debs);
  }
  void operator()(const Op::Run& r) const {
    put_member(out, "argv");
    put_list(out, r.argv);
  }
};

}  // namespace

// A single command gives {"ops":[{"op":"run","argv":["ls","-l"]}]}, and a task without operations
// gives {"ops":[]}.
std::string write_task(const Task& task) {
  std::string out = "{\"ops\":[";
  for (std::size_t i = 0; i < task.ops.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"op\":";
    put_string(out, task.ops[i].tag());
    std::visit(OpWriter{out}, task.ops[i].value);
    out += '}';
  }
  out += "]}";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Nesting of 128 levels or more is refused; 127 are read.
constexpr std::size_t max_depth = 127;

// An error's text without its position, and where it was found.
struct Fault {
  std::string what;
  JsonPos pos;
};

// What the reader's steps return: the value, or the first fault with its position still separate.
template <class T>
using Read = std::expected<T, Fault>;

// The result converts to a Read of any type, so one helper serves functions with different value
// types.
std::unexpected<Fault> fault(std::string what, JsonPos pos) { return std::unexpected(Fault{std::move(what), pos}); }

// A whole number such as 1.0 is formatted as "1" and gets ".0" back, so that it does not look like
// an integer. The letters searched for leave exponents, "inf" and "nan" as they are.
std::string real_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEin") == std::string::npos) s += ".0";
  return s;
}

// How the reader names a value it did not expect.
std::string unexpected(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Boolean: return fmt::format("boolean `{}`", n.boolean);
    case JsonNode::Kind::Number:
      switch (n.number_kind) {
        case JsonNode::NumberKind::Integer: return fmt::format("integer `{}`", n.integer);
        case JsonNode::NumberKind::Unsigned: return fmt::format("integer `{}`", n.unsigned_);
        case JsonNode::NumberKind::Real: return fmt::format("floating point `{}`", real_text(n.real));
      }
      break;
    case JsonNode::Kind::String: return "string " + to_text(json(n.text));
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "value";
}

// The number 5 in place of a path reads "invalid type: integer `5`, expected a string".
std::string invalid_type(const JsonNode& n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(n), expected);
}

// Where a value of the wrong kind is noticed while reading straight through the document: past
// a scalar, at the opening bracket of an array or object.
JsonPos noticed_at(const JsonNode& n) { return n.is_array() || n.is_object() ? n.begin : n.end; }

// Default: may be left off at the end of the array form. Named: read only from the object form
// (the array form holds the declared fields before it).
enum class Presence { Required, Optional, Default, Named };

// One row of an operation's reading table. `read` is a plain function pointer, so the lambdas in
// the tables cannot capture anything.
template <class V>
struct Field {
  std::string_view name;
  Presence presence;
  // The fault's text, or nothing when the value was read into the variant.
  std::optional<std::string> (*read)(const JsonNode&, V&);
};

template <class V>
struct Variant {
  std::string_view name;  // "Op::Keys"
  // The order is that of the array form. Named fields must come last, because from_array stops
  // counting at the first one, and Default fields just before them.
  std::vector<Field<V>> fields;
};

// Paths, owners and arguments reach the system as C strings, which end at a NUL ("\u0000" in
// the JSON text): what follows it would be cut off without a word.
std::optional<std::string> no_nul(const JsonNode& n, std::string_view field) {
  if (n.text.find('\0') == std::string::npos) return std::nullopt;
  return fmt::format("invalid value: a NUL character in `{}`, which no path or argument can hold", field);
}

// Returns the fault's text, or nothing on success; `out` is left alone on a fault. The kind is
// checked first, as `n.text` is only meant for strings.
std::optional<std::string> text_into(const JsonNode& n, std::string& out, std::string_view field) {
  if (!n.is_string()) return invalid_type(n, "a string");
  if (auto bad = no_nul(n, field)) return bad;
  out = n.text;
  return std::nullopt;
}

// Null clears the owner, and any other value that is not a string is a fault.
std::optional<std::string> owner_into(const JsonNode& n, std::optional<std::string>& out) {
  if (n.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!n.is_string()) return invalid_type(n, "a string");
  if (auto bad = no_nul(n, "owner")) return bad;
  out = n.text;
  return std::nullopt;
}

// Stops at the first bad item, when `out` may already hold the items before it; the callers then
// drop the whole operation. An empty array is accepted.
std::optional<std::string> list_into(const JsonNode& n, std::vector<std::string>& out, std::string_view field) {
  if (!n.is_array()) return invalid_type(n, "a sequence");
  out.clear();
  for (const auto& item : n.items) {
    if (!item.is_string()) return invalid_type(item, "a string");
    if (auto bad = no_nul(item, field)) return bad;
    out.push_back(item.text);
  }
  return std::nullopt;
}

// Repeated ids are tolerated here, while a repeated field name of the operation itself is refused
// in from_object.
std::optional<std::string> map_into(const JsonNode& n, std::map<std::string, std::string>& out) {
  if (!n.is_object()) return invalid_type(n, "a map");
  out.clear();
  for (const auto& m : n.members) {
    if (!m.value.is_string()) return invalid_type(m.value, "a string");
    out[m.key] = m.value.text;  // a repeated id keeps the last value
  }
  return std::nullopt;
}

// The table is built on the first call and then shared, so the returned reference stays valid. The
// array form is ["keys", dir, owner, {id: key}].
const Variant<Op::Keys>& keys_variant() {
  static const Variant<Op::Keys> v{
      "Op::Keys",
      {{"dir", Presence::Required, [](const JsonNode& n, Op::Keys& o) { return text_into(n, o.dir, "dir"); }},
       {"owner", Presence::Optional, [](const JsonNode& n, Op::Keys& o) { return owner_into(n, o.owner); }},
       {"keys", Presence::Required, [](const JsonNode& n, Op::Keys& o) { return map_into(n, o.keys); }}}};
  return v;
}

// The array form takes four fields after the tag, and the last may be missing:
// ["place","/a","/b",null] leaves `movable` false. The hash can be given only in the object form.
const Variant<Op::Place>& place_variant() {
  static const Variant<Op::Place> v{
      "Op::Place",
      {{"src", Presence::Required, [](const JsonNode& n, Op::Place& o) { return text_into(n, o.src, "src"); }},
       {"dest", Presence::Required, [](const JsonNode& n, Op::Place& o) { return text_into(n, o.dest, "dest"); }},
       {"owner", Presence::Optional, [](const JsonNode& n, Op::Place& o) { return owner_into(n, o.owner); }},
       {"movable", Presence::Default, [](const JsonNode& n, Op::Place& o) -> std::optional<std::string> {
          // Null is refused here, although it is accepted for the owner and the hash.
          if (!n.is_boolean()) return invalid_type(n, "a boolean");
          o.movable = n.boolean;
          return std::nullopt;
        }},
       {"sha256", Presence::Named, [](const JsonNode& n, Op::Place& o) -> std::optional<std::string> {
          // Null and a field left off both end as no hash.
          if (n.is_null()) {
            o.sha256.reset();
            return std::nullopt;
          }
          if (!n.is_string()) return invalid_type(n, "a string");
          o.sha256 = n.text;
          return std::nullopt;
        }}}};
  return v;
}

// A missing "debs" is a fault, but an empty list is read as an operation without packages.
const Variant<Op::Apt>& apt_variant() {
  static const Variant<Op::Apt> v{
      "Op::Apt", {{"debs", Presence::Required, [](const JsonNode& n, Op::Apt& o) { return list_into(n, o.debs, "debs"); }}}};
  return v;
}

const Variant<Op::Run>& run_variant() {
  static const Variant<Op::Run> v{
      "Op::Run", {{"argv", Presence::Required, [](const JsonNode& n, Op::Run& o) { return list_into(n, o.argv, "argv"); }}}};
  return v;
}

// Gives "1 element" but "3 elements".
std::string elements(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

// Checks the tree against the task's structure and stops at the first fault. The tree supplies the
// values; the raw text is needed only to find where a member's name ends.
class Reader {
 public:
  // Only a view is kept, so the text must outlive the reader, and it must be the text the tree was
  // parsed from, because offsets index into it.
  explicit Reader(std::string_view in) : in_(in) {}

  Read<Task> task(const JsonNode& root) {
    if (root.is_object()) {
      std::optional<std::vector<Op>> ops;
      for (const auto& m : root.members) {
        // Members with other names are skipped without a fault.
        if (m.key != "ops") continue;
        // The second "ops" is refused before its value is looked at, so a fault inside that value
        // is not the one reported.
        if (ops) return fault("duplicate field `ops`", key_end(m));
        auto list = op_list(m.value);
        if (!list) return std::unexpected(list.error());
        ops = std::move(*list);
      }
      if (!ops) return fault("missing field `ops`", root.end);
      return Task{std::move(*ops)};
    }
    if (root.is_array()) {
      if (root.items.empty()) return fault("invalid length 0, expected struct Task with 1 element", root.end);
      auto list = op_list(root.items[0]);
      if (!list) return std::unexpected(list.error());
      // Checked after the list has been read, so a fault within the operations is reported before
      // an extra item.
      if (root.items.size() > 1) return fault("trailing characters", root.items[1].begin);
      return Task{std::move(*list)};
    }
    return fault(invalid_type(root, "struct Task"), noticed_at(root));
  }

 private:
  Read<std::vector<Op>> op_list(const JsonNode& n) {
    if (!n.is_array()) return fault(invalid_type(n, "a sequence"), noticed_at(n));
    std::vector<Op> ops;
    for (const auto& item : n.items) {
      auto op = one_op(item);
      if (!op) return std::unexpected(op.error());
      ops.push_back(std::move(*op));
    }
    return ops;
  }

  // The tag's index among the variants.
  Read<std::size_t> tag(const JsonNode& n) {
    if (!n.is_string()) return fault(invalid_type(n, "variant identifier"), noticed_at(n));
    // The position is the result: "apt" gives 2, which dispatch uses to choose a table. The match
    // is exact, including case.
    static constexpr std::array<std::string_view, 4> tags{"keys", "place", "apt", "run"};
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (n.text == tags[i]) return i;
    return fault(fmt::format("unknown variant `{}`, expected one of `keys`, `place`, `apt`, `run`", n.text), n.end);
  }

  Read<Op> one_op(const JsonNode& n) {
    if (n.is_object()) {
      std::optional<std::size_t> which;
      // The tag may come after the fields, so they are only collected until the table is known.
      // The pointers lead into the tree, which stays alive and unchanged during the call.
      std::vector<const JsonMember*> fields;
      for (const auto& m : n.members) {
        if (m.key != "op") {
          fields.push_back(&m);
          continue;
        }
        if (which) return fault("duplicate field `op`", key_end(m));
        auto t = tag(m.value);
        if (!t) return std::unexpected(t.error());
        which = *t;
      }
      if (!which) return fault("missing field `op`", n.end);
      // `fields` and `n` are captured by reference, which holds because dispatch calls the
      // function before it returns.
      return dispatch(*which, [&](const auto& variant) { return from_object(variant, fields, n.end); });
    }
    if (n.is_array()) {
      if (n.items.empty()) return fault("missing field `op`", n.end);
      auto t = tag(n.items[0]);
      if (!t) return std::unexpected(t.error());
      std::vector<const JsonNode*> fields;
      // Starting after the tag makes item 0 line up with field 0 of the table.
      for (std::size_t i = 1; i < n.items.size(); ++i) fields.push_back(&n.items[i]);
      return dispatch(*t, [&](const auto& variant) { return from_array(variant, fields, n.end); });
    }
    return fault(invalid_type(n, "internally tagged enum Op"), noticed_at(n));
  }

  // Calls `read` with the table for the index. Each table has its own type, so `read` must be
  // generic, and `wrap` brings the differing results to one type through Op's constructors.
  template <class F>
  static Read<Op> dispatch(std::size_t which, F&& read) {
    auto wrap = [](auto r) -> Read<Op> {
      if (!r) return std::unexpected(r.error());
      return Op(std::move(*r));
    };
    switch (which) {
      case 0: return wrap(read(keys_variant()));
      case 1: return wrap(read(place_variant()));
      case 2: return wrap(read(apt_variant()));
      // The default case stands for index 3, the highest that `tag` returns.
      default: return wrap(read(run_variant()));
    }
  }

  // Errors in an operation's fields are found once the whole operation has been read.
  template <class V>
  static Read<V> from_object(const Variant<V>& variant, const std::vector<const JsonMember*>& members, JsonPos end) {
    // Starting from default values is what gives fields left off their meaning: no owner, not
    // movable, no hash.
    V out{};
    // Runs parallel to the table's fields, to tell a repeated field from a first one and to find
    // those that never came.
    std::vector<bool> seen(variant.fields.size(), false);
    for (const JsonMember* m : members) {
      for (std::size_t i = 0; i < variant.fields.size(); ++i) {
        const auto& f = variant.fields[i];
        if (f.name != m->key) continue;
        // Tested before reading, so a second value never replaces the first. A name that matches
        // no field passes through the loop unnoticed.
        if (seen[i]) return fault(fmt::format("duplicate field `{}`", f.name), end);
        if (auto bad = f.read(m->value, out)) return fault(std::move(*bad), end);
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < variant.fields.size(); ++i)
      if (!seen[i] && variant.fields[i].presence == Presence::Required)
        return fault(fmt::format("missing field `{}`", variant.fields[i].name), end);
    return out;
  }

  // Matches items to fields by position alone. An optional owner must therefore still be present,
  // as null if need be, or later items would shift.
  template <class V>
  static Read<V> from_array(const Variant<V>& variant, const std::vector<const JsonNode*>& items, JsonPos end) {
    V out{};
    // Counts the fields the array form can hold: 4 of the 5 for a Place, as "sha256" is Named.
    std::size_t count = 0;
    while (count < variant.fields.size() && variant.fields[count].presence != Presence::Named) ++count;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& f = variant.fields[i];
      if (i >= items.size()) {
        // Leaving the loop here is enough because no required field follows a Default one.
        if (f.presence == Presence::Default) break;
        // ["place","/a"] fails at index 1 with "invalid length 1, expected struct variant
        // Op::Place with 4 elements".
        return fault(fmt::format("invalid length {}, expected struct variant {} with {}", i, variant.name, elements(count)),
                     end);
      }
      if (auto bad = f.read(*items[i], out)) return fault(std::move(*bad), end);
    }
    // ["run",["ls"],1] holds two items for one field and gives "invalid length 2, expected 1
    // element in sequence". A fault in a field's own value comes first.
    if (items.size() > count)
      return fault(fmt::format("invalid length {}, expected {} in sequence", items.size(), elements(count)), end);
    return out;
  }

  // Just past a member's name: where a repeated name is noticed.
  JsonPos key_end(const JsonMember& m) const {
    // Scans the raw text because the decoded name can be shorter than its escaped form. A
    // backslash takes the next character with it, so \" does not end the name. With "ops" opening
    // at offset 1, the scan starts at 2 and stops at the closing quote, offset 5, which adds 4 to
    // the column.
    std::size_t i = m.pos.offset + 1;
    while (i < in_.size() && in_[i] != '"') i += in_[i] == '\\' ? 2 : 1;
    // A name never holds a raw line break, so the line stays the same.
    return JsonPos{i, m.pos.line, m.pos.column + (i - m.pos.offset)};
  }

  std::string_view in_;
};

// The JSON library's syntax faults in the reader's own words.
std::string syntax_text(const JsonParseError& e, std::string_view in) {
  // The kind decides first; after that the library's message is searched for known phrases, so
  // these tests depend on its wording.
  if (e.kind == JsonParseError::Kind::TooDeep) return "recursion limit exceeded";
  if (e.kind == JsonParseError::Kind::ByteOrderMark) return "expected value";
  const std::string& d = e.detail;
  auto has = [&](std::string_view part) { return d.find(part) != std::string::npos; };
  if (has("; expected end of input")) return "trailing characters";
  if (e.at_end || has("unexpected end of input")) {
    // A string cut off by the end of input may stand inside an object or array, so this test comes
    // before those two.
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("while parsing object")) return "EOF while parsing an object";
    if (has("while parsing array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  if (e.pos.offset < in.size() && (in[e.pos.offset] == ']' || in[e.pos.offset] == '}')) {
    // Steps back over white space to see what stands before the bracket. In "[1, ]" the fault is
    // at offset 4; the walk stops at 3, and the comma at 2 makes it a trailing comma.
    std::size_t i = e.pos.offset;
    while (i > 0 && std::string_view(" \t\r\n").find(in[i - 1]) != std::string_view::npos) --i;
    if (i > 0 && in[i - 1] == ',') return "trailing comma";
  }
  // This phrase and the next both contain "while parsing object", so they must be tested before
  // that shorter one.
  if (has("while parsing object key")) return "key must be a string";
  if (has("while parsing object separator")) return "expected `:`";
  if (has("while parsing object")) return "expected `,` or `}`";
  if (has("while parsing array")) return "expected `,` or `]`";
  if (has("while parsing value")) return "expected value";
  // A message with none of the known phrases is passed on in the library's own words.
  return d;
}

}  // namespace

Result<Task> read_task(std::string_view text) {
  // The whole text is parsed before its structure is checked, so a syntax fault near the end is
  // reported ahead of an unknown tag near the start.
  auto tree = parse_json_tree(text, JsonParseOptions{max_depth});
  if (!tree) return fail(fmt::format("{} at {}", syntax_text(tree.error(), text), describe_pos(tree.error().pos)));
  auto task = Reader(text).task(*tree);
  if (!task) return fail(fmt::format("{} at {}", task.error().what, describe_pos(task.error().pos)));
  return std::move(*task);
}

}  // namespace dh
