/*
 * Gathers memory size, processor count and name, host name and distribution name from sysconf,
 * CPUID, gethostname and text files under /proc, /etc and /usr/lib. A query that fails yields an
 * empty value, zero or nullopt, so callers see no error text. The processor name is asked of CPUID
 * first and looked up in /proc/cpuinfo when that gives nothing; the product name goes from the
 * file through the os-release parser to a key lookup. Ill-formed bytes in those two names are
 * replaced, whereas a host name that holds one is dropped whole.
 */
#include "platform/sysinfo.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/utf8.hpp"

namespace dh::platform {
namespace {

std::string read_text(const char* file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#if defined(__x86_64__) || defined(__i386__)
// The brand string of leaves 0x80000002..4: 48 bytes, NUL-padded.
std::string cpuid_brand() {
  // The highest extended leaf, or 0 without CPUID; below 0x80000004 the brand leaves are
  // incomplete, and the empty answer sends `cpu_brand` to /proc/cpuinfo.
  unsigned int max = __get_cpuid_max(0x80000000u, nullptr);
  if (max < 0x80000004u) return {};
  // One byte more than the leaves fill, so that a brand using all 48 still ends in a NUL.
  char brand[49] = {};
  for (unsigned int leaf = 0; leaf < 3; ++leaf) {
    unsigned int regs[4] = {};
    __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
    std::memcpy(brand + leaf * 16, regs, 16);
  }
  return std::string(brand);
}
#endif

// "model name" of the first processor listed in /proc/cpuinfo.
std::string cpuinfo_brand() {
  std::string text = read_text("/proc/cpuinfo");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    if (line.starts_with("model name")) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return {};
}

}  // namespace

uint64_t total_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  // Both factors are widened first, so the product does not overflow where long has 32 bits.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

uint64_t logical_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

std::string cpu_brand() {
  std::string brand;
#if defined(__x86_64__) || defined(__i386__)
  brand = cpuid_brand();
#endif
  if (brand.empty()) brand = cpuinfo_brand();
  return is_utf8(brand) ? brand : to_utf8_lossy(brand);
}

std::string host_name() {
  char buf[256] = {};
  // The last byte is held back and stays zero, since a truncated name may come without a
  // terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf, ::strnlen(buf, sizeof buf));
  return is_utf8(name) ? name : std::string();
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> vars;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moved on before the checks below, so that a skipped line cannot be read again; size + 1 ends
    // the loop after the last line.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(line.substr(0, eq));
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      // The closing quote ends the value and the rest of the line is ignored: "a\$b" x gives a$b.
      // Without a closing quote the value runs to the end of the line.
      for (size_t i = 1; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == quote) break;
        // Inside double quotes a backslash escapes the shell's special characters.
        if (quote == '"' && c == '\\' && i + 1 < raw.size() && std::strchr("\"\\$`", raw[i + 1]) != nullptr) {
          value += raw[++i];
          continue;
        }
        value += c;
      }
    } else {
      value = std::string(raw);
    }
    // A key that occurs twice keeps its last value.
    vars[key] = value;
  }
  return vars;
}

std::optional<std::string> os_product_name() {
  std::string text = read_text("/etc/os-release");
  if (text.empty()) text = read_text("/usr/lib/os-release");
  if (text.empty()) return std::nullopt;
  auto vars = parse_os_release(text);
  // An empty PRETTY_NAME counts as absent, so NAME is tried next.
  for (const char* key : {"PRETTY_NAME", "NAME"}) {
    auto it = vars.find(key);
    if (it != vars.end() && !it->second.empty()) return to_utf8_lossy(it->second);
  }
  return std::nullopt;
}

std::optional<std::string> os_build_number() { return std::string("0"); }

}  // namespace dh::platform
