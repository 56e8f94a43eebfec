/*
 * Turns members of a call's JSON arguments into C++ values, with an error text in place of an
 * exception when one is absent or of the wrong kind. Each reader looks its key up through find,
 * checks the kind and then copies the value out, so results do not depend on the JSON afterwards.
 * The arguments object itself is held by reference and has to outlive the reader.
 */
#include "shell/command_args.hpp"

#include <fmt/format.h>

namespace dh::shell {

using nlohmann::json;

std::string_view json_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    // The parser's three number types read as one kind, since the page makes no such distinction.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    default: return "binary data";
  }
}

// A null pointer means the key is absent; a member holding JSON null gives a valid pointer, which
// is why text reports it as invalid and not as missing.
const json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::unexpected<std::string> CommandArgs::missing(std::string_view key) const {
  return fail(fmt::format("command {}: missing argument `{}`", command_, key));
}

std::unexpected<std::string> CommandArgs::invalid(std::string_view key, std::string_view message) const {
  return fail(fmt::format("command {}: invalid argument `{}`: {}", command_, key, message));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  const json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, fmt::format("expected a string, found {}", json_kind(*v)));
  return v->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const json* v = find(key);
  // Absent and null both give an empty optional, while an empty string remains a present value.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return invalid(key, fmt::format("expected a string or null, found {}", json_kind(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  const json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_array()) return invalid(key, fmt::format("expected a list of strings, found {}", json_kind(*v)));
  std::vector<std::string> out;
  out.reserve(v->size());
  // One bad item fails the whole list. Items count from zero: ["a", 5] is refused with "item 1 is
  // a number".
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json& item = (*v)[i];
    if (!item.is_string())
      return invalid(key, fmt::format("expected a list of strings, item {} is {}", i, json_kind(item)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  const json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return invalid(key, fmt::format("expected a boolean, found {}", json_kind(*v)));
  return v->get<bool>();
}

Result<std::map<std::string, std::string>> CommandArgs::text_map(std::string_view key) const {
  const json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_object())
    return invalid(key, fmt::format("expected an object of strings, found {}", json_kind(*v)));
  // An empty object is accepted and gives an empty map.
  std::map<std::string, std::string> out;
  for (const auto& [name, item] : v->items()) {
    // The member's name stays out of the text too: a key pasted into the wrong field lands there.
    if (!item.is_string())
      return invalid(key, fmt::format("expected an object of strings, a member is {}", json_kind(item)));
    out.emplace(name, item.get<std::string>());
  }
  return out;
}

}  // namespace dh::shell
