#pragma once
// Shared modules of the program's own, opened while it runs.
#include <filesystem>

#include "platform/result.hpp"

namespace dh::platform {

class Module {
 public:
  // Opens the module at this path (never searched for elsewhere). It stays loaded until the
  // process ends.
  static Result<Module> open(const std::filesystem::path& path);
  // Opens a library of the system by its file name ("libcurl.so.4"), found where the system's
  // loader looks for the libraries a program links.
  static Result<Module> open_system(const char* file_name);

  // The address of a function or object the module exports; null when it has none of that name.
  void* symbol(const char* name) const;

 private:
  explicit Module(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace dh::platform
