#pragma once
// The switch between the normal window and the compact pill in the corner of the work area.
#include <cstdint>

#include "platform/result.hpp"
#include "shell/app_context.hpp"
#include "shell/command_call.hpp"

namespace dh::shell {

// Logical sizes of the pill; the normal form is the window's configured size (app_context.hpp).
inline constexpr int pill_width = 400;
inline constexpr int pill_height = 104;
inline constexpr int pill_margin = 18;

// The value as a 32-bit signed integer: the fraction dropped (toward zero), values beyond the
// range at the nearest limit, NaN as 0.
int32_t to_i32_saturating(double value);

// Where the pill goes on a monitor, in physical pixels.
struct PillPlace {
  int32_t width = 0;   // 400 x scale
  int32_t height = 0;  // 104 x scale
  int32_t margin = 0;  // 18 x scale
  int32_t left = 0;    // x + w - width - margin, computed in 64 bits and saturated
  int32_t top = 0;     // y + h - height - margin, likewise
};
PillPlace pill_place(const Monitor& monitor);

// The window steps of mini mode, strictly in order; the first that fails ends it with its text and
// the steps already done stay done. On: no minimum, fixed size, 400 x 104, always on top, then
// (when a monitor is reported) the bottom-right corner of its work area. Off: not on top,
// resizable, minimum 940 x 620, 1180 x 720, centred.
Result<void> set_mini(Window& window, bool on);

}  // namespace dh::shell
