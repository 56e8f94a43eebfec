// The ticker: started once per engine by Engine::create. It holds the engine weakly, so that the
// engine can end, and stops at once when the engine shuts down.
#include <memory>
#include <stop_token>
#include <utility>

#include "engine/engine.hpp"
#include "engine/snapshot.hpp"
#include "engine/sync.hpp"

namespace dh {

void spawn_ticker(const std::shared_ptr<Engine>& engine) {
  std::weak_ptr<Engine> weak = engine;
  auto started = engine->spawn("ticker", [weak](std::stop_token st) {
    TickFilter filter;
    // A fresh sleep each pass: the period is the sleep plus the snapshot's own time.
    while (sleep_for(tick_period, st)) {
      auto e = weak.lock();
      if (!e) return;
      auto snap = e->snapshot();
      if (filter.pass(snap)) e->emit("engine:tick", std::move(snap));
    }
  });
  // Without a thread there are no ticks; the engine works all the same and says why.
  if (!started && !started.error().is(ErrorKind::cancelled))
    engine->log("error", std::nullopt, task_start_error("tick", started.error()));
}

}  // namespace dh
