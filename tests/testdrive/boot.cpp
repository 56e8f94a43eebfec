// testdrive boot [MANIFEST_FILE]: builds an engine as the terminal installer does (the embedded
// manifest, or the given document), writes every event as one JSON line on standard error, boots
// and prints the boot record as one line of compact JSON on standard output. The environment
// (OSTRAVANE_SANDBOX, OSTRAVANE_OFFLINE, OSTRAVANE_INSTALLERS_URL, OSTRAVANE_PAYLOAD_DIR,
// OSTRAVANE_AUTOPLAY) applies as in the installer.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "engine/boot.hpp"
#include "platform/json_text.hpp"
#include "testdrive.hpp"

namespace {

class StderrSink : public dh::EventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    nlohmann::json line = {{"event", std::string(name)}, {"payload", std::move(payload)}};
    std::string text = dh::to_text(line) + "\n";
    std::lock_guard lock(mutex_);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

int boot(std::span<char*> args) {
  if (args.size() > 1) {
    std::fputs("usage: testdrive boot [MANIFEST_FILE]\n", stderr);
    return 2;
  }
  dh::Manifest manifest = dh::Manifest::embedded();
  if (args.size() == 1) {
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", args[0]);
      return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto read = dh::Manifest::from_json(bytes);
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().c_str());
      return 1;
    }
    manifest = std::move(*read);
  }
  auto payload = dh::locate_payload(dh::installer_title(manifest));
  auto engine = dh::Engine::create(std::move(manifest), std::move(payload), std::make_shared<StderrSink>(), true);
  nlohmann::json record = engine->boot();
  std::puts(dh::to_text(record).c_str());
  engine->shutdown();
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("boot", "[MANIFEST_FILE] (events on stderr, the boot record on stdout)", boot);
