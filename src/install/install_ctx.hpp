#pragma once
// What the install worker hands to every install step of one component.
#include <functional>
#include <string>

#include "manifest/paths.hpp"

namespace dh {

struct InstallCtx {
  Dirs dirs;  // every path template is expanded against these
  // Takes one progress line; the worker logs it for the component (or drops it).
  std::function<void(const std::string&)> log;
  bool terminal = false;  // the engine runs in the terminal installer

  void say(const std::string& line) const {
    if (log) log(line);
  }
};

}  // namespace dh
