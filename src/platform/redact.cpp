#include "platform/redact.hpp"

namespace dh::platform {

std::string hide_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at)) {
    const std::size_t start = at + 3;
    // The authority ends where the path, query or fragment begins, or where the address itself
    // ends inside a longer text (a blank or a quote).
    std::size_t end = start;
    while (end < text.size() && std::string_view("/?#\\ \t\r\n\"'<>`").find(text[end]) == std::string_view::npos) ++end;
    const std::string_view authority = text.substr(start, end - start);
    // The last "@" ends the user part: a password may hold an "@" of its own.
    const std::size_t sign = authority.rfind('@');
    const std::size_t colon = sign == std::string_view::npos ? std::string_view::npos : authority.find(':');
    if (colon != std::string_view::npos && colon < sign) {
      out.append(text.substr(copied, start + colon + 1 - copied));
      out.append("***");
      copied = start + sign;
    }
    at = end;
  }
  out.append(text.substr(copied));
  return out;
}

void hide_passwords_in(nlohmann::json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (text.find("://") != std::string::npos) text = hide_passwords(text);
  } else if (value.is_structured()) {
    for (auto& item : value) hide_passwords_in(item);
  }
}

}  // namespace dh::platform
