#pragma once
// Operating-system errors in error texts read "{message} (os error {code})" everywhere, so that
// callers can recognise a denied access by its marker ("(os error 13)", "ermission denied").
#include <string>

namespace dh::platform {

// The stand-in for the refusal to start a program that demands administrator rights.
inline constexpr int error_elevation_required = 740;

// "{message} (os error {code})" for a system error number (errno here).
std::string os_error_text(int code);

// An operating-system error for callers that tell errors apart by number (ENOENT, EEXIST ...):
// the number and its text "{message} (os error {number})".
struct OsError {
  int code = 0;
  std::string text;
};

inline OsError os_error(int code) { return OsError{code, os_error_text(code)}; }

}  // namespace dh::platform
