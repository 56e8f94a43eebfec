#pragma once
// Reading a command's page arguments from its arguments object, by key. The texts name the
// command, the key and what was wrong, never the value: arguments carry API keys.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace dh::shell {

class CommandArgs {
 public:
  // `args` is the call's arguments object; anything else counts as an object without members.
  CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // Errors: "command {}: missing argument `{}`" for a missing key, and
  // "command {}: invalid argument `{}`: {}" with the reader's message for a value of the wrong kind
  // (null included).
  Result<std::string> text(std::string_view key) const;
  // Absent for a missing key or null.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // An object whose members are all strings, ordered by member name.
  Result<std::map<std::string, std::string>> text_map(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::unexpected<std::string> missing(std::string_view key) const;
  std::unexpected<std::string> invalid(std::string_view key, std::string_view message) const;

  std::string command_;
  const nlohmann::json& args_;
};

// "null", "a boolean", "a number", "a string", "a list", "an object": the kind of a JSON value in
// the reader's messages.
std::string_view json_kind(const nlohmann::json& value);

}  // namespace dh::shell
