#pragma once
// Errors are values: every fallible operation returns its result or an `Error`, the
// human-readable text a user or a peer sees with a kind beside it. What the program does next is
// decided on the kind, set where the error arises, never on the words of the text.
//
// An `Error` is its text: it is a std::string (formatted, concatenated, compared and printed as
// one), made implicitly from any text with the kind `other`. Copying it keeps the kind; a new
// text built around it is `other` unless the kind is passed on (`fail(cause.kind(), text)`).
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <utility>

namespace dh {

enum class ErrorKind : std::uint8_t {
  other,      // nothing the program tells apart
  denied,     // the system refused access: not this user's folder or file, a read-only volume
  cancelled,  // the job, the task or the engine was stopped ("cancelled")
  no_range,   // a server answered a range request with the whole file
  changed,    // the file changed on the server since the bytes on disk were fetched
  server,     // the server answered wrongly: an HTTP error, a body that ends short, a stall
  network,    // no answer came, or the connection broke while the body came
  no_space,   // the volume (or the user's quota on it) is full
  refused,    // refused for good, whatever asking again brings: HTTPS that would lead to plain
              // HTTP, a server that offers only an old TLS version
};

class Error : public std::string {
 public:
  Error() = default;
  Error(std::string text, ErrorKind kind = ErrorKind::other) : std::string(std::move(text)), kind_(kind) {}
  Error(const char* text, ErrorKind kind = ErrorKind::other) : std::string(text), kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  const std::string& text() const { return *this; }

 private:
  ErrorKind kind_ = ErrorKind::other;
};

// The text "cancelled" of the kind cancelled.
inline Error cancelled_error() { return Error("cancelled", ErrorKind::cancelled); }

// A failure shows as its text where a test prints it.
void PrintTo(const Error& error, std::ostream* out);

template <class T>
using Result = std::expected<T, Error>;

// What `fail` returns: the error side of a Result, and also of code that still spells its error
// side as plain text (std::unexpected<std::string>, std::expected<T, std::string>).
class Failure : public std::unexpected<Error> {
 public:
  using std::unexpected<Error>::unexpected;
  operator std::unexpected<std::string>() const& { return std::unexpected<std::string>(error()); }
  operator std::unexpected<std::string>() && { return std::unexpected<std::string>(std::move(error())); }
};

// The error side, for `return fail(...)`.
inline Failure fail(Error error) { return Failure(std::move(error)); }
inline Failure fail(ErrorKind kind, std::string text) { return Failure(Error(std::move(text), kind)); }

}  // namespace dh
