#pragma once
// Small test helpers: a scratch folder removed at the end of a test, a scoped environment
// variable, and executable scripts written into a folder.
#include <filesystem>
#include <optional>
#include <string>

namespace dh::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt removes) an environment variable and restores the old value at scope end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes a file with the given content and mode 0755.
void write_script(const std::filesystem::path& file, const std::string& content);
void write_file(const std::filesystem::path& file, const std::string& content);
std::string read_file(const std::filesystem::path& file);

// True while a process with this id exists and has not ended (a zombie counts as ended).
bool process_alive(long pid);

}  // namespace dh::test
