/*
 * Builds the shared HTTP client from fixed settings and picks the feed's address from the
 * environment or the manifest.
 */
#include "manifest/http_client.hpp"

#include "platform/platform.hpp"

namespace dh {

platform::HttpOptions http_client_options() {
  platform::HttpOptions o;
  o.user_agent = std::string(installer_user_agent);
  o.connect_timeout = std::chrono::seconds(12);
  o.read_timeout = std::chrono::seconds(45);
  o.overall_timeout = std::nullopt;
  o.max_idle_per_host = 10;
  return o;
}

std::shared_ptr<platform::HttpClient> http_client() { return platform::HttpClient::create(http_client_options()); }

std::string installers_base_url(std::string_view base) {
  std::string url = platform::env("OSTRAVANE_INSTALLERS_URL").value_or(std::string(base));
  // The empty test comes first because back() on an empty string is undefined.
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

}  // namespace dh
