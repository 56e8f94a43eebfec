// Jobs, prefetch, deselect and commit.
#include "engine/engine.hpp"
#include "engine/job.hpp"

namespace dh {

void Engine::set_installer(std::shared_ptr<Installer> installer) {
  if (!installer) installer = unavailable_installer();
  installer_.replace(std::move(installer));
}

std::shared_ptr<Installer> Engine::installer() const { return installer_.copy(); }

}  // namespace dh
