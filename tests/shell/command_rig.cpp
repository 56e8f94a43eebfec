#include "command_rig.hpp"

#include "install/keys_phase.hpp"
#include "platform/json_text.hpp"

namespace dh::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CommandRig::CommandRig() {
  runtime.get("/health", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  runtime.start();
  feed = std::make_unique<DemoFeed>(box / "feed", DemoFeedOptions{.runtime_base = "http://127.0.0.1:" + std::to_string(runtime.port())});
  feed_env = std::make_unique<ScopedEnv>("OSTRAVANE_INSTALLERS_URL", feed->base_url());
  fs::create_directories(payload());
  // A discrete GPU for the probe, so that PowerShell is never asked.
  write_script(kit.bin() / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4090, 24564'\n");
  kit.tool("xdg-open");
}

CommandRig::~CommandRig() {
  state.shutdown(10s);
  if (engine) engine->shutdown(5s);
}

void CommandRig::start_engine() {
  auto manifest = Manifest::from_json(to_text(feed->manifest()));
  ASSERT_TRUE(manifest) << manifest.error();
  engine = Engine::create(std::move(*manifest), payload_dir(payload()), sink, false);
  engine->set_installer(installer_with_keys());
  ASSERT_TRUE(state.set_engine(engine));
}

Answer CommandRig::call(const std::string& name, nlohmann::json args, std::shared_ptr<shell::Window> window) {
  return call_command(state, name, std::move(args), std::move(window));
}

bool CommandRig::milestone_seen(std::string_view kind) const {
  for (const auto& m : sink->payloads("engine:milestone"))
    if (m["kind"] == kind) return true;
  return false;
}

std::string CommandRig::all_events_text() const {
  std::string out;
  for (const auto& e : sink->events()) out += e.name + " " + to_text(e.payload) + "\n";
  return out;
}

std::shared_ptr<AnswerBox> send_command(shell::ShellState& state, const std::string& name, nlohmann::json args,
                                        std::shared_ptr<shell::Window> window) {
  auto box = std::make_shared<AnswerBox>();
  shell::CommandCall c;
  c.name = name;
  c.args = std::move(args);
  c.window = std::move(window);
  c.resolve = [box](nlohmann::json v) { box->take(true, std::move(v), {}); };
  c.reject = [box](std::string e) { box->take(false, nullptr, std::move(e)); };
  EXPECT_TRUE(shell::dispatch_command(c, state)) << name;
  return box;
}

Answer call_command(shell::ShellState& state, const std::string& name, nlohmann::json args,
                    std::shared_ptr<shell::Window> window) {
  auto box = send_command(state, name, std::move(args), std::move(window));
  auto answer = box->wait(120s);
  EXPECT_TRUE(answer) << "no answer to " << name;
  if (!answer) return Answer{};
  EXPECT_NE(answer->thread, std::this_thread::get_id()) << name;
  EXPECT_EQ(box->answers(), 1) << name;
  return *answer;
}

}  // namespace dh::test
