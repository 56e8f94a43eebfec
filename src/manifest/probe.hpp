#pragma once
// The machine profile: what the installer measures of the computer it runs on, and the free
// and total size of the volume that holds a path. Probing is best effort and never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/volumes.hpp"

namespace dh {

// The probe's way of running its two detection tools (the program's one child-process layer).
using platform::run_capture;

struct Gpu {
  std::string name;               // as the detecting tool reports it, trimmed
  std::optional<double> vram_gb;  // dedicated video memory, GB of 2^30 bytes, one decimal
};

struct MachineProfile {
  std::string os;          // always "windows"
  std::string os_version;  // the product name, corrected for Windows 11; empty when unknown
  std::string arch;        // always "x86_64"
  std::string hostname;    // empty when unknown
  std::string cpu;         // the processor's brand name, trimmed; empty when unknown
  uint64_t cores = 0;      // logical processors
  double ram_gb = 0;       // GB of 2^30 bytes, one decimal
  std::vector<Gpu> gpus;   // in the order the detecting tool lists them
  std::optional<uint32_t> apple_gen;
  std::optional<std::string> apple_chip;
  bool is_dgx = false;
  std::optional<double> disk_free_gb;   // volume of the models folder, GB of 10^9 bytes, one decimal
  std::optional<double> disk_total_gb;
};

// The JSON form: keys are the camel-case field names ("osVersion", "ramGb", "vramGb" ...);
// absent or non-finite figures are null.
void to_json(nlohmann::json& j, const Gpu& gpu);
void to_json(nlohmann::json& j, const MachineProfile& profile);

struct DiskSpace {
  std::optional<double> free_gb;   // GB of 10^9 bytes, one decimal; both absent when no volume matches
  std::optional<double> total_gb;
};

// Measures the machine; the models folder decides which volume's space is reported. Blocks
// for at most the two tools' time limits (nvidia-smi 1.5 s, then PowerShell 2.5 s).
MachineProfile probe_machine(const std::string& models_dir);

// Free and total size of the volume holding the path (or its nearest existing ancestor).
DiskSpace disk_space(std::string_view path);

// The adapters nvidia-smi reports; empty on any failure.
std::vector<Gpu> query_nvidia_gpus();

// One line of nvidia-smi's "name,memory.total" output (MiB); always an adapter.
Gpu parse_nvidia_line(std::string_view line);

// One line of the PowerShell adapter query ("name|bytes"); nothing for lines to skip.
std::optional<Gpu> parse_cim_line(std::string_view line);

// The product name as reported: "Windows 10 " becomes "Windows 11 " from build 22000 on. The
// build number text is an unsigned decimal with an optional "+"; anything else counts as 0.
std::string os_version_from(const std::optional<std::string>& product_name,
                            const std::optional<std::string>& build_number);

// Unit conversions with one decimal, halves away from zero (scale first, then x 10).
double gib_one_decimal(double bytes);  // GB of 2^30 bytes
double gb_one_decimal(double bytes);   // GB of 10^9 bytes

// The mount-point choice of disk_space: the candidates whose mount point (lower case, ending
// with "/") is a prefix of the path text (lower case, with a "/" appended so that a mount folder
// itself matches its own volume), longest mount point first; on equal length the later entry
// comes first, as it is the mount on top. Indices into `volumes`.
std::vector<size_t> matching_volumes(std::string_view path_text, const std::vector<platform::Volume>& volumes);

}  // namespace dh
