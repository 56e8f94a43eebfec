/*
 * Turns the window into the pill and back through the Window interface, one step after another.
 * The pill's place comes from the monitor's scale and work area, in physical pixels. Conversions
 * saturate, so extreme values stop at a limit instead of wrapping.
 */
#include "shell/mini_mode.hpp"

#include <cmath>
#include <limits>

namespace dh::shell {

namespace {

int32_t clamp_i32(int64_t v) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

int32_t to_i32_saturating(double value) {
  if (std::isnan(value)) return 0;
  // Compared as doubles before any conversion: converting an out-of-range double is undefined.
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::trunc(value));
}

PillPlace pill_place(const Monitor& m) {
  PillPlace p;
  p.width = to_i32_saturating(pill_width * m.scale);
  p.height = to_i32_saturating(pill_height * m.scale);
  p.margin = to_i32_saturating(pill_margin * m.scale);
  // Starting from int64_t widens the whole sum before it can overflow. At scale 2 with x 0 and
  // width 3840: 3840 - 800 - 36 = 3004.
  p.left = clamp_i32(int64_t{m.x} + m.width - p.width - p.margin);
  p.top = clamp_i32(int64_t{m.y} + m.height - p.height - p.margin);
  return p;
}

Result<void> set_mini(Window& w, bool on) {
  if (on) {
    // The normal minimum is larger than the pill, so it has to go before the resize.
    if (auto r = w.set_min_size(std::nullopt); !r) return r;
    if (auto r = w.set_resizable(false); !r) return r;
    if (auto r = w.set_size(pill_width, pill_height); !r) return r;
    if (auto r = w.set_always_on_top(true); !r) return r;
    auto monitor = w.current_monitor();
    if (!monitor) return fail(monitor.error());
    if (!*monitor) return {};  // no monitor reported: the pill stays where it is
    const PillPlace p = pill_place(**monitor);
    // Physical pixels here, while set_size above took logical ones.
    return w.set_position(p.left, p.top);
  }
  if (auto r = w.set_always_on_top(false); !r) return r;
  if (auto r = w.set_resizable(true); !r) return r;
  if (auto r = w.set_min_size(std::pair{normal_min_width, normal_min_height}); !r) return r;
  if (auto r = w.set_size(normal_width, normal_height); !r) return r;
  // Comes after set_size because centring works from the size last asked for.
  return w.center();
}

}  // namespace dh::shell
