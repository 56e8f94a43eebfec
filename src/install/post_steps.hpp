#pragma once
// A component's post-install steps: merge settings into a JSON file, run a command line, wait
// until a local HTTP endpoint answers. An optional step that fails only leaves a warning.
#include <chrono>
#include <cstdint>
#include <string>

#include "engine/engine.hpp"
#include "engine/installer.hpp"
#include "manifest/manifest.hpp"
#include "platform/result.hpp"

namespace dh {

// Runs the steps of `component.post` whose `os` is absent or exactly "windows", in order, each
// under the phase "configuring" with its label. A failing step reads "{label}: {cause}"; an
// optional one is logged as a warning and the next runs, any other ends the steps with that
// text. Returns `status` unchanged when no required step failed.
Result<std::string> run_post_steps(Engine& engine, const Component& component, const InstallCtx& ctx,
                                   std::string status);

// `from` plus `seconds`, saturating at the clock's end instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, std::uint64_t seconds);

}  // namespace dh
