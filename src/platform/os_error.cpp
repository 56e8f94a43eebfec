/*
 * Builds an Error from a system error number, taking both its text and its kind from that one
 * number.
 */
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace dh::platform {

ErrorKind os_error_kind(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::denied;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::no_space;
    default:
      return ErrorKind::other;
  }
}

Error os_error_text(int code) {
  // The system's own wording for its refusal to start an elevated program.
  std::string message = code == error_elevation_required ? std::string("The requested operation requires elevation.")
                                                         : std::system_category().message(code);
  // The elevation code 740 matches no case in os_error_kind, so its kind is other, not denied,
  // though it reports a refusal.
  return Error(fmt::format("{} (os error {})", message, code), os_error_kind(code));
}

}  // namespace dh::platform
