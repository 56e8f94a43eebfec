#include "support/demo_feed.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "platform/crypto.hpp"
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

// A port on 127.0.0.1 that nobody listens on now, for the stand-in to take later.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("demo feed: no free port on 127.0.0.1");
  return ntohs(a.sin_port);
}

// A word for sh in single quotes.
std::string sh_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The app's setup in the stand-in's channel. Run as the real one is, "setup /S /D=FOLDER", it
// leaves FOLDER/Duskharbor.exe, which starts the stand-in; the token file lies where the
// manifest's mission expects it, relative to the app's folder. Comment lines after its end give
// it about `size` bytes, so its download shows like the others.
std::string stand_in_setup(const fs::path& program, int port, const std::string& token_file, std::uint64_t seconds,
                           std::uint64_t size) {
  std::string app = fmt::format(
      "#!/bin/sh\n"
      "# Duskharbor as the demo channel installs it: a stand-in that answers the runtime's health\n"
      "# check and takes the first mission on 127.0.0.1:{0} for {2} s, then ends.\n"
      "here=${{0%/*}}\n"
      "exec {1} demo-app --port {0} --home \"$here\"{3} --for {2}\n",
      port, sh_quoted(program.string()), seconds, token_file.empty() ? "" : " --token-file \"$here/" + token_file + "\"");
  std::string setup = fmt::format(
      "#!/bin/sh\n"
      "# The Duskharbor setup of the demo channel: \"setup /S /D=FOLDER\" leaves the app in FOLDER.\n"
      "set -e\n"
      "dest=\n"
      "for arg in \"$@\"; do\n"
      "  case $arg in /D=*) dest=${{arg#/D=}} ;; esac\n"
      "done\n"
      "if [ -z \"$dest\" ]; then echo 'usage: setup /S /D=FOLDER' >&2; exit 2; fi\n"
      "mkdir -p \"$dest\"\n"
      "cat > \"$dest/Duskharbor.exe.new\" <<'APP'\n"
      "{}"
      "APP\n"
      "chmod 755 \"$dest/Duskharbor.exe.new\"\n"
      "mv -f \"$dest/Duskharbor.exe.new\" \"$dest/Duskharbor.exe\"\n"
      "exit 0\n",
      app);
  for (std::uint64_t x = size; setup.size() < size;) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    setup += fmt::format("# {:016x}{:016x}{:016x}\n", x, ~x, x >> 7);
  }
  return setup;
}

// A tar archive (ustar) of one regular file.
std::string tar_of(const std::string& name, const std::string& content) {
  std::string header(512, '\0');
  // Fields by their offsets: name, mode, owner, group, size, time, checksum, type, magic.
  auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, fmt::format("{:011o}", content.size()));
  put(136, fmt::format("{:011o}", 1'700'000'000));
  put(148, "        ");
  header[156] = '0';
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  put(148, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  std::string out = header + content;
  out.append((512 - content.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

}  // namespace

std::string DemoFeed::pack_content(std::uint32_t version) {
  std::string out;
  std::uint64_t x = 0x2545F4914F6CDD1Dull * (version + 1);
  while (out.size() < 150'000) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += fmt::format("pack {} {:016x}\n", version, x);
  }
  out.resize(150'000);
  return out;
}

const DemoArtifact& DemoFeed::pack() const {
  for (const auto& a : artifacts_)
    if (a.component == pack_component) return a;
  throw std::runtime_error("demo feed: no pack");
}

void DemoFeed::publish_pack(std::uint32_t version) {
  const std::string archive = tar_of("pack.bin", pack_content(version));
  const std::string file = pack().file;
  // Another file renamed over the old one, as a server's files are replaced.
  write_whole(channel_dir_ / (file + ".new"), archive);
  fs::rename(channel_dir_ / (file + ".new"), channel_dir_ / file);
  for (auto& component : manifest_["components"]) {
    if (component["id"] != pack_component) continue;
    auto& artifact = component["artifacts"][0];
    artifact["method"] = "tar";
    artifact["dest"] = "{models}/pack";
    artifact["size"] = archive.size();
    artifact["sha256"] = platform::sha256_hex(archive);
  }
  for (auto& a : artifacts_)
    if (a.file == file) {
      a.size = archive.size();
      a.sha256 = platform::sha256_hex(archive);
    }
  write_whole(channel_dir_ / manifest_["remote"]["manifest"].get<std::string>(), to_text(manifest_, 2));
}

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
  std::string runtime_base = options.runtime_base.value_or("");
  if (options.stand_in && runtime_base.empty()) runtime_base = fmt::format("http://127.0.0.1:{}", free_loopback_port());
  const int runtime_port = runtime_base.empty() ? 0 : std::stoi(runtime_base.substr(runtime_base.rfind(':') + 1));
  // The mission's token file, relative to the app's folder; both lie under {localAppData}.
  std::string token_file;
  if (manifest_.contains("mission") && manifest_["mission"].value("tokenFile", "").starts_with("{localAppData}/"))
    token_file = "../" + manifest_["mission"]["tokenFile"].get<std::string>().substr(15);

  std::uint32_t pattern = 1;
  for (auto& component : manifest_["components"]) {
    const std::string id = component["id"].get<std::string>();
    const std::uint64_t scale = component.value("background", false) ? options.background_scale : 1;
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
      a.size = units * scale * options.unit + 17 * pattern;
      const bool app = artifact["method"] != "store";
      if (app && options.stand_in) {
        // The setup is run as the real one is; what it leaves is the stand-in.
        const std::string setup =
            stand_in_setup(*options.stand_in, runtime_port, token_file, options.stand_in_seconds, a.size);
        write_whole(channel_dir_ / a.file, setup);
        a.size = setup.size();
        a.sha256 = platform::sha256_hex(setup);
        fixed_[a.file] = setup;
        artifact["method"] = "nsis";
        ++pattern;
      } else {
        a.sha256 = make_test_file(channel_dir_ / a.file, a.size, pattern++);
        // The app is placed as a file where the launcher looks, instead of running an installer.
        if (app) artifact["method"] = "store";
      }
      artifact["size"] = a.size;
      artifact["sha256"] = a.sha256;
      artifact.erase("approxSize");
      artifact.erase("mirrors");
      artifact.erase("url");
      if (app) {
        artifact["dest"] = "{localAppData}/Duskharbor";
        artifact.erase("args");
      }
      artifacts_.push_back(std::move(a));
    }
  }
  if (!runtime_base.empty() && manifest_.contains("mission")) {
    manifest_["mission"]["api"] = runtime_base + "/v1/jobs";
    manifest_["mission"]["health"] = runtime_base + "/health";
  }
  if (options.elevated_key_store)
    for (auto& store : manifest_["keys"]["stores"])
      if (store["format"] == "ksbe") store["elevated"] = true;
  const std::string file = manifest_["remote"]["manifest"].get<std::string>();
  write_whole(channel_dir_ / file, to_text(manifest_, 2));
  if (options.tar_pack) publish_pack(1);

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
  if (auto it = fixed_.find(file); it != fixed_.end()) {
    write_whole(channel_dir_ / file, it->second);
    return;
  }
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
