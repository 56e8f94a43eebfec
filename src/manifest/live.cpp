#include "manifest/live.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "manifest/http_client.hpp"
#include "platform/platform.hpp"

namespace dh {

std::string live_manifest_url(const Manifest& held) {
  return fmt::format("{}{}/{}", installers_base_url(held.remote.base), held.platform.channel, held.remote.manifest);
}

std::optional<Manifest> fetch_live_manifest(const Manifest& held, platform::HttpClient& client) {
  if (platform::env("OSTRAVANE_OFFLINE")) return std::nullopt;

  platform::HttpRequest request;
  request.url = live_manifest_url(held);
  // The limit runs from the start of the request to the end of the body; 0 lets nothing through.
  constexpr std::uint64_t max_ms = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  request.timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      held.remote.timeout_ms > max_ms ? max_ms : held.remote.timeout_ms));

  std::string body;
  auto head = client.stream(
      request,
      // Outside 2xx the body is not read, nor a body announced as too large.
      [](const platform::HttpHead& h) {
        auto length = h.body_length();
        return h.status >= 200 && h.status <= 299 && !(length && *length > live_manifest_max_bytes);
      },
      // Reading stops at the bound: a larger document is no usable live manifest.
      [&body](std::string_view chunk) {
        if (chunk.size() > live_manifest_max_bytes - body.size()) return false;
        body.append(chunk);
        return true;
      });
  if (!head || head->status < 200 || head->status > 299) return std::nullopt;

  auto live = Manifest::from_json(body);
  if (!live) return std::nullopt;
  if (live->platform.id != held.platform.id || live->schema != held.schema) return std::nullopt;
  return std::move(*live);
}

std::pair<std::optional<Manifest>, MachineProfile> load_manifest_and_probe(const Manifest& held,
                                                                          const std::string& models_dir,
                                                                          platform::HttpClient& client) {
  // The fetch waits on the network and the probe on its two tools; the fetch gets a thread of
  // its own so that neither waits for the other. Without a thread to be had, it runs after the
  // probe on this one.
  std::optional<Manifest> live;
  std::jthread fetcher;
  try {
    fetcher = std::jthread([&] { live = fetch_live_manifest(held, client); });
  } catch (const std::exception&) {
  }
  MachineProfile profile = probe_machine(models_dir);
  if (fetcher.joinable()) {
    fetcher.join();
  } else {
    live = fetch_live_manifest(held, client);
  }
  return {std::move(live), std::move(profile)};
}

}  // namespace dh
