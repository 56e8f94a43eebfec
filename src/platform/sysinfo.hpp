#pragma once
// Facts about this computer, each read fresh on every call; empty text or 0 when unknown.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dh::platform {

// Total physical memory in bytes.
uint64_t total_memory_bytes();

// Number of logical processors the system has.
uint64_t logical_processors();

// The processor's brand name as the processor reports it (untrimmed); empty when unknown.
std::string cpu_brand();

// The computer's host name, strictly UTF-8; empty when unknown or not valid UTF-8.
std::string host_name();

// The operating system's product name (PRETTY_NAME of os-release, else NAME), when known.
std::optional<std::string> os_product_name();

// The operating system's build number as text; this system has none and reports "0".
std::optional<std::string> os_build_number();

// The variables of an os-release file (shell-like KEY=value lines, values optionally quoted).
std::map<std::string, std::string> parse_os_release(std::string_view text);

}  // namespace dh::platform
