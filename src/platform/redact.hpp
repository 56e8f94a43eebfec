#pragma once
// Addresses as every text shows them: a password in an address's user part is never written
// out, whatever the text is for (an error, a log line, a notice).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dh::platform {

// The text with the password of every address in it ("scheme://user:password@host...") replaced
// by "***" ("scheme://user:***@host..."); the user name, the host and everything else stay as
// they are.
std::string hide_passwords(std::string_view text);
// The same in place for every string value in a JSON value (objects' keys are names, left as
// they are).
void hide_passwords_in(nlohmann::json& value);

}  // namespace dh::platform
