#pragma once
// How often the window brings its page back after the page's process ended: a few times in a
// short span, then no more, so that a page that cannot live does not restart for ever. Nothing
// here touches GTK.
#include <chrono>
#include <cstddef>
#include <vector>

namespace dh::shell {

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t allowed = 3;
  static constexpr std::chrono::minutes span{2};

  // The page's process ended at `now`: true when the page is to be loaded again, false once it has
  // been brought back `allowed` times within the last `span` (and from then on).
  bool ended(Clock::time_point now) {
    if (given_up_) return false;
    std::erase_if(ends_, [&](Clock::time_point t) { return now - t >= span; });
    if (ends_.size() >= allowed) {
      given_up_ = true;
      return false;
    }
    ends_.push_back(now);
    return true;
  }
  // The ends counted within the span, the one that made it give up included.
  std::size_t recent() const { return ends_.size() + (given_up_ ? 1 : 0); }
  bool given_up() const { return given_up_; }

 private:
  std::vector<Clock::time_point> ends_;
  bool given_up_ = false;
};

}  // namespace dh::shell
