#pragma once
// A JSON document as written: a tree that keeps every member of an object in document order
// (repeated keys included), the literal of every number with its kind, and the position of
// every value. Strict readers (the manifest's records, the overlay index, task files) walk it;
// nlohmann's own DOM would silently drop repeated keys, skip a byte-order mark and read "-0"
// as the integer 0.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dh {

// A place in the document: byte offset from the start, line and column counted from 1
// (the column counts bytes on the line).
struct JsonPos {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 1;
};

// "line L column C"
std::string describe_pos(const JsonPos& pos);

struct JsonMember;

struct JsonNode {
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
  // How the number's literal fits: a negative integer within 64 bits, a non-negative one
  // within 64 bits, or anything else (fraction, exponent, or an integer beyond 64 bits).
  enum class NumberKind : std::uint8_t { Integer, Unsigned, Real };

  Kind kind = Kind::Null;
  JsonPos begin;  // first byte of the value
  JsonPos end;    // last byte of the value (the closing brace of an object)

  bool boolean = false;
  NumberKind number_kind = NumberKind::Unsigned;
  std::int64_t integer = 0;    // NumberKind::Integer
  std::uint64_t unsigned_ = 0; // NumberKind::Unsigned
  double real = 0;             // NumberKind::Real, as the JSON library read it (may be infinite)
  // String: the decoded text. Number: the literal exactly as written.
  std::string text;

  std::vector<JsonNode> items;      // Array
  std::vector<JsonMember> members;  // Object, document order, repeated keys kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_boolean() const { return kind == Kind::Boolean; }

  // Number literal written with a fraction or an exponent ("1.0", "1e3").
  bool written_as_real() const;
  // A non-negative integer literal (no sign, no fraction, no exponent) within 64 bits. "-0" is not.
  std::optional<std::uint64_t> as_uint64() const;
  // An integer literal (no fraction, no exponent) within the signed 64-bit range ("-0" is 0).
  std::optional<std::int64_t> as_int64() const;
  // Any number as a finite 64-bit real; none when it is too large for one.
  std::optional<double> as_double() const;

  // The first member with this key, or nullptr.
  const JsonMember* find(std::string_view key) const;
  // A short description for messages: null, true, the number's literal, the string quoted
  // (shortened when long), "an array", "an object".
  std::string describe() const;
};

struct JsonMember {
  std::string key;
  JsonPos pos;  // the key's opening quote
  JsonNode value;
};

struct JsonParseOptions {
  // Deepest nesting of arrays and objects that is read; one level more is a fault. Without a
  // limit, deep input from the network could exhaust the stack of the readers that walk it.
  std::size_t max_depth = 128;
};

struct JsonParseError {
  enum class Kind : std::uint8_t { ByteOrderMark, Syntax, TooDeep };
  Kind kind = Kind::Syntax;
  JsonPos pos;          // where the reader gave up
  bool at_end = false;  // the input ended before the document did
  std::string detail;   // what went wrong, without the position
  std::string last_token;  // Syntax: the characters of the token the lexer stopped on

  // detail + " at line L column C"
  std::string message() const;
};

// Reads exactly one JSON value (RFC 8259, UTF-8) with optional whitespace around it. A leading
// byte-order mark is a fault, not skipped.
std::expected<JsonNode, JsonParseError> parse_json_tree(std::string_view bytes, const JsonParseOptions& options = {});

// The node as a generic JSON value: objects ordered by key, a repeated key keeps its last value,
// numbers keep their kind (integer or real).
nlohmann::json to_json(const JsonNode& node);

}  // namespace dh
