#include "engine/mission.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "engine/sync.hpp"
#include "manifest/paths.hpp"
#include "platform/files.hpp"
#include "platform/json_text.hpp"
#include "platform/unicode_text.hpp"

namespace dh {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view mission_comp = "mission";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool is_control(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// A dotted-decimal IPv4 address in its plain form (four parts, no leading zeros) in 127.0.0.0/8.
// Other spellings that resolvers accept ("127.1", octal parts) are refused, never guessed at.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  unsigned first = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (!platform::all_ascii_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    unsigned v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

// The submitter's view of the manifest's mission endpoints, expanded against the folders.
struct Endpoints {
  std::string api;
  std::optional<std::string> health;
  std::optional<std::string> token_file;
};

// One save's file write at a time: two saves must not share the temporary sibling.
std::mutex mission_file_mutex;

// How one pass of the submitter ended.
enum class Pass { retry, end };

class Submitter {
 public:
  Submitter(std::weak_ptr<Engine> engine, Endpoints endpoints, MissionTiming timing,
            std::shared_ptr<platform::HttpClient> client, uint64_t generation)
      : engine_(std::move(engine)),
        endpoints_(std::move(endpoints)),
        timing_(timing),
        client_(std::move(client)),
        handled_(generation) {}

  // Passes every `retry` until the deadline, a post that got an answer, or the engine's end.
  void run(std::stop_token st) {
    // A stop (the engine shutting down) also ends a request in flight.
    std::atomic<bool> stopped{false};
    std::stop_callback on_stop(st, [&] { stopped.store(true); });
    cancel_ = &stopped;
    const auto deadline = Clock::now() + timing_.deadline;
    while (!st.stop_requested() && Clock::now() < deadline) {
      {
        auto engine = engine_.lock();
        if (!engine) return;
        if (pass(*engine) == Pass::end) return;
      }
      if (!sleep_for(timing_.retry, st)) return;
    }
  }

  // The generation of the newest pending mission this submitter has taken care of.
  uint64_t handled() const { return handled_; }
  void take_over(uint64_t generation) { handled_ = generation; }

 private:
  Pass pass(Engine& engine) {
    if (!engine.core_ready_.load()) return Pass::retry;

    if (endpoints_.health) {
      platform::HttpRequest req;
      req.url = *endpoints_.health;
      req.cancel = cancel_;
      auto r = client_->fetch(req);
      if (!r || r->head.status < 200 || r->head.status > 299) return Pass::retry;
    }

    auto pending = engine.pending_mission_.copy();
    if (!pending) return Pass::end;
    if (pending->generation > handled_) handled_ = pending->generation;

    std::string token;
    if (endpoints_.token_file) {
      auto content = platform::read_file(*endpoints_.token_file);
      auto fit = mission_token(content ? *content : std::string());
      if (!fit) {
        engine.log("error", mission_comp, "Mission not sent: the runtime's token file does not hold a usable token");
        return Pass::end;
      }
      token = std::move(*fit);
    }

    platform::HttpRequest req;
    req.method = "POST";
    req.url = endpoints_.api;
    req.body = mission_request_body(*pending);
    req.cancel = cancel_;
    req.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto r = client_->fetch(req);
    if (!r) return Pass::retry;

    const long status = r->head.status;
    if (status >= 200 && status <= 299) {
      json reply = json::parse(r->body, nullptr, false);
      if (reply.is_discarded()) reply = nullptr;
      // Only the mission that was posted leaves; a newer save stays for the next pass.
      engine.pending_mission_.with([&](std::optional<PendingMission>& p) {
        if (p && p->generation == pending->generation) p.reset();
      });
      auto field = [&](const char* key) -> json {
        if (!reply.is_object()) return nullptr;
        auto it = reply.find(key);
        return it == reply.end() ? json(nullptr) : *it;
      };
      json id = field("id");
      engine.log("ok", mission_comp,
                 fmt::format("First night queued ({})", id.is_string() ? id.get<std::string>() : std::string("job")));
      json milestone = json::object();
      milestone["kind"] = "mission-queued";
      milestone["jobId"] = id;
      milestone["status"] = field("status");
      milestone["estimatedStart"] = field("estimated_start");
      milestone["window"] = pending->window;
      milestone["t"] = engine.t();
      engine.remember_mission_queued(milestone);
      engine.emit("engine:milestone", std::move(milestone));
      return Pass::end;
    }
    if (status == 401 || status == 403) return Pass::retry;
    engine.log("warn", mission_comp, fmt::format("Runtime refused the mission (HTTP {}); it is saved for later", status));
    return Pass::end;
  }

  std::weak_ptr<Engine> engine_;
  Endpoints endpoints_;
  MissionTiming timing_;
  std::shared_ptr<platform::HttpClient> client_;
  uint64_t handled_;
  const std::atomic<bool>* cancel_ = nullptr;
};

std::shared_ptr<platform::HttpClient> mission_client(const MissionTiming& timing) {
  platform::HttpOptions o;  // no user agent of the installer's own
  o.overall_timeout = timing.request_timeout;
  o.direct = true;
  return platform::HttpClient::create(o);
}

// The submitter's task body. `generation` is that of the save that started it.
void submit_mission(std::weak_ptr<Engine> weak, MissionCfg cfg, MissionTiming timing, uint64_t generation,
                    std::stop_token st) {
  Endpoints endpoints;
  {
    auto engine = weak.lock();
    if (!engine) return;
    // Another submitter runs and posts the newest pending mission.
    if (engine->mission_running_.exchange(true)) return;

    const Dirs dirs = engine->dirs();
    endpoints.api = expand_placeholders(cfg.api.value_or(""), dirs);
    if (cfg.health) endpoints.health = expand_placeholders(*cfg.health, dirs);
    if (cfg.token_file) endpoints.token_file = expand_placeholders(*cfg.token_file, dirs);
    // The token and the mission go to the runtime on this machine and nowhere else.
    if (!is_loopback_url(endpoints.api) || (endpoints.health && !is_loopback_url(*endpoints.health))) {
      engine->log("error", mission_comp, "Mission not sent: the runtime's addresses are not on this machine");
      engine->mission_running_.store(false);
      return;
    }
  }

  auto client = mission_client(timing);
  Submitter submitter(weak, std::move(endpoints), timing, std::move(client), generation);
  for (;;) {
    submitter.run(st);
    auto engine = weak.lock();
    if (!engine) return;
    engine->mission_running_.store(false);
    // A save that came while this submitter was ending saw the flag still set and left its
    // mission to this one: look again now that the flag is down.
    uint64_t newer = engine->pending_mission_.read([&](const std::optional<PendingMission>& p) -> uint64_t {
      return p && p->generation > submitter.handled() ? p->generation : 0;
    });
    if (newer == 0 || st.stop_requested()) return;
    if (engine->mission_running_.exchange(true)) return;  // a new submitter took over
    submitter.take_over(newer);
  }
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  for (char c : url)
    if (is_control(c) || c == ' ') return false;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, sep);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user part ("127.0.0.1@elsewhere") or an escape would let the address name another host.
  if (authority.find_first_of("@\\%") != std::string_view::npos) return false;

  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!platform::all_ascii_digits(port)) return false;
    }
    return host == "::1";
  }
  auto colon = authority.find(':');
  host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    if (!platform::all_ascii_digits(port) || port.size() > 5) return false;
  }
  return iequals(host, "localhost") || is_loopback_ipv4(host);
}

