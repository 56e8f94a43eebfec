#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace dh::platform {

std::string os_error_text(int code) {
  // The system's own wording for its refusal to start an elevated program.
  std::string message = code == error_elevation_required ? std::string("The requested operation requires elevation.")
                                                         : std::system_category().message(code);
  return fmt::format("{} (os error {})", message, code);
}

}  // namespace dh::platform
