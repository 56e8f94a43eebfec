#include "platform/json_tree.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace dh {

std::string describe_pos(const JsonPos& pos) { return fmt::format("line {} column {}", pos.line, pos.column); }

std::string JsonParseError::message() const { return fmt::format("{} at {}", detail, describe_pos(pos)); }

bool JsonNode::written_as_real() const {
  return kind == Kind::Number && text.find_first_of(".eE") != std::string::npos;
}

std::optional<std::uint64_t> JsonNode::as_uint64() const {
  if (kind != Kind::Number || written_as_real() || text.empty() || text[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> JsonNode::as_int64() const {
  if (kind != Kind::Number || written_as_real()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> JsonNode::as_double() const {
  if (kind != Kind::Number) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is a fault; too small keeps what the JSON library
    // made of it (zero or the nearest subnormal).
    double lib = number_kind == NumberKind::Real ? real
                 : number_kind == NumberKind::Integer ? static_cast<double>(integer)
                                                      : static_cast<double>(unsigned_);
    if (!std::isfinite(lib)) return std::nullopt;
    return lib;
  }
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

const JsonMember* JsonNode::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

std::string JsonNode::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return boolean ? "true" : "false";
    case Kind::Number: return "the number " + text;
    case Kind::String: {
      constexpr std::size_t limit = 40;
      std::string shown = text.size() > limit ? text.substr(0, limit) + "…" : text;
      return fmt::format("the string {}", nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

namespace {

using njson = nlohmann::json;

// Line and column of a byte position, counted from the start.
JsonPos position_at(std::string_view in, std::size_t index) {
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < index && i < in.size(); ++i)
    if (in[i] == '\n') {
      ++line;
      start = i + 1;
    }
  return JsonPos{index, line, index - start + 1};
}

// Builds the tree from nlohmann's SAX events. The events carry no positions, but every token
// they report has been checked by the lexer, so its extent can be found again in the input:
// it starts at the first byte after the previous token that is neither whitespace nor one of
// the separators ',' and ':'.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view in, std::size_t max_depth) : in_(in), max_depth_(max_depth) {}

  bool null() { return scalar(JsonNode::Kind::Null, 4); }
  bool boolean(bool v) {
    JsonNode n;
    begin_token(n);
    n.kind = JsonNode::Kind::Boolean;
    n.boolean = v;
    finish_token(n, v ? 4 : 5);
    return attach(std::move(n));
  }
  bool number_integer(njson::number_integer_t v) {
    JsonNode n = number_node();
    n.number_kind = JsonNode::NumberKind::Integer;
    n.integer = v;
    return attach(std::move(n));
  }
  bool number_unsigned(njson::number_unsigned_t v) {
    JsonNode n = number_node();
    n.number_kind = JsonNode::NumberKind::Unsigned;
    n.unsigned_ = v;
    return attach(std::move(n));
  }
  bool number_float(njson::number_float_t v, const njson::string_t&) {
    JsonNode n = number_node();
    n.number_kind = JsonNode::NumberKind::Real;
    n.real = v;
    return attach(std::move(n));
  }
  bool string(njson::string_t& s) {
    JsonNode n;
    begin_token(n);
    n.kind = JsonNode::Kind::String;
    finish_token(n, string_length(n.begin.offset));
    n.text = std::move(s);
    return attach(std::move(n));
  }
  bool binary(njson::binary_t&) { return false; }  // never produced by the JSON text format

  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool key(njson::string_t& k) {
    JsonNode probe;
    begin_token(probe);
    finish_token(probe, string_length(probe.begin.offset));
    Frame& f = stack_.back();
    f.key = std::move(k);
    f.key_pos = probe.begin;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // `position` counts the bytes the lexer read, the end of input counting as one more.
    std::size_t index = position == 0 ? 0 : position - 1;
    if (index > in_.size()) index = in_.size();
    error_ = JsonParseError{JsonParseError::Kind::Syntax, pos_of(index), index >= in_.size(), clean(ex.what()), last_token};
    return false;
  }

  std::optional<JsonParseError> error_;
  std::optional<JsonNode> root_;

 private:
  struct Frame {
    JsonNode node;
    std::string key;
    JsonPos key_pos;
  };

  static bool is_gap(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':'; }

  // Skips to the next token and records where it starts.
  void begin_token(JsonNode& n) {
    while (cursor_ < in_.size() && is_gap(in_[cursor_])) {
      if (in_[cursor_] == '\n') {
        ++line_;
        line_start_ = cursor_ + 1;
      }
      ++cursor_;
    }
    n.begin = here(cursor_);
  }
  void finish_token(JsonNode& n, std::size_t length) {
    cursor_ = n.begin.offset + (length == 0 ? 1 : length);
    n.end = here(cursor_ - 1);
  }
  JsonPos here(std::size_t index) const { return JsonPos{index, line_, index - line_start_ + 1}; }

  // Any byte position, counted from the start (used for errors, which may lie past the cursor).
  JsonPos pos_of(std::size_t index) const { return position_at(in_, index); }

  std::size_t string_length(std::size_t at) const {
    std::size_t i = at + 1;
    while (i < in_.size() && in_[i] != '"') i += in_[i] == '\\' ? 2 : 1;
    return i + 1 - at;
  }

  JsonNode number_node() {
    JsonNode n;
    begin_token(n);
    n.kind = JsonNode::Kind::Number;
    std::size_t i = n.begin.offset;
    while (i < in_.size() && std::string_view("0123456789+-.eE").find(in_[i]) != std::string_view::npos) ++i;
    n.text.assign(in_.substr(n.begin.offset, i - n.begin.offset));
    finish_token(n, i - n.begin.offset);
    return n;
  }

  bool scalar(JsonNode::Kind kind, std::size_t length) {
    JsonNode n;
    begin_token(n);
    n.kind = kind;
    finish_token(n, length);
    return attach(std::move(n));
  }

  bool open(JsonNode::Kind kind) {
    Frame f;
    begin_token(f.node);
    f.node.kind = kind;
    finish_token(f.node, 1);
    if (stack_.size() + 1 > max_depth_) {
      error_ = JsonParseError{JsonParseError::Kind::TooDeep, f.node.begin, false,
                              fmt::format("arrays and objects nested deeper than {} levels", max_depth_), {}};
      return false;
    }
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    JsonNode n = std::move(stack_.back().node);
    stack_.pop_back();
    JsonNode closing;
    begin_token(closing);
    finish_token(closing, 1);
    n.end = closing.begin;
    return attach(std::move(n));
  }

  bool attach(JsonNode n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& f = stack_.back();
    if (f.node.kind == JsonNode::Kind::Object)
      f.node.members.push_back(JsonMember{std::move(f.key), f.key_pos, std::move(n)});
    else
      f.node.items.push_back(std::move(n));
    return true;
  }

  // nlohmann's texts read "[json.exception.parse_error.101] parse error at line 1, column 5:
  // syntax error while parsing value - ..."; keep what follows the position.
  static std::string clean(std::string_view what) {
    if (what.starts_with("[json.exception")) {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
      auto colon = what.find(": ");
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return std::string(what);
  }

  std::string_view in_;
  std::size_t max_depth_;
  std::size_t cursor_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

std::expected<JsonNode, JsonParseError> parse_json_tree(std::string_view bytes, const JsonParseOptions& options) {
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonParseError{JsonParseError::Kind::ByteOrderMark, JsonPos{}, false,
                                          "the document starts with a byte-order mark", {}});
  // nlohmann's lexer takes a NUL byte for the end of the input and would accept whatever follows
  // it. A NUL can stand nowhere in JSON text (not even raw inside a string), so the text ends
  // there and a NUL, wherever it is, is a fault.
  const std::size_t nul = bytes.find('\0');
  const std::string_view text = bytes.substr(0, nul);
  auto nul_fault = [&] {
    return JsonParseError{JsonParseError::Kind::Syntax, position_at(bytes, nul), false, "unexpected NUL byte", {}};
  };
  TreeBuilder builder(text, options.max_depth);
  bool ok = false;
  try {
    ok = njson::sax_parse(text.data(), text.data() + text.size(), &builder, njson::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(JsonParseError{JsonParseError::Kind::Syntax, JsonPos{}, false, e.what(), {}});
  }
  if (!ok || !builder.root_) {
    if (builder.error_) {
      if (nul != std::string_view::npos && builder.error_->at_end) return std::unexpected(nul_fault());
      return std::unexpected(std::move(*builder.error_));
    }
    return std::unexpected(JsonParseError{JsonParseError::Kind::Syntax, JsonPos{}, false, "unreadable JSON", {}});
  }
  if (nul != std::string_view::npos) return std::unexpected(nul_fault());
  return std::move(*builder.root_);
}

nlohmann::json to_json(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return nullptr;
    case JsonNode::Kind::Boolean: return node.boolean;
    case JsonNode::Kind::Number:
      switch (node.number_kind) {
        case JsonNode::NumberKind::Integer: return node.integer;
        case JsonNode::NumberKind::Unsigned: return node.unsigned_;
        case JsonNode::NumberKind::Real: return node.as_double().value_or(node.real);
      }
      return nullptr;
    case JsonNode::Kind::String: return node.text;
    case JsonNode::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case JsonNode::Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& m : node.members) out[m.key] = to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace dh
