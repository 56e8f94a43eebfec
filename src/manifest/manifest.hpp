#pragma once
// The manifest: what a platform edition consists of and how to put it on the machine. Records
// are plain data, read strictly (see record_reader.hpp) and never changed after reading; path
// templates stay unexpanded until they are used.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/record_reader.hpp"
#include "platform/result.hpp"

namespace dh {

struct Platform {
  std::string id;
  std::string name;
  std::string edition;
  std::string os;
  std::vector<std::string> arch;
  std::string channel;
};

struct Remote {
  std::string base;
  std::string manifest = "manifest.json";
  std::uint64_t timeout_ms = 1500;
};

struct Requirements {
  std::optional<double> min_ram_gb;
  std::optional<double> recommended_ram_gb;
  std::optional<double> min_disk_gb;
  std::optional<std::uint32_t> apple_gen_min;
  std::optional<std::uint32_t> apple_gen_max;
  std::optional<std::string> gpu;
  std::optional<std::string> otherwise_suggest;
};

struct Launch {
  std::string label;
  std::vector<std::string> windows;  // path templates, tried in order
  std::vector<std::string> macos;
  std::vector<std::string> linux;
  std::optional<std::string> url;
};

struct Artifact {
  std::string file;
  std::optional<std::string> url;
  std::vector<std::string> mirrors;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> approx_size;
  std::string method;
  std::optional<std::string> dest;  // template
  std::vector<std::string> args;    // templates
  std::optional<std::string> owner;
  std::optional<std::string> label;
};

struct WriteJson {
  std::string path;      // template
  nlohmann::json merge;  // free value; null is a value
};

struct PostStep {
  std::string label;
  std::optional<std::string> os;
  std::vector<std::string> run;  // templates: program, then arguments
  bool elevated = false;
  std::optional<std::string> health;  // template
  std::optional<std::uint64_t> timeout_sec;
  std::optional<WriteJson> write_json;
  bool optional = false;
};

struct Component {
  std::string id;
  std::string name;
  std::string tagline;
  std::string description;
  std::string kind = "app";
  bool required = false;
  bool default_ = true;
  bool background = false;
  bool prefetch = false;
  std::int32_t priority = 50;
  std::vector<std::string> requires_;
  std::optional<double> min_ram_gb;
  std::optional<double> min_vram_gb;
  std::optional<std::string> group;
  std::string pick = "all";
  std::optional<std::string> fallback_with;
  std::vector<Artifact> artifacts;
  std::vector<PostStep> post;
  nlohmann::json ui;
};

struct KeyStoreTarget {
  std::string format;
  std::optional<std::string> dir;  // template
  bool elevated = false;
  std::optional<std::string> owner;
  bool opt_in = false;
  std::vector<std::string> after_write;
  bool after_write_elevated = false;
  std::optional<std::string> label;
};

struct KeysConfig {
  std::vector<nlohmann::json> providers;  // kept exactly as read
  std::vector<KeyStoreTarget> stores;
};

struct MissionCfg {
  std::optional<std::string> api;
  std::optional<std::string> health;
  std::optional<std::string> token_file;  // template
  std::optional<std::string> window;
  std::optional<std::string> file;  // template
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string release;
  Platform platform;
  nlohmann::json brand;
  Remote remote;
  Requirements requirements;
  std::map<std::string, std::string> locations;  // name -> path template
  std::vector<Component> components;             // manifest order
  Launch launch;
  KeysConfig keys;
  std::optional<MissionCfg> mission;
  nlohmann::json engage;

  // The compiled-in default document. It is checked when the program is built; should it
  // still be unreadable the program stops with "embedded manifest is validated at build time".
  // Read anew at every call.
  static Manifest embedded();
  // A document from bytes (a live manifest), under the same rules. The failure text names the
  // first fault with its line and column.
  static Result<Manifest> from_json(std::string_view bytes);

  // The JSON form carried by the boot record: every key of every record, absent values as null,
  // keys sorted, reals as reals, templates unexpanded.
  nlohmann::json echo() const;
  Manifest clone() const { return *this; }

  // Selection (selection.cpp). Adds `id` and, recursively, what it requires; stops below depth 32.
  void add_with_requires(const std::string& id, std::vector<std::string>& set, int depth) const;
  // The requested ids plus the required components and everything they require, in install order.
  std::vector<std::string> resolve_selection(std::span<const std::string> requested) const;
};

// The brand's "installerName" when it is a JSON string, else "{platform.name} Installer".
std::string installer_title(const Manifest& manifest);

// The first component of the list with this id.
const Component* find_component(const std::vector<Component>& components, std::string_view id);

// Tables of the record reader.
const record::Table<Manifest>& record_table(const Manifest*);
const record::Table<Platform>& record_table(const Platform*);
const record::Table<Remote>& record_table(const Remote*);
const record::Table<Requirements>& record_table(const Requirements*);
const record::Table<Launch>& record_table(const Launch*);
const record::Table<Component>& record_table(const Component*);
const record::Table<Artifact>& record_table(const Artifact*);
const record::Table<PostStep>& record_table(const PostStep*);
const record::Table<WriteJson>& record_table(const WriteJson*);
const record::Table<KeysConfig>& record_table(const KeysConfig*);
const record::Table<KeyStoreTarget>& record_table(const KeyStoreTarget*);
const record::Table<MissionCfg>& record_table(const MissionCfg*);

}  // namespace dh
