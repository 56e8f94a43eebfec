// Engine::boot, phase by phase: the machine, the live manifest, then each component's plan and sizes.
#include "engine/boot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "engine/concurrency.hpp"
#include "manifest/live.hpp"
#include "platform/numbers.hpp"
#include "platform/platform.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace {

using nlohmann::json;

json optional_json(const auto& v) { return v ? json(*v) : json(nullptr); }

constexpr std::chrono::milliseconds boot_probe_limit{1500};

// Probes side by side at most: a feed of thousands of sizeless artifacts must not start thousands
// of threads.
constexpr size_t boot_probes_at_once = 6;

// Runs job(0) … job(count - 1), each on a thread of its own with at most `width` running at once.
// A job whose thread cannot be started runs on the caller's thread instead.
void run_side_by_side(size_t count, size_t width, const std::function<void(size_t)>& job) {
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Semaphore slots(width);
  std::vector<Running> running;
  running.reserve(width + 1);
  for (size_t i = 0; i < count; ++i) {
    auto permit = slots.acquire();  // waits for a finished job (the semaphore is never closed)
    if (!permit) {
      job(i);
      continue;
    }
    // Finished threads are joined as the jobs go, so only a handful are ever held.
    std::erase_if(running, [](const Running& r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::jthread thread([&job, i, done, held = std::move(*permit)]() mutable {
        job(i);
        held.release();
        done->store(true);
      });
      running.push_back({std::move(thread), std::move(done)});
    } catch (const std::exception&) {
      job(i);
    }
  }
}  // the last ones are joined here

}  // namespace

void to_json(json& j, const SourceInfo& s) {
  j = json::object();
  j["file"] = s.file;
  j["label"] = optional_json(s.label);
  j["source"] = std::string(source_text(s.source));
  j["size"] = optional_json(s.size);
}

void to_json(json& j, const ComponentInfo& c) {
  j = json::object();
  j["id"] = c.id;
  j["download"] = c.download;
  j["bundled"] = c.bundled;
  j["sources"] = c.sources;
  j["fits"] = c.fits;
  j["installed"] = c.installed;
  j["recommended"] = c.recommended;
  if (c.size_unknown) j["sizeUnknown"] = true;
}

void to_json(json& j, const Eligibility& e) {
  j = json::object();
  j["ok"] = e.ok;
  j["issues"] = e.issues;
  j["suggest"] = optional_json(e.suggest);
}

void to_json(json& j, const BootInfo& b) {
  j = json::object();
  j["manifest"] = b.manifest;
  j["profile"] = b.profile;
  j["dirs"] = b.dirs;
  j["components"] = b.components;
  j["payload"] = b.payload;
  j["cacheFreeGb"] = optional_json(b.cache_free_gb);
  j["eligibility"] = b.eligibility;
  j["autoplay"] = b.autoplay;
  j["platformId"] = b.platform_id;
  j["version"] = b.version;
  if (b.choice) j["choice"] = *b.choice;
}

bool component_fits(const Component& component, const MachineProfile& profile) {
  bool graphics = true;
  if (component.min_vram_gb) {
    double limit;
    if (profile.is_dgx || profile.apple_gen) {
      limit = 0.7 * profile.ram_gb;  // unified memory
    } else {
      double largest = 0;
      for (const auto& g : profile.gpus)
        if (g.vram_gb) largest = std::max(largest, *g.vram_gb);
      limit = 0.3 + largest;
    }
    graphics = limit >= *component.min_vram_gb;
  }
  bool memory = !component.min_ram_gb || profile.ram_gb + 0.5 >= *component.min_ram_gb;
  return graphics && memory;
}

void recommend(const std::vector<Component>& components, std::vector<ComponentInfo>& infos) {
  std::set<std::string> groups;
  for (size_t i = 0; i < components.size() && i < infos.size(); ++i) {
    const Component& c = components[i];
    ComponentInfo& info = infos[i];
    if (c.group) {
      info.recommended = c.default_ && info.fits && !groups.contains(*c.group);
      if (info.recommended) groups.insert(*c.group);
    } else {
      info.recommended = c.required || (c.default_ && info.fits);
    }
  }
}

Eligibility check_eligibility(const Requirements& req, const MachineProfile& profile) {
  Eligibility e;
  if (profile.apple_gen) {
    uint32_t gen = *profile.apple_gen;
    bool off = req.apple_gen_min && gen < *req.apple_gen_min;
    if (!off) off = req.apple_gen_max && gen > *req.apple_gen_max;
    if (off) {
      e.issues.push_back(fmt::format("This edition is tuned for a different Apple chip than your {}",
                                     profile.apple_chip.value_or("")));
      e.suggest = req.otherwise_suggest;
    }
  }
  if (req.gpu && *req.gpu == "nvidia") {
    bool found = std::any_of(profile.gpus.begin(), profile.gpus.end(), [](const Gpu& g) {
      return platform::to_lower_text(g.name).find("nvidia") != std::string::npos ||
             g.name.find("GB10") != std::string::npos;
    });
    if (!found) e.issues.push_back("No NVIDIA GPU detected");
  }
  if (req.min_ram_gb && *req.min_ram_gb > profile.ram_gb + 0.5) {
    e.issues.push_back(
        fmt::format("{:.0f} GB memory detected; {:.0f} GB is the minimum", profile.ram_gb, *req.min_ram_gb));
  }
  e.ok = e.issues.empty();
  return e;
}

std::string payload_text(const PayloadSource& payload) {
  if (const auto* emb = payload.embedded())
    return fmt::format("{} (+{} embedded files)", path_text(emb->exe), emb->index.size());
  return path_text(payload.dir()->path);
}

