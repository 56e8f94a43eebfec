#pragma once
// Operating-system errors in error texts read "{message} (os error {code})" everywhere; the kind
// beside the text (denied, no_space, other) is set here, where the number is still known.
#include <string>

#include "platform/result.hpp"

namespace dh::platform {

// The stand-in for the refusal to start a program that demands administrator rights.
inline constexpr int error_elevation_required = 740;

// What the program tells apart of a system error number: a refused access (EACCES, EPERM, a
// read-only volume) is denied, a full volume or quota no_space, anything else other.
ErrorKind os_error_kind(int code);

// "{message} (os error {code})" for a system error number (errno here), of its kind.
Error os_error_text(int code);

// An operating-system error for callers that tell errors apart by number (ENOENT, EEXIST ...):
// the number and its text "{message} (os error {number})".
struct OsError {
  int code = 0;
  Error text;
};

inline OsError os_error(int code) { return OsError{code, os_error_text(code)}; }

}  // namespace dh::platform
