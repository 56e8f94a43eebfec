#pragma once
// Errors are values: every fallible operation returns its result or a human-readable text.
#include <expected>
#include <string>

namespace dh {

template <class T>
using Result = std::expected<T, std::string>;

// The error side, for `return fail(...)`.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace dh
