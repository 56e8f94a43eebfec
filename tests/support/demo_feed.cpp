#include "support/demo_feed.hpp"

#include <map>
#include <stdexcept>

#include "platform/files.hpp"
#include "platform/json_text.hpp"

extern "C" const unsigned char dh_default_manifest_bytes[];
extern "C" const std::size_t dh_default_manifest_size;

namespace dh::test {

namespace {

namespace fs = std::filesystem;

// Sizes in units, per component, by artifact index; large enough that progress shows, small enough
// that an install takes seconds.
const std::map<std::string, std::vector<std::uint64_t>> unit_counts = {
    {"duskharbor", {6}},       {"starter-brain", {4}},  {"memory-index", {2}}, {"workhorse-35b", {12}},
    {"workhorse-20b", {10}},   {"workhorse-14b", {8}},  {"workhorse-8b", {6}}, {"workhorse-3b", {5}},
    {"voice-pack", {1, 2, 1}},
};

void write_whole(const fs::path& path, std::string_view bytes) {
  auto f = platform::File::open(path, platform::File::Mode::CreateTruncate);
  if (!f || !f->write(bytes)) throw std::runtime_error("demo feed: cannot write " + path.string());
}

}  // namespace

DemoFeed::DemoFeed(fs::path dir, DemoFeedOptions options) {
  manifest_ = nlohmann::json::parse(
      std::string_view(reinterpret_cast<const char*>(dh_default_manifest_bytes), dh_default_manifest_size));
  const std::string channel = manifest_["platform"]["channel"].get<std::string>();
  channel_dir_ = dir / channel;
  fs::create_directories(channel_dir_);

  manifest_["release"] = manifest_["release"].get<std::string>() + "-demo";
  auto& components = manifest_["components"];
  for (const auto& id : options.leave_out)
    for (auto it = components.begin(); it != components.end(); ++it)
      if ((*it)["id"] == id) {
        components.erase(it);
        break;
      }
  std::uint32_t pattern = 1;
  for (auto& component : manifest_["components"]) {
    const std::string id = component["id"].get<std::string>();
    auto counts = unit_counts.find(id);
    std::size_t index = 0;
    for (auto& artifact : component["artifacts"]) {
      const std::uint64_t units =
          counts != unit_counts.end() && index < counts->second.size() ? counts->second[index] : 2;
      ++index;
      DemoArtifact a;
      a.component = id;
      a.file = artifact["file"].get<std::string>();
      // Odd sizes, so no file ends on a block boundary.
      a.size = units * options.unit + 17 * pattern;
      a.sha256 = make_test_file(channel_dir_ / a.file, a.size, pattern++);
      artifact["size"] = a.size;
      artifact["sha256"] = a.sha256;
      artifact.erase("approxSize");
      artifact.erase("mirrors");
      artifact.erase("url");
      // The app is placed as a file where the launcher looks, instead of running an installer.
      if (artifact["method"] != "store") {
        artifact["method"] = "store";
        artifact["dest"] = "{localAppData}/Duskharbor";
        artifact.erase("args");
      }
      artifacts_.push_back(std::move(a));
    }
  }
  if (options.runtime_base && manifest_.contains("mission")) {
    manifest_["mission"]["api"] = *options.runtime_base + "/v1/jobs";
    manifest_["mission"]["health"] = *options.runtime_base + "/health";
  }
  const std::string file = manifest_["remote"]["manifest"].get<std::string>();
  write_whole(channel_dir_ / file, to_text(manifest_, 2));

  server_ = std::make_unique<FaultServer>(channel_dir_, 32, "/" + channel);
  server_->faults.rate = options.rate;
}

std::string DemoFeed::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }

const DemoArtifact& DemoFeed::artifact(const std::string& file) const {
  for (const auto& a : artifacts_)
    if (a.file == file) return a;
  throw std::runtime_error("demo feed: no artifact " + file);
}

void DemoFeed::corrupt(const std::string& file) {
  const DemoArtifact& a = artifact(file);
  // Same length, other content: only the digest check can tell.
  make_test_file(channel_dir_ / a.file, a.size, 0xBAD);
}

void DemoFeed::restore(const std::string& file) {
  const DemoArtifact& a = artifact(file);
  std::uint32_t pattern = 1;
  for (const auto& other : artifacts_) {
    if (other.file == file) break;
    ++pattern;
  }
  make_test_file(channel_dir_ / a.file, a.size, pattern);
}

std::size_t DemoFeed::gets_of(const std::string& file) const {
  std::size_t n = 0;
  for (const auto& s : server_->served())
    if (s.method == "GET" && s.name == file) ++n;
  return n;
}

}  // namespace dh::test
