#pragma once
// The snapshot: the engine's live state as one JSON record (Engine::snapshot, engine/snapshot.cpp),
// and the ticker that pushes it to the front end as "engine:tick" (engine/ticker.cpp).
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace dh {

// The ticker sleeps this long after each snapshot.
inline constexpr std::chrono::milliseconds tick_period{100};
// Passes after which a snapshot is emitted even with an unchanged signature.
inline constexpr int tick_forced_every = 10;

// Which snapshots become ticks: one whose signature differs from the last emitted one, and at
// the latest the one of every tenth pass.
class TickFilter {
 public:
  // Counts one pass; true when this snapshot is to be emitted.
  bool pass(const nlohmann::json& snapshot);

 private:
  std::string last_sig_;
  int passes_ = 0;
};

}  // namespace dh
