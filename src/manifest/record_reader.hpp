#pragma once
// The strict record reader: one table per record (each key's name, its position in the array
// form, its presence rule and, through the member's type, its kind) and one reader that applies
// the rules to every record:
//   - a record is a JSON object, or an array of the values in declaration order whose elements
//     may be left off at the end only (never a required one) and never exceed the key count;
//   - names are exact; an unknown key is skipped; a key given twice is a fault, known or not;
//   - Required: missing is a fault. Default: missing keeps the member's initial value. Optional
//     (std::optional member): missing or null is absent. Free (nlohmann::json member): any value,
//     null included. For every other kind null is a value of the wrong kind, hence a fault;
//   - kinds: strings, booleans, lists (JSON arrays only), nested records, unsigned 32/64-bit
//     and signed 32-bit integers (integer literals in range: no fraction, no exponent, "-0" is
//     not unsigned), 64-bit reals (any finite number), string maps, free values.
// The echo writes every key of a record, absent ones as null, through the same table.
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_tree.hpp"

namespace dh::record {

// The first fault found: the value's place in the document, the key path leading to it
// ("components[2].artifacts[0].size") and what is wrong.
struct Fault {
  std::string path;
  std::string what;
  JsonPos pos;

  // "{path}: {what} at line L column C" (the path left out at the top level).
  std::string text() const;
  // Prefixes the path with a key name or an element index.
  Fault&& under(std::string_view key) &&;
  Fault&& under_index(std::size_t index) &&;
};

using Check = std::optional<Fault>;  // nullopt: the value was read

enum class Presence { Required, Default, Optional, Free };

template <class R>
struct Key {
  std::string_view name;
  Presence presence;
  std::function<Check(const JsonNode&, R&)> read;
  std::function<nlohmann::json(const R&)> echo;
};

template <class R>
struct Table {
  std::string_view record;  // the record's name in messages
  std::vector<Key<R>> keys;  // declaration order = array-form order
};

// How one kind of value is read and echoed; specialised below for every kind the records use.
template <class T>
struct Value;

// A record type registers its table with a function found by argument-dependent lookup:
//   const dh::record::Table<R>& record_table(const R*);
template <class R>
concept Record = requires(const R* r) {
  { record_table(r) } -> std::same_as<const Table<R>&>;
};

Fault wrong_kind(const JsonNode& n, std::string_view expected);
// Message texts, shared so every record words its faults alike.
std::string fmt_duplicate(std::string_view key, std::string_view record);
std::string fmt_missing(std::string_view key, std::string_view record);
std::string fmt_too_long(std::string_view record, std::size_t given, std::size_t keys);
std::string fmt_left_off(std::string_view key, std::size_t position, std::string_view record, std::size_t given);

// ---- key builders --------------------------------------------------------------------------

template <class R, class T>
Key<R> member_key(std::string_view name, Presence presence, T R::*m) {
  return Key<R>{name, presence, [m](const JsonNode& n, R& r) { return Value<T>::read(n, r.*m); },
                [m](const R& r) { return Value<T>::echo(r.*m); }};
}

template <class R, class T>
Key<R> required(std::string_view name, T R::*m) {
  return member_key(name, Presence::Required, m);
}

// Missing: the member keeps the value it was initialised with.
template <class R, class T>
Key<R> defaulted(std::string_view name, T R::*m) {
  return member_key(name, Presence::Default, m);
}

// Missing or null: absent.
template <class R, class T>
Key<R> optional(std::string_view name, std::optional<T> R::*m) {
  return Key<R>{name, Presence::Optional,
                [m](const JsonNode& n, R& r) -> Check {
                  T v{};
                  if (auto f = Value<T>::read(n, v)) return f;
                  r.*m = std::move(v);
                  return std::nullopt;
                },
                [m](const R& r) -> nlohmann::json {
                  if (!(r.*m)) return nullptr;
                  return Value<T>::echo(*(r.*m));
                }};
}

// Any JSON value, null included; missing is null.
template <class R>
Key<R> free_value(std::string_view name, nlohmann::json R::*m) {
  return member_key(name, Presence::Free, m);
}

// ---- the one record reader -------------------------------------------------------------------

template <Record R>
Check read_record(const JsonNode& n, R& out) {
  const Table<R>& table = record_table(static_cast<const R*>(nullptr));
  auto read_key = [&](const Key<R>& key, const JsonNode& v) -> Check {
    if (v.is_null() && key.presence == Presence::Optional) return std::nullopt;
    if (auto f = key.read(v, out)) return std::move(*f).under(key.name);
    return std::nullopt;
  };
  if (n.is_object()) {
    std::vector<bool> seen(table.keys.size(), false);
    std::unordered_set<std::string_view> names;
    for (const JsonMember& m : n.members) {
      if (!names.insert(m.key).second) return Fault{"", fmt_duplicate(m.key, table.record), m.pos};
      for (std::size_t k = 0; k < table.keys.size(); ++k) {
        if (table.keys[k].name != m.key) continue;
        seen[k] = true;
        if (auto f = read_key(table.keys[k], m.value)) return f;
      }
    }
    for (std::size_t k = 0; k < table.keys.size(); ++k)
      if (!seen[k] && table.keys[k].presence == Presence::Required)
        return Fault{"", fmt_missing(table.keys[k].name, table.record), n.end};
    return std::nullopt;
  }
  if (n.is_array()) {
    if (n.items.size() > table.keys.size())
      return Fault{"", fmt_too_long(table.record, n.items.size(), table.keys.size()), n.begin};
    for (std::size_t k = 0; k < table.keys.size(); ++k) {
      if (k < n.items.size()) {
        if (auto f = read_key(table.keys[k], n.items[k])) return f;
      } else if (table.keys[k].presence == Presence::Required) {
        return Fault{"", fmt_left_off(table.keys[k].name, k + 1, table.record, n.items.size()), n.end};
      }
    }
    return std::nullopt;
  }
  return wrong_kind(n, std::string(table.record) + " (an object or its array form)");
}

template <Record R>
nlohmann::json echo_record(const R& r) {
  const Table<R>& table = record_table(static_cast<const R*>(nullptr));
  auto out = nlohmann::json::object();
  for (const auto& key : table.keys) out[std::string(key.name)] = key.echo(r);
  return out;
}

// ---- value kinds -----------------------------------------------------------------------------

template <>
struct Value<std::string> {
  static Check read(const JsonNode& n, std::string& out);
  static nlohmann::json echo(const std::string& v) { return v; }
};
template <>
struct Value<bool> {
  static Check read(const JsonNode& n, bool& out);
  static nlohmann::json echo(bool v) { return v; }
};
template <>
struct Value<std::uint32_t> {
  static Check read(const JsonNode& n, std::uint32_t& out);
  static nlohmann::json echo(std::uint32_t v) { return v; }
};
template <>
struct Value<std::uint64_t> {
  static Check read(const JsonNode& n, std::uint64_t& out);
  static nlohmann::json echo(std::uint64_t v) { return v; }
};
template <>
struct Value<std::int32_t> {
  static Check read(const JsonNode& n, std::int32_t& out);
  static nlohmann::json echo(std::int32_t v) { return v; }
};
template <>
struct Value<double> {
  static Check read(const JsonNode& n, double& out);
  static nlohmann::json echo(double v) { return v; }  // a real in the output: 8 comes out as 8.0
};
// A free value: anything, stored as a generic JSON value (a repeated key keeps its last value).
template <>
struct Value<nlohmann::json> {
  static Check read(const JsonNode& n, nlohmann::json& out) {
    out = to_json(n);
    return std::nullopt;
  }
  static nlohmann::json echo(const nlohmann::json& v) { return v; }
};
// A map of names to texts: an object whose values are strings; a repeated name keeps its last value.
template <>
struct Value<std::map<std::string, std::string>> {
  static Check read(const JsonNode& n, std::map<std::string, std::string>& out);
  static nlohmann::json echo(const std::map<std::string, std::string>& v) { return v; }
};

template <class T>
struct Value<std::vector<T>> {
  static Check read(const JsonNode& n, std::vector<T>& out) {
    if (!n.is_array()) return wrong_kind(n, "a list");
    out.clear();
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      T v{};
      if (auto f = Value<T>::read(n.items[i], v)) return std::move(*f).under_index(i);
      out.push_back(std::move(v));
    }
    return std::nullopt;
  }
  static nlohmann::json echo(const std::vector<T>& v) {
    auto out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(Value<T>::echo(e));
    return out;
  }
};

