#pragma once
// What the window says in its own words once its page has stopped for good: why, what becomes of
// the install, and how to close. Nothing here touches GTK.
#include <cstddef>
#include <string>
#include <string_view>

namespace dh {
class Engine;
}

namespace dh::shell {

struct StoppedNotice {
  std::string title;
  std::string why;
  std::string install;  // changes while the install goes on
  std::string close;
};

// `why` tells how the page's process ended ("crashed" …), `times` within `minutes`; `engine` may
// be null (no engine yet).
StoppedNotice stopped_notice(std::string_view why, std::size_t times, long minutes, const Engine* engine);

}  // namespace dh::shell
