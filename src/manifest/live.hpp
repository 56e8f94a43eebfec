#pragma once
// The live manifest: at every boot the installer asks its feed for a newer manifest of the same
// platform and schema. Any failure leaves the installer on the manifest it holds, silently.
#include <optional>
#include <string>
#include <utility>

#include "manifest/manifest.hpp"
#include "platform/http.hpp"

namespace dh {

// The address of the live manifest for the held manifest: feed base, channel, "/", file name.
std::string live_manifest_url(const Manifest& held);

// The feed's manifest when it is acceptable: a 2xx answer within remote.timeoutMs (body
// included) that reads as a manifest with the held platform.id and schema. Nothing when
// OSTRAVANE_OFFLINE is set (to any text): then no request is made. Never fails.
std::optional<Manifest> fetch_live_manifest(const Manifest& held, platform::HttpClient& client);

}  // namespace dh
