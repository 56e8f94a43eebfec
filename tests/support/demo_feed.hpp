#pragma once
// A local installer feed on 127.0.0.1 for the demo and the end-to-end tests: a live manifest of the
// same platform and schema as the default one, with the default components but small generated
// artifacts (sizes and SHA-256 in the manifest), no outside mirrors, and the app component placed
// as a plain file instead of running an installer, unless a stand-in app is asked for (below).
// Served with byte ranges from a folder:
//   BASE/WIN/manifest.json, BASE/WIN/<artifact file>
// where BASE (base_url()) is what OSTRAVANE_INSTALLERS_URL is set to.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fault_server.hpp"

namespace dh::test {

struct DemoFeedOptions {
  std::uint64_t unit = 64 * 1024;  // artifact sizes are small multiples of this
  // Background components' artifacts are this many times their usual size (models outweigh the
  // app, so that they still stream in after the core is ready).
  std::uint64_t background_scale = 1;
  std::uint64_t rate = 0;          // bytes per second of each answer; 0: unlimited
  // "http://127.0.0.1:PORT" of a stand-in runtime: the mission's job and health endpoints.
  std::optional<std::string> runtime_base{};
  // Components of the default manifest that this feed's manifest leaves out.
  std::vector<std::string> leave_out{};
  // The test driver, to stand in for the installed app: the app's setup is then a small script
  // run like the real one ("setup /S /D=FOLDER") that leaves FOLDER/Duskharbor.exe, where the
  // launch looks. That starts "testdrive demo-app", which answers the runtime's health check and
  // takes the first mission on 127.0.0.1 (at `runtime_base`, else a free port chosen here) for
  // `stand_in_seconds`.
  std::optional<std::filesystem::path> stand_in{};
  std::uint64_t stand_in_seconds = 600;
  // The artifact of "memory-index" becomes a "tar" archive that unpacks into {models}/pack (the
  // terminal installer offers only the components of its own manifest); see publish_pack.
  bool tar_pack = false;
  // The encrypted key store is written through the elevated helper (its target is "elevated").
  bool elevated_key_store = false;
};

struct DemoArtifact {
  std::string component;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
};

class DemoFeed {
 public:
  // Generates the artifacts and the live manifest into `dir` (made when missing) and starts serving.
  explicit DemoFeed(std::filesystem::path dir, DemoFeedOptions options = {});
  DemoFeed(const DemoFeed&) = delete;
  DemoFeed& operator=(const DemoFeed&) = delete;

  // "http://127.0.0.1:PORT/".
  std::string base_url() const;
  const nlohmann::json& manifest() const { return manifest_; }
  const std::vector<DemoArtifact>& artifacts() const { return artifacts_; }
  const DemoArtifact& artifact(const std::string& file) const;

  // Serves other bytes of the same length for the file (its digest no longer matches), or the
  // right ones again.
  void corrupt(const std::string& file);
  void restore(const std::string& file);

  // With `tar_pack`: publishes another version of the archive (the server's file and the
  // manifest's digest), of the same length; its one member "pack.bin" gets the content
  // pack_content(version) returns. Version 1 is published at the start.
  void publish_pack(std::uint32_t version);
  static std::string pack_content(std::uint32_t version);
  static constexpr const char* pack_component = "memory-index";
  const DemoArtifact& pack() const;

  FaultServer& server() { return *server_; }
  // How many GET requests for the file the feed has answered so far.
  std::size_t gets_of(const std::string& file) const;
  void stop() { server_->stop(); }

 private:
  std::filesystem::path channel_dir_;
  nlohmann::json manifest_;
  std::vector<DemoArtifact> artifacts_;
  std::map<std::string, std::string> fixed_;  // files with content of their own (the stand-in's setup)
  std::unique_ptr<FaultServer> server_;
};

}  // namespace dh::test
