#include "platform/module.hpp"

#include <dlfcn.h>

namespace dh::platform {

Result<Module> Module::open(const std::filesystem::path& path) {
  // A path with a slash is taken as it is: the loader looks nowhere else. Functions are bound on
  // their first call, as for the program's own libraries: binding all of the toolkit's at once
  // costs the window a quarter of a second.
  std::error_code ec;
  const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) return fail(ec.message());
  void* handle = ::dlopen(absolute.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(why ? why : "cannot be loaded");
  }
  return Module(handle);
}

Result<Module> Module::open_system(const char* file_name) {
  void* handle = ::dlopen(file_name, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(why ? why : "cannot be loaded");
  }
  return Module(handle);
}

void* Module::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace dh::platform
