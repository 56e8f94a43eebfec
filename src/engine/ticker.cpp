// The ticker of the snapshot: started once per engine by Engine::create. It is filled in with the
// snapshot; until then an engine emits no ticks.
#include "engine/engine.hpp"

namespace dh {

void spawn_ticker(const std::shared_ptr<Engine>&) {}

}  // namespace dh
