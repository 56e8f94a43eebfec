#pragma once
// The live manifest: at every boot the installer asks its feed for a newer manifest of the same
// platform and schema. Any failure leaves the installer on the manifest it holds, silently.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "manifest/manifest.hpp"
#include "manifest/probe.hpp"
#include "platform/http.hpp"

namespace dh {

// The largest live manifest taken (the default one is some 12 KB): reading stops at this bound,
// and a larger body is no usable live manifest. Reading a document costs many times its size.
inline constexpr std::size_t live_manifest_max_bytes = std::size_t{1} << 20;

// The address of the live manifest for the held manifest: feed base, channel, "/", file name.
std::string live_manifest_url(const Manifest& held);

// The feed's manifest when it is acceptable: a 2xx answer within remote.timeoutMs (body
// included) of at most live_manifest_max_bytes that reads as a manifest with the held platform.id and schema. Nothing when
// OSTRAVANE_OFFLINE is set (to any text): then no request is made. Never fails.
std::optional<Manifest> fetch_live_manifest(const Manifest& held, platform::HttpClient& client);

// The live fetch and the machine probe side by side; the probe measures `models_dir` (the models
// folder as it stood when the boot began, before a live manifest's locations apply). Returns once
// both have finished, after about the longer of the two. Never fails.
std::pair<std::optional<Manifest>, MachineProfile> load_manifest_and_probe(const Manifest& held,
                                                                          const std::string& models_dir,
                                                                          platform::HttpClient& client);

}  // namespace dh