std::optional<std::string> mission_token(std::string_view file_content) {
  std::string_view t = platform::trim_space(file_content);
  if (t.size() > max_mission_token_bytes) return std::nullopt;
  for (char c : t)
    if (is_control(c)) return std::nullopt;
  return std::string(t);
}

std::string mission_request_body(const PendingMission& mission) {
  json message = json::object();
  message["role"] = "user";
  message["content"] = mission.text;
  json body = json::object();
  body["kind"] = "best_of_n";
  body["app"] = "installer";
  body["window"] = mission.window;
  body["messages"] = json::array({message});
  return to_text(body);
}

Result<nlohmann::json> Engine::save_mission(std::string_view text, std::optional<std::string_view> window) {
  std::string_view trimmed = platform::trim_space(text);
  if (trimmed.empty()) return fail("Write a mission first");

  const auto shared = shared_manifest();
  const Manifest& m = *shared;
  const Dirs d = dirs();
  const MissionCfg cfg = m.mission.value_or(MissionCfg{});
  std::string chosen = window ? std::string(*window) : cfg.window.value_or("quiet");
  std::string file = expand_placeholders(cfg.file.value_or("{data}/first-mission.json"), d);
  std::filesystem::path path(file);

  if (path.has_parent_path()) {
    if (auto made = platform::create_dirs(path.parent_path()); !made) return fail(made.error());
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  json doc = json::object();
  doc["createdAt"] = secs.count() < 0 ? uint64_t{0} : static_cast<uint64_t>(secs.count());
  doc["mission"] = std::string(trimmed);
  doc["platform"] = m.platform.id;
  doc["source"] = "installer";
  doc["window"] = chosen;
  {
    // Through a temporary sibling that replaces the file: never half-written.
    std::lock_guard lock(mission_file_mutex);
    if (auto w = platform::replace_file(path, to_text(doc, 2)); !w) return fail(w.error());
  }

  const bool will_queue = cfg.api.has_value();
  if (will_queue) {
    uint64_t generation = 0;
    pending_mission_.with([&](std::optional<PendingMission>& p) {
      generation = mission_generation_.fetch_add(1) + 1;
      p = PendingMission{std::string(trimmed), chosen, generation};
    });
    std::weak_ptr<Engine> weak = weak_from_this();
    auto started = spawn("mission", [weak, cfg, timing = mission_timing_, generation](std::stop_token st) {
      submit_mission(weak, cfg, timing, generation, st);
    });
    if (!started && !started.error().is(ErrorKind::cancelled))
      log("error", mission_comp, "Mission not sent: " + task_start_error("mission", started.error()));
  }
  json out = json::object();
  out["file"] = file;
  out["willQueue"] = will_queue;
  return out;
}

}  // namespace dh
