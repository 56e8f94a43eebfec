#pragma once
// The boot record: the machine, the manifest in force, and for every component what it would
// download, what the installer carries, where each file comes from, whether it fits, whether it is
// installed and whether it is recommended; and the edition's requirements checked against the
// machine. Built by Engine::boot (declared in engine.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/plan.hpp"

namespace dh {

struct SourceInfo {
  std::string file;
  std::optional<std::string> label;
  ArtifactSource::Kind source = ArtifactSource::Kind::download;
  std::optional<uint64_t> size;  // known size, else approxSize, else none
};

struct ComponentInfo {
  std::string id;
  uint64_t download = 0;  // bytes still to download
  uint64_t bundled = 0;   // bytes the payload carries
  std::vector<SourceInfo> sources;
  bool fits = false;
  bool installed = false;
  bool recommended = false;
  bool size_unknown = false;  // "sizeUnknown", written only when true
};

struct Eligibility {
  bool ok = true;
  std::vector<std::string> issues;
  std::optional<std::string> suggest;
};

struct BootInfo {
  nlohmann::json manifest;  // the echo of the manifest in force after boot
  MachineProfile profile;
  Dirs dirs;
  std::vector<ComponentInfo> components;
  std::string payload;
  std::optional<double> cache_free_gb;
  Eligibility eligibility;
  bool autoplay = false;
  std::string platform_id = "win";
  std::string version = "1.0.0";
  // What the window's page chose and saved before it was loaded again (Engine::page_choice);
  // written as "choice" only when there is one.
  std::optional<nlohmann::json> choice;
};

void to_json(nlohmann::json& j, const SourceInfo& s);
void to_json(nlohmann::json& j, const ComponentInfo& c);
void to_json(nlohmann::json& j, const Eligibility& e);
// The ten keys: manifest, profile, dirs, components, payload, cacheFreeGb, eligibility, autoplay,
// platformId, version; and "choice" when the record carries one.
void to_json(nlohmann::json& j, const BootInfo& b);

// The component's memory and video-memory needs against the machine (0.5 GB slack on memory).
bool component_fits(const Component& component, const MachineProfile& profile);

// Of each group only the first member in manifest order that is default and fits; outside groups
// the required ones and the default ones that fit. `infos` is in manifest order with `fits` set.
void recommend(const std::vector<Component>& components, std::vector<ComponentInfo>& infos);

// Apple chip, NVIDIA and memory checks, in that order.
Eligibility check_eligibility(const Requirements& requirements, const MachineProfile& profile);

// "{exe} (+{n} embedded files)" for an overlay, the folder's path for a payload folder.
std::string payload_text(const PayloadSource& payload);

}  // namespace dh
