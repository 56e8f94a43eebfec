// The HEAD probe of an address, and of an artifact's addresses in turn.
#include "engine/transfer/probe.hpp"

#include <charconv>
#include <string_view>

#include "engine/transfer/answers.hpp"
#include "engine/transfer/failures.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

using platform::HttpRequest;

namespace {

// The first Content-Length as a length worth knowing: one optional "+", digits, no overflow; a
// length of 0 says nothing useful about a download and counts as unknown.
std::optional<std::uint64_t> announced_length(const platform::HttpHead& head) {
  auto cl = head.header("Content-Length");
  if (!cl || !visible_or_tab(*cl)) return std::nullopt;
  std::string_view v = *cl;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (!platform::all_ascii_digits(v)) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

Result<HeadInfo> probe_head(platform::HttpClient& client, const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.timeout = timeout;
  auto res = client.fetch(req);
  if (!res) return fail(head_failure(url, res.error()));
  long status = res->head.status;
  if (status < 200 || status > 299) return fail(head_status_failure(url, status));
  HeadInfo info;
  info.content_length = announced_length(res->head);
  info.accepts_ranges = announces_ranges(res->head);
  info.validator = validator_of(res->head);
  info.lead = lead_of(url, res->head);
  return info;
}

std::optional<std::pair<std::string, HeadInfo>> probe_mirrors(platform::HttpClient& client,
                                                              const std::vector<std::string>& urls,
                                                              std::chrono::milliseconds per_url) {
  for (const auto& url : urls) {
    // The per-URL limit is the request's own time limit: a request that runs over it is abandoned.
    auto head = probe_head(client, url, per_url);
    if (head) return std::make_pair(url, *head);
  }
  return std::nullopt;
}

}  // namespace dh
