/*
 * Collects the facts about the computer that go into the machine profile and its JSON form.
 * probe_machine runs the steps one after another: system queries, the disk figures for the models
 * folder, then the graphics adapters from the output of up to two command-line tools. The parsers
 * work on plain text and volume lists passed to them, apart from the code that queries the system.
 * A figure that cannot be found is left absent or empty and does not stop the rest.
 */
#include "manifest/probe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "platform/folders.hpp"
#include "platform/numbers.hpp"
#include "platform/platform.hpp"
#include "platform/sysinfo.hpp"
#include "platform/unicode_text.hpp"
#include "platform/utf8.hpp"

namespace dh {
namespace {

using namespace std::chrono_literals;

// The two limits add up when both tools run out of time: 1.5 s and 2.5 s make 4 s of waiting in
// probe_machine.
constexpr auto nvidia_limit = 1500ms;
constexpr auto powershell_limit = 2500ms;

double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

nlohmann::json number_or_null(std::optional<double> v) {
  // JSON has no notation for infinity or NaN, so these become null like an absent figure.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// Lines end at "\n"; a "\r" before it is dropped. A final line end yields no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Only a "\r" directly before a found "\n" is dropped, so "a\r\nb\n" gives "a" and "b". The
    // views point into `text`, which the caller must keep alive while it uses them.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

std::vector<Gpu> query_cim_gpus() {
  auto text = platform::run_capture(
      "powershell",
      {"-NoProfile", "-NonInteractive", "-Command",
       "Get-CimInstance Win32_VideoController | ForEach-Object { \"$($_.Name)|$($_.AdapterRAM)\" }"},
      powershell_limit);
  std::vector<Gpu> gpus;
  if (!text) return gpus;
  for (auto line : split_lines(*text))
    if (auto gpu = parse_cim_line(line)) gpus.push_back(std::move(*gpu));
  return gpus;
}

// The closing slash makes the prefix test respect folder borders: without it "/mnt/data" would
// also match "/mnt/database". The lower-casing must stay the same as the one matching_volumes
// applies to the path.
std::string mount_text(const std::string& mount_point) {
  std::string text = platform::to_lower_text(mount_point);
  if (!text.ends_with('/')) text += '/';
  return text;
}

}  // namespace

// The two units differ visibly for the same size: 17000000000 bytes are 15.8 here and 17.0 in
// gb_one_decimal. Memory uses this one, disks the other.
double gib_one_decimal(double bytes) { return one_decimal(bytes * 0x1p-30); }
double gb_one_decimal(double bytes) { return one_decimal(bytes / 1'000'000'000.0); }

void to_json(nlohmann::json& j, const Gpu& gpu) {
  j = nlohmann::json{{"name", gpu.name}, {"vramGb", number_or_null(gpu.vram_gb)}};
}

void to_json(nlohmann::json& j, const MachineProfile& p) {
  // Starts as an array so that a machine without adapters shows [] and not null.
  nlohmann::json gpus = nlohmann::json::array();
  for (const auto& g : p.gpus) gpus.push_back(g);
  j = nlohmann::json{
      {"os", p.os},
      {"osVersion", p.os_version},
      {"arch", p.arch},
      {"hostname", p.hostname},
      {"cpu", p.cpu},
      {"cores", p.cores},
      {"ramGb", number_or_null(p.ram_gb)},
      {"gpus", std::move(gpus)},
      {"appleGen", p.apple_gen ? nlohmann::json(*p.apple_gen) : nlohmann::json(nullptr)},
      {"appleChip", p.apple_chip ? nlohmann::json(*p.apple_chip) : nlohmann::json(nullptr)},
      {"isDgx", p.is_dgx},
      {"diskFreeGb", number_or_null(p.disk_free_gb)},
      {"diskTotalGb", number_or_null(p.disk_total_gb)},
  };
}

Gpu parse_nvidia_line(std::string_view line) {
  Gpu gpu;
  auto comma = line.find(',');
  // With no comma, find gives npos and substr takes the whole line as the name. "Card A, 24576"
  // gives "Card A" and 24576 / 1024 = 24.0; a memory field that is not a number leaves only
  // vram_gb absent.
  gpu.name = std::string(platform::trim_space(line.substr(0, comma)));
  if (comma != std::string_view::npos) {
    auto rest = line.substr(comma + 1);
    auto piece = platform::trim_space(rest.substr(0, rest.find(',')));
    if (auto mib = platform::parse_f64(piece)) gpu.vram_gb = one_decimal(*mib * 0x1p-10);
  }
  return gpu;
}

std::optional<Gpu> parse_cim_line(std::string_view line) {
  auto bar = line.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  Gpu gpu;
  gpu.name = std::string(platform::trim_space(line.substr(0, bar)));
  // Leaves out nameless entries and the basic or remote display drivers, going by the name alone;
  // the comparison is case-sensitive.
  if (gpu.name.empty() || gpu.name.find("Basic Display") != std::string::npos ||
      gpu.name.find("Remote") != std::string::npos)
    return std::nullopt;
  // AdapterRAM is a 32-bit figure: 4 GiB or more cannot be told apart from a wrapped value.
  if (auto bytes = platform::parse_f64(platform::trim_space(line.substr(bar + 1)));
      bytes && *bytes > 0 && *bytes < 4'200'000'000.0)
    gpu.vram_gb = gib_one_decimal(*bytes);
  // An adapter whose memory figure is missing, zero or over the limit is still returned, without
  // vram_gb. "Card A|2147483648" gives 2.0, while 4293918720 gives no figure.
  return gpu;
}

std::vector<Gpu> query_nvidia_gpus() {
  // noheader makes the first line an adapter already, and nounits leaves a bare number, which
  // parse_nvidia_line needs.
  auto text = platform::run_capture("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
                                    nvidia_limit);
  std::vector<Gpu> gpus;
  if (!text) return gpus;
  for (auto line : split_lines(*text)) gpus.push_back(parse_nvidia_line(line));
  return gpus;
}

std::string os_version_from(const std::optional<std::string>& product_name,
                            const std::optional<std::string>& build_number) {
  uint32_t build = build_number ? platform::parse_u32(*build_number).value_or(0) : 0;
  if (!product_name) return {};
  std::string name = *product_name;
  // Windows 11 starts at build 22000, yet the product name can still say Windows 10. "Windows 10
  // Pro" with build 22631 becomes "Windows 11 Pro"; an unreadable build counts as 0 and leaves the
  // name alone.
  if (build >= 22000) {
    static constexpr std::string_view from = "Windows 10 ";
    static constexpr std::string_view to = "Windows 11 ";
    for (size_t pos = name.find(from); pos != std::string::npos; pos = name.find(from, pos + to.size()))
      name.replace(pos, from.size(), to);
  }
  return name;
}

std::vector<size_t> matching_volumes(std::string_view path_text, const std::vector<platform::Volume>& volumes) {
  std::string path = platform::to_lower_text(path_text);
  // Without this an empty path would become "/" below and match a root mount.
  if (path.empty()) return {};
  if (!path.ends_with('/')) path += '/';
  std::vector<std::pair<size_t, size_t>> found;  // (mount text length, index)
  for (size_t i = 0; i < volumes.size(); ++i) {
    std::string mount = mount_text(volumes[i].mount_point);
    if (path.starts_with(mount)) found.emplace_back(mount.size(), i);
  }
  // For "/home/u" and the mounts "/", "/home", "/home" the pairs are (1,0), (6,1), (6,2) and the
  // order is 2, 1, 0. Indices are unique, so no two pairs tie and the unstable sort gives a fixed
  // result.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::vector<size_t> order;
  for (auto& f : found) order.push_back(f.second);
  return order;
}

DiskSpace disk_space(std::string_view path_text) {
  namespace fs = std::filesystem;
  fs::path path{std::string(path_text)};
  std::error_code ec;
  // The folder may not have been created yet, so this climbs to something that exists: "/a/b/c"
  // becomes "/a" when only that is there. A root is its own parent, and the last test ends the
  // loop there; the error code keeps status from throwing.
  while (!fs::exists(fs::status(path, ec)) && path.has_parent_path() && path.parent_path() != path)
    path = path.parent_path();
  if (auto canonical = platform::canonical_path(path)) path = *canonical;
  std::string text = platform::to_utf8_lossy(path.string());

  auto volumes = platform::mounted_volumes();
  for (size_t i : matching_volumes(text, volumes)) {
    // A memory, network or kernel file system is no place for models: no figures, as for a
    // network share or RAM disk elsewhere.
    if (volumes[i].kind != platform::VolumeKind::Local) return {};
    auto space = platform::volume_space(volumes[i].mount_point);
    // A volume that cannot be measured, or reports a total of zero, gives way to the next match,
    // whereas a non-local one ends the search.
    if (!space || space->total_bytes == 0) continue;
    return DiskSpace{gb_one_decimal(static_cast<double>(space->free_bytes)),
                     gb_one_decimal(static_cast<double>(space->total_bytes))};
  }
  return {};
}

// apple_gen, apple_chip and is_dgx are not set here and keep their defaults, so the JSON shows
// null, null and false.
MachineProfile probe_machine(const std::string& models_dir) {
  MachineProfile p;
  p.cpu = std::string(platform::trim_space(platform::cpu_brand()));
  p.ram_gb = gib_one_decimal(static_cast<double>(platform::total_memory_bytes()));
  auto disk = disk_space(models_dir);
  p.disk_free_gb = disk.free_gb;
  p.disk_total_gb = disk.total_gb;
  p.os = std::string(platform::system_name);
  p.os_version = os_version_from(platform::os_product_name(), platform::os_build_number());
  p.arch = "x86_64";
  p.hostname = platform::host_name();
  p.cores = platform::logical_processors();
  p.gpus = query_nvidia_gpus();
  // PowerShell only when nvidia-smi named no adapter; the two never run at once.
  if (p.gpus.empty()) p.gpus = query_cim_gpus();
  return p;
}

}  // namespace dh