template <class T>
struct Value<std::optional<T>> {  // an optional inside a list or a nested record: null is absent
  static Check read(const JsonNode& n, std::optional<T>& out) {
    if (n.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T v{};
    if (auto f = Value<T>::read(n, v)) return f;
    out = std::move(v);
    return std::nullopt;
  }
  static nlohmann::json echo(const std::optional<T>& v) { return v ? Value<T>::echo(*v) : nlohmann::json(nullptr); }
};

template <Record R>
struct Value<R> {
  static Check read(const JsonNode& n, R& out) { return read_record(n, out); }
  static nlohmann::json echo(const R& r) { return echo_record(r); }
};

// ---- entry points ----------------------------------------------------------------------------

// Reads a value of any supported kind from a tree node (a record, a list of records ...).
template <class T>
std::expected<T, Fault> read_as(const JsonNode& n) {
  T out{};
  if (auto f = Value<T>::read(n, out)) return std::unexpected(std::move(*f));
  return out;
}

// Parses a document and reads it as T; the failure text names the first fault with its line and column.
template <class T>
std::expected<T, std::string> read_document(std::string_view bytes, const JsonParseOptions& options = {}) {
  auto tree = parse_json_tree(bytes, options);
  if (!tree) return std::unexpected(tree.error().message());
  auto value = read_as<T>(*tree);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

template <class T>
nlohmann::json echo(const T& v) {
  return Value<T>::echo(v);
}

}  // namespace dh::record