namespace {

// A download size that neither the manifest nor the payload gives: probed at the end of the boot.
struct ProbeWanted {
  size_t component;
  std::vector<std::string> urls;
};

// Steps 1 to 3: the live manifest and the machine, side by side; an acceptable live manifest and
// its locations taken up unless a commit came first (the install goes on with the manifest and
// folders it was committed with); the profile stored. A page that boots again while an install
// runs (a reload) needs no feed: nothing it could offer would be taken up.
MachineProfile measure_and_take_up_live(Engine& e) {
  std::optional<Manifest> live;
  MachineProfile profile;
  if (e.committed_.load()) {
    profile = probe_machine(e.dirs().models);
  } else {
    std::tie(live, profile) = load_manifest_and_probe(e.manifest(), e.dirs().models, *e.http_client_);
  }
  bool taken = false;
  if (live) {
    std::lock_guard gate(e.takeover_);
    if (!e.committed_.load()) {
      e.manifest_.replace(std::make_shared<const Manifest>(live->clone()));
      Dirs applied = apply_locations(e.dirs(), live->locations);
      e.dirs_.replace(std::move(applied));
      taken = true;
    }
  }
  if (taken)
    e.log("info", std::nullopt, fmt::format("Using live manifest {} from the Ostravane installer feed", live->release));
  e.profile_.replace(profile);
  return profile;
}

// Steps 6 and 7 for one component: its planned artifacts' sources and the sizes they add; a
// download of no known size is recorded for the probes, a refused artifact's reason for the log.
ComponentInfo plan_component(const PayloadSource& payload, const Manifest& m, const Dirs& d, const Component& c,
                             size_t position, std::vector<ProbeWanted>& probes, std::vector<std::string>& refused) {
  ComponentInfo ci;
  ci.id = c.id;
  for (const Artifact* a : artifacts_to_fetch(payload, m, c, d)) {
    ArtifactSource src = plan_manifest_source(payload, m, *a, d);
    std::optional<uint64_t> known = a->size ? a->size : payload_entry_size(payload, a->file);
    switch (src.kind) {
      case ArtifactSource::Kind::bundled:
        if (known) ci.bundled = platform::add_capped(ci.bundled, *known);
        break;
      case ArtifactSource::Kind::download:
        if (known) {
          ci.download = platform::add_capped(ci.download, *known);
        } else if (a->approx_size) {
          ci.download = platform::add_capped(ci.download, *a->approx_size);
        } else {
          probes.push_back({position, src.urls});
        }
        break;
      case ArtifactSource::Kind::invalid:
        refused.push_back(src.error);
        break;
      case ArtifactSource::Kind::present:
      case ArtifactSource::Kind::stored:
        break;
    }
    ci.sources.push_back(SourceInfo{a->file, a->label, src.kind, known ? known : a->approx_size});
  }
  return ci;
}

// Steps 11 and 12: the probes side by side, a handful at a time, each URL with the boot's short
// limit; the sizes they found added to their components.
void add_probed_sizes(platform::HttpClient& client, const std::vector<ProbeWanted>& probes, BootInfo& info) {
  std::vector<std::optional<std::pair<std::string, HeadInfo>>> answers(probes.size());
  run_side_by_side(probes.size(), boot_probes_at_once, [&](size_t i) {
    answers[i] = probe_mirrors(client, probes[i].urls, boot_probe_limit);
  });
  for (size_t i = 0; i < probes.size(); ++i) {
    uint64_t amount = 0;
    if (answers[i] && answers[i]->second.content_length) amount = *answers[i]->second.content_length;
    ComponentInfo& ci = info.components[probes[i].component];
    ci.download = platform::add_capped(ci.download, amount);
    if (amount == 0) ci.size_unknown = true;
  }
}

}  // namespace

BootInfo Engine::boot() {
  // 1-3. The live manifest, the machine and the profile.
  MachineProfile profile = measure_and_take_up_live(*this);

  // 4. Everything below reads these copies.
  const auto shared = shared_manifest();
  const Manifest& m = *shared;
  const Dirs d = dirs();

  // 5-10. One record per component.
  BootInfo info;
  std::vector<ProbeWanted> probes;
  std::vector<std::string> refused;  // log lines for artifacts refused by the plan
  for (const Component& c : m.components) {
    ComponentInfo ci = plan_component(payload_, m, d, c, info.components.size(), probes, refused);
    ci.fits = component_fits(c, profile);
    // Installed: every planned artifact is at its final place (the plan just looked).
    ci.installed = std::all_of(ci.sources.begin(), ci.sources.end(),
                               [](const SourceInfo& s) { return s.source == ArtifactSource::Kind::stored; });
    for (const auto& why : refused) log("warn", c.id, why);
    refused.clear();
    info.components.push_back(std::move(ci));
  }

  // 11-12. The sizes the probes find.
  add_probed_sizes(*http_client_, probes, info);

  // 13. Recommendation.
  recommend(m.components, info.components);

  // 14. Free space of the cache's volume.
  auto space = disk_space(d.cache);
  if (space.free_gb && std::isfinite(*space.free_gb)) info.cache_free_gb = space.free_gb;

  // 15. Eligibility.
  info.eligibility = check_eligibility(m.requirements, profile);

  // 16. The record.
  info.manifest = m.echo();
  info.profile = std::move(profile);
  info.dirs = d;
  info.payload = payload_text(payload_);
  info.autoplay = platform::env("OSTRAVANE_AUTOPLAY").has_value();
  info.choice = page_choice();
  return info;
}

}  // namespace dh
