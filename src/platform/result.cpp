#include "platform/result.hpp"

#include <ostream>

namespace dh {

void PrintTo(const Error& error, std::ostream* out) { *out << '"' << error.text() << '"'; }

}  // namespace dh
