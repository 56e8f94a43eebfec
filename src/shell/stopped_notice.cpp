/*
 * Composes the notice's sentences from the caller's figures and the engine's current state. The
 * install and close texts follow one of three cases, tested in this order: nothing committed,
 * install still running, all done. Nothing is stored between calls, so a caller can ask again as
 * the install moves on.
 */
#include "shell/stopped_notice.hpp"

#include <fmt/format.h>

#include "engine/engine.hpp"

namespace dh::shell {

StoppedNotice stopped_notice(std::string_view why, std::size_t times, long minutes, const Engine* engine) {
  StoppedNotice n;
  n.title = "The installer's page stopped";
  n.why = fmt::format("Its web process {} {} times within {} minutes, so it is not loaded again.", why, times, minutes);
  if (!engine || !engine->committed_.load()) {
    n.install = "Nothing was being installed. What was downloaded so far is kept for the next run.";
    n.close = "Close this window to end the installer.";
    return n;
  }
  std::size_t finished = 0, placed = 0;
  const auto order = engine->order_.copy();
  for (const auto& id : order) {
    const Phase p = engine->phase_of(id);
    if (p == Phase::done) ++placed;
    // A failed component counts as finished but not as placed: with five in the order, three done
    // and one in error, placed is 3, finished 4 and failed 1.
    if (p == Phase::done || p == Phase::error) ++finished;
  }
  const std::size_t failed = finished - placed;
  if (!engine->all_done_.load()) {
    n.install = fmt::format("The install goes on without it: {} of {} components finished{}.", finished, order.size(),
                            failed ? fmt::format(", {} failed", failed) : std::string());
    n.close = "You can leave this window open until the install is done, or close it now: what is not finished is "
              "kept and resumes when you run setup again.";
    return n;
  }
  n.install = fmt::format("The install has finished: {} of {} components are in place{}.", placed, order.size(),
                          failed ? "; run setup again to retry the others" : "");
  n.close = "Close this window to end the installer.";
  return n;
}

}  // namespace dh::shell
