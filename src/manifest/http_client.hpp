#pragma once
// The installer's one shared HTTP client and the address of the installer feed.
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace dh {

// Sent on every request of the shared client.
inline constexpr std::string_view installer_user_agent = "OstravaneInstaller/1.0.0";

// The fixed settings of the shared client.
platform::HttpOptions http_client_options();

// The shared client, built once by the engine. Building it opens nothing, so it cannot fail:
// should libcurl be missing, each request fails with that reason, and roles that make none
// (the list offline, the elevated helper) never need it.
std::shared_ptr<platform::HttpClient> http_client();

// The feed's base address, always ending with "/": OSTRAVANE_INSTALLERS_URL when set (even
// empty), else `base` (the manifest's remote.base). Reads the environment at every call.
std::string installers_base_url(std::string_view base);

}  // namespace dh
