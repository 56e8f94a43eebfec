#pragma once
// Owns the texts and kinds of the transfer's failures that name an address or an answer: every
// such text is made here, with the kind the transfer's decisions read (a server or network
// failure moves on to another address; a changed file starts over; a server that ignores ranges
// is taken in one stream). The address in them is shown without its password.
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dh {

// A request without a usable end: "GET {url}: {cause}" when no answer came, "read {url}: {cause}"
// when its body broke off (both network), "cancelled" when it was stopped for a cancel.
Error request_failure(const std::string& url, const platform::HttpError& error, bool cancelled);
// "GET {url}: HTTP {status}": an answer of a status the transfer cannot use (server).
Error status_failure(const std::string& url, long status);
// "GET {url}: Content-Range \"{value}\" does not match bytes={asked}": an answer that does not
// start where asked, or is of another length (server).
Error range_mismatch(const std::string& url, std::string_view content_range, std::string_view asked);
// "read {url}: {what}": an answer that ended short, stalled or trickled (server).
Error answer_failure(const std::string& url, std::string_view what);
// "changed: {url} changed on the server": an answer of another version than the bytes on disk.
Error changed_on_server(const std::string& url);
// "no-range: server ignored Range": a whole answer to a range request.
Error ignored_range();

// "HEAD {url}: {cause}" (network) and "HEAD {url}: HTTP {status}" (server).
Error head_failure(const std::string& url, const platform::HttpError& error);
Error head_status_failure(const std::string& url, long status);

// A failure that another address of the same file might not have: the server's answers or the
// way to it (server, network), not a cancel, a size or digest mismatch, or the local disk.
bool is_server_failure(const Error& error);

}  // namespace dh
