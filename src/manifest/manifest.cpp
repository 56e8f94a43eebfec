/*
 * Ties the manifest's records to the JSON reader: a table for each record pairs key names with
 * members and says what a missing key means. Manifest::from_json hands the bytes to the record
 * reader, which starts at the Manifest table and finds nested records through the record_table
 * overload for their type; echo goes the other way, from a manifest to JSON. The built-in document
 * and the live one both enter through from_json, so the same rules hold for both. The tables are
 * the only state here, built on first use and constant afterwards.
 */
#include "manifest/manifest.hpp"

#include <fmt/format.h>

namespace dh {

using record::defaulted;
using record::free_value;
using record::optional;
using record::required;

// Each table lists the keys in declaration order, which is also the array form's order.
// Values "when absent" are the members' initial values in manifest.hpp.

const record::Table<Manifest>& record_table(const Manifest*) {
  // A local static is built at the first call, and the language makes other threads wait for that
  // build; this matters because the live manifest may be read on a thread of its own. A key
  // inserted in the middle of the list shifts the array form: "brand" is the fourth element now,
  // and a new key ahead of it would make it the fifth.
  static const record::Table<Manifest> t{"Manifest",
                                         {
                                             required("schema", &Manifest::schema),
                                             defaulted("release", &Manifest::release),
                                             required("platform", &Manifest::platform),
                                             free_value("brand", &Manifest::brand),
                                             required("remote", &Manifest::remote),
                                             defaulted("requirements", &Manifest::requirements),
                                             defaulted("locations", &Manifest::locations),
                                             required("components", &Manifest::components),
                                             defaulted("launch", &Manifest::launch),
                                             defaulted("keys", &Manifest::keys),
                                             optional("mission", &Manifest::mission),
                                             free_value("engage", &Manifest::engage),
                                         }};
  return t;
}

// The pointer parameter has no name and is never read; its type alone selects the overload. "id"
// is what fetch_live_manifest compares with the held manifest, and "channel" becomes part of the
// feed address.
const record::Table<Platform>& record_table(const Platform*) {
  static const record::Table<Platform> t{"Platform",
                                         {
                                             required("id", &Platform::id),
                                             required("name", &Platform::name),
                                             defaulted("edition", &Platform::edition),
                                             required("os", &Platform::os),
                                             defaulted("arch", &Platform::arch),
                                             required("channel", &Platform::channel),
                                         }};
  return t;
}

// With only "base" given, the file name is "manifest.json" and the live fetch gets 1500 ms. An
// explicit 0 is kept as 0 and is not replaced by that default.
const record::Table<Remote>& record_table(const Remote*) {
  static const record::Table<Remote> t{"Remote",
                                       {
                                           required("base", &Remote::base),
                                           defaulted("manifest", &Remote::manifest),
                                           defaulted("timeoutMs", &Remote::timeout_ms),
                                       }};
  return t;
}

// Every key is optional, so an unstated limit stays distinct from a limit of 0. The Gb values are
// held as doubles: 16 in the document becomes 16.0.
const record::Table<Requirements>& record_table(const Requirements*) {
  static const record::Table<Requirements> t{"Requirements",
                                             {
                                                 optional("minRamGb", &Requirements::min_ram_gb),
                                                 optional("recommendedRamGb", &Requirements::recommended_ram_gb),
                                                 optional("minDiskGb", &Requirements::min_disk_gb),
                                                 optional("appleGenMin", &Requirements::apple_gen_min),
                                                 optional("appleGenMax", &Requirements::apple_gen_max),
                                                 optional("gpu", &Requirements::gpu),
                                                 optional("otherwiseSuggest", &Requirements::otherwise_suggest),
                                             }};
  return t;
}

// No key is required here: an empty "launch" object gives the same record as leaving "launch" out,
// with an empty label, three empty lists and no url.
const record::Table<Launch>& record_table(const Launch*) {
  static const record::Table<Launch> t{"Launch",
                                       {
                                           defaulted("label", &Launch::label),
                                           defaulted("windows", &Launch::windows),
                                           defaulted("macos", &Launch::macos),
                                           defaulted("linux", &Launch::linux),
                                           optional("url", &Launch::url),
                                       }};
  return t;
}

// "default" and "requires" are C++ keywords, hence the members default_ and requires_; the JSON
// keys keep the plain spelling. A component that gives just id, name and artifacts reads as kind
// "app", pick "all", priority 50, not required but with default_ true.
const record::Table<Component>& record_table(const Component*) {
  static const record::Table<Component> t{"Component",
                                          {
                                              required("id", &Component::id),
                                              required("name", &Component::name),
                                              defaulted("tagline", &Component::tagline),
                                              defaulted("description", &Component::description),
                                              defaulted("kind", &Component::kind),
                                              defaulted("required", &Component::required),
                                              defaulted("default", &Component::default_),
                                              defaulted("background", &Component::background),
                                              defaulted("prefetch", &Component::prefetch),
                                              defaulted("priority", &Component::priority),
                                              defaulted("requires", &Component::requires_),
                                              optional("minRamGb", &Component::min_ram_gb),
                                              optional("minVramGb", &Component::min_vram_gb),
                                              optional("group", &Component::group),
                                              defaulted("pick", &Component::pick),
                                              optional("fallbackWith", &Component::fallback_with),
                                              required("artifacts", &Component::artifacts),
                                              defaulted("post", &Component::post),
                                              free_value("ui", &Component::ui),
                                          }};
  return t;
}

// Only "file" and "method" must be present. "method" is read as plain text, and the table holds no
// list of permitted values, so an unknown method is not caught by this entry.
const record::Table<Artifact>& record_table(const Artifact*) {
  static const record::Table<Artifact> t{"Artifact",
                                         {
                                             required("file", &Artifact::file),
                                             optional("url", &Artifact::url),
                                             defaulted("mirrors", &Artifact::mirrors),
                                             optional("sha256", &Artifact::sha256),
                                             optional("size", &Artifact::size),
                                             optional("approxSize", &Artifact::approx_size),
                                             required("method", &Artifact::method),
                                             optional("dest", &Artifact::dest),
                                             defaulted("args", &Artifact::args),
                                             optional("owner", &Artifact::owner),
                                             optional("label", &Artifact::label),
                                         }};
  return t;
}

// Only "label" is required, so a step may come without a program to run, for example with just
// "health" or "writeJson". The last key is described by defaulted() although it is called
// "optional": the member is a plain bool that starts as false.
const record::Table<PostStep>& record_table(const PostStep*) {
  static const record::Table<PostStep> t{"PostStep",
                                         {
                                             required("label", &PostStep::label),
                                             optional("os", &PostStep::os),
                                             defaulted("run", &PostStep::run),
                                             defaulted("elevated", &PostStep::elevated),
                                             optional("health", &PostStep::health),
                                             optional("timeoutSec", &PostStep::timeout_sec),
                                             optional("writeJson", &PostStep::write_json),
                                             defaulted("optional", &PostStep::optional),
                                         }};
  return t;
}

// Once "writeJson" is present, both of its keys are needed. "merge" can hold any JSON like
// "brand", yet it is listed as required, so leaving it out differs from giving null. In array form
// the path comes first, then the value to merge.
const record::Table<WriteJson>& record_table(const WriteJson*) {
  static const record::Table<WriteJson> t{"WriteJson",
                                          {
                                              required("path", &WriteJson::path),
                                              required("merge", &WriteJson::merge),
                                          }};
  return t;
}

// Both lists start empty, so an absent "keys" and an empty object give the same result.
const record::Table<KeysConfig>& record_table(const KeysConfig*) {
  static const record::Table<KeysConfig> t{"KeysConfig",
                                           {
                                               defaulted("providers", &KeysConfig::providers),
                                               defaulted("stores", &KeysConfig::stores),
                                           }};
  return t;
}

// Only "format" has to be given. "elevated" and "afterWriteElevated" are separate flags, each
// false when absent, so setting one does not set the other.
const record::Table<KeyStoreTarget>& record_table(const KeyStoreTarget*) {
  static const record::Table<KeyStoreTarget> t{"KeyStoreTarget",
                                               {
                                                   required("format", &KeyStoreTarget::format),
                                                   optional("dir", &KeyStoreTarget::dir),
                                                   defaulted("elevated", &KeyStoreTarget::elevated),
                                                   optional("owner", &KeyStoreTarget::owner),
                                                   defaulted("optIn", &KeyStoreTarget::opt_in),
                                                   defaulted("afterWrite", &KeyStoreTarget::after_write),
                                                   defaulted("afterWriteElevated", &KeyStoreTarget::after_write_elevated),
                                                   optional("label", &KeyStoreTarget::label),
                                               }};
  return t;
}

// The record is itself optional in Manifest, unlike "launch": an empty "mission" object gives a
// mission whose fields are all unset, while a missing key gives no mission.
const record::Table<MissionCfg>& record_table(const MissionCfg*) {
  static const record::Table<MissionCfg> t{"MissionCfg",
                                           {
                                               optional("api", &MissionCfg::api),
                                               optional("health", &MissionCfg::health),
                                               optional("tokenFile", &MissionCfg::token_file),
                                               optional("window", &MissionCfg::window),
                                               optional("file", &MissionCfg::file),
                                           }};
  return t;
}

// Faults in the document come back from the reader as a failed Result, which is what both callers
// test for.
Result<Manifest> Manifest::from_json(std::string_view bytes) {
  try {
    // The template argument names the outermost record, so reading begins with the Manifest table.
    return record::read_document<Manifest>(bytes);
  } catch (const std::exception& e) {  // allocation failure on a huge document
    // Turning the exception into a failure lets the live fetch fall back to the held manifest; one
    // that left the fetch thread's function would end the program.
    return fail(fmt::format("manifest: {}", e.what()));
  }
}

// The record:: prefix is needed, since a bare echo would find this member function instead. A
// launch without a url shows up with "url" as null.
nlohmann::json Manifest::echo() const { return record::echo(*this); }

// For a platform named "Demo" whose brand has no installerName, the title is "Demo Installer".
std::string installer_title(const Manifest& manifest) {
  // The brand is a free value and may be null, a list or plain text, so its kind is tested before
  // a key is looked up.
  if (manifest.brand.is_object()) {
    auto it = manifest.brand.find("installerName");
    // find() is used because operator[] on a const object must not be given a missing key. The
    // string test comes before get(), which throws on another type; a number there leads to the
    // fallback title, while an empty string is returned as it is.
    if (it != manifest.brand.end() && it->is_string()) return it->get<std::string>();
  }
  return fmt::format("{} Installer", manifest.platform.name);
}

}  // namespace dh
