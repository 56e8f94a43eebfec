// The texts and kinds of the transfer's failures that name an address or an answer.
#include "engine/transfer/failures.hpp"

#include <fmt/format.h>

#include "platform/redact.hpp"

namespace dh {

using platform::HttpError;

namespace {

// What no second request can change.
bool refused_for_good(const HttpError& error) {
  // Both causes become ErrorKind::refused, which ArtifactTransfer::transfer returns at once
  // instead of pausing and trying again.
  return error.cause == HttpError::Cause::insecure_redirect || error.cause == HttpError::Cause::old_protocol;
}

// The address as the texts show it: without its password.
std::string shown(const std::string& url) { return platform::hide_passwords(url); }

}  // namespace

// The stage picks the text: Send returns its own, while Body and an abort without a cancel leave
// the switch for the shared "read" failure below.
Error request_failure(const std::string& url, const HttpError& error, bool cancelled) {
  switch (error.stage) {
    case HttpError::Stage::Send:
      return Error(fmt::format("GET {}: {}", shown(url), error.text),
                   refused_for_good(error) ? ErrorKind::refused : ErrorKind::network);
    case HttpError::Stage::Body:
      break;
    case HttpError::Stage::Aborted:
      // The stage alone does not tell a cancel from another stop, so the caller's flag decides;
      // without it the abort counts as a network failure, which transfer() may retry.
      if (cancelled) return cancelled_error();
      break;
  }
  return Error(fmt::format("read {}: {}", shown(url), error.text), ErrorKind::network);
}

Error status_failure(const std::string& url, long status) {
  return Error(fmt::format("GET {}: HTTP {}", shown(url), status), ErrorKind::server);
}

// `asked` comes without its unit: "100-199" is shown as bytes=100-199.
Error range_mismatch(const std::string& url, std::string_view content_range, std::string_view asked) {
  return Error(fmt::format("GET {}: Content-Range \"{}\" does not match bytes={}", shown(url), content_range, asked),
               ErrorKind::server);
}

Error answer_failure(const std::string& url, std::string_view what) {
  return Error(fmt::format("read {}: {}", shown(url), what), ErrorKind::server);
}

// On this kind transfer() removes the partial files, sets progress to 0 and chooses the road anew
// before its next attempt.
Error changed_on_server(const std::string& url) {
  return Error(fmt::format("changed: {} changed on the server", shown(url)), ErrorKind::changed);
}

Error ignored_range() { return Error("no-range: server ignored Range", ErrorKind::no_range); }

Error head_failure(const std::string& url, const HttpError& error) {
  return Error(fmt::format("HEAD {}: {}", shown(url), error.text),
               refused_for_good(error) ? ErrorKind::refused : ErrorKind::network);
}

Error head_status_failure(const std::string& url, long status) {
  return Error(fmt::format("HEAD {}: HTTP {}", shown(url), status), ErrorKind::server);
}

// A refusal counts here although transfer() never retries it: it rules out this address, not
// another one. The kinds changed, no_range and no_space give false.
bool is_server_failure(const Error& error) {
  return error.is(ErrorKind::server) || error.is(ErrorKind::network) || error.is(ErrorKind::refused);
}

}  // namespace dh
