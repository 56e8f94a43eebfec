#pragma once
// Owns the HEAD probe of an address and the probe of an artifact's addresses in turn (mirrors).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dh {

struct HeadInfo {
  std::optional<std::uint64_t> content_length;  // absent when missing, unreadable or 0
  bool accepts_ranges = false;
  // What tells this version of the file from another: a strong ETag, else Last-Modified.
  std::optional<std::string> validator;
  // Where the answer came from when a redirect led to another host (see lead_of); empty otherwise.
  std::string lead;
};

Result<HeadInfo> probe_head(platform::HttpClient& client, const std::string& url,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

// The first URL whose HEAD probe succeeds within `per_url` (tried one after another) with its
// answer; none when no URL answers or the list is empty.
std::optional<std::pair<std::string, HeadInfo>> probe_mirrors(platform::HttpClient& client,
                                                              const std::vector<std::string>& urls,
                                                              std::chrono::milliseconds per_url);

}  // namespace dh
