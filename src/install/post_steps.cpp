/*
 * Runs what a component's manifest asks for after its installation, step by step in the listed
 * order. Within a step a JSON merge comes first, then a command, then a wait until a URL answers
 * with success. A failing step ends the run with an error prefixed by its label, unless it is
 * optional; then the text is logged as a warning and the next step follows.
 */
#include "install/post_steps.hpp"

#include <vector>

#include <fmt/format.h>

#include "engine/sync.hpp"
#include "install/merge_json.hpp"
#include "install/run.hpp"
#include "manifest/paths.hpp"
#include "platform/http.hpp"
#include "platform/redact.hpp"

namespace dh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t default_health_seconds = 30;
// Bounds one request, so a server that accepts but never answers uses up one attempt and not the
// whole wait.
constexpr std::chrono::milliseconds health_request_limit{3000};
constexpr std::chrono::milliseconds health_pause{500};

// Needs a non-empty step.run, which run_step checks; front() on an empty list would be undefined.
// Each part is expanded separately, so a folder with spaces remains one argument.
Result<void> run_step_command(const PostStep& step, const InstallCtx& ctx) {
  std::vector<std::string> argv;
  argv.reserve(step.run.size());
  for (const auto& part : step.run) argv.push_back(expand_placeholders(part, ctx.dirs));
  const std::string program = argv.front();
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (step.elevated) return run_elevated(program, args);
  // No elevated retry here: a step that needs rights says so with `elevated`.
  auto output = run_command(program, args);
  if (!output) return fail(output.error());
  return check_exit(std::move(*output), program);
}

// Needs step.health to be set. The deadline is tested after a request, so a timeout of 0 still
// gets one attempt, and a wait may outlast its deadline by the request in progress.
Result<void> wait_healthy(const PostStep& step, const InstallCtx& ctx) {
  const std::string url = expand_placeholders(*step.health, ctx.dirs);
  const auto deadline = deadline_after(Clock::now(), step.timeout_sec.value_or(default_health_seconds));
  platform::HttpOptions options;
  options.overall_timeout = health_request_limit;
  auto client = platform::HttpClient::create(options);
  platform::HttpRequest request;
  request.url = url;
  for (;;) {
    // Only the status matters: the body is stopped as soon as the head is in.
    long status = 0;
    (void)client->stream(
        request,
        [&](const platform::HttpHead& head) {
          status = head.status;
          return false;
        },
        [](std::string_view) { return false; });
    // Without a response head the status is still 0 and counts as not up, like 404 or 503; 204
    // ends the wait.
    if (status >= 200 && status <= 299) return {};
    if (Clock::now() >= deadline) return fail(fmt::format("{} did not come up in time", platform::hide_passwords(url)));
    // The engine shutting down ends the wait early.
    if (!sleep_for(health_pause, ctx.stop)) return fail(cancelled_error());
  }
}

// The order matters: the command may start a program that reads the merged file, and the health
// check may wait for that program.
Result<void> run_step(const PostStep& step, const InstallCtx& ctx) {
  if (step.write_json) {
    const auto path = expand_placeholders(step.write_json->path, ctx.dirs);
    if (auto ok = merge_json_file(path, expand_placeholders_json(step.write_json->merge, ctx.dirs)); !ok) return ok;
  }
  if (!step.run.empty()) {
    if (auto ok = run_step_command(step, ctx); !ok) return ok;
  }
  if (step.health) return wait_healthy(step, ctx);
  return {};
}

}  // namespace

// Caps the deadline, since adding a huge manifest value would overflow the clock's signed count.
// With room for 1000 seconds, 999 is added normally and 1000 gives the maximum.
Clock::time_point deadline_after(Clock::time_point from, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - from).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return from + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Returns `status` unchanged when no mandatory step fails. Steps already done are not undone by a
// later failure.
Result<std::string> run_post_steps(Engine& engine, const Component& component, const InstallCtx& ctx,
                                   std::string status) {
  for (const auto& step : component.post) {
    if (step.os && *step.os != "windows") continue;
    engine.set_phase(component.id, Phase::configuring, step.label);
    auto done = run_step(step, ctx);
    if (done) continue;
    std::string text = fmt::format("{}: {}", step.label, done.error());
    if (!step.optional) return fail(text);
    engine.log("warn", component.id, text);
  }
  return status;
}

}  // namespace dh
