/*
 * Gives tests folders and environment values that destructors remove or put back, file helpers,
 * and a check whether a process still runs. A folder that cannot be made throws, while
 * ScratchDir's cleanup uses error codes, since an exception leaving a destructor would end the
 * program.
 */
#include "support/scratch.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace dh::test {

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X's in this buffer, so it needs a writable string, and the final name
  // is read back from it.
  std::string tmpl = (std::filesystem::temp_directory_path() / "dh-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Make every folder writable again first: tests take rights away to provoke refusals.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // An unset variable leaves old_ empty, so the destructor removes it again instead of setting an
  // empty string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void write_script(const std::filesystem::path& file, const std::string& content) {
  write_file(file, content);
  std::filesystem::permissions(file, std::filesystem::perms(0755));
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool process_alive(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself hold ')', so the last one is sought: in "7 (a) b) S
  // 1" the state S stands two characters after it. If the process went away meanwhile, the text is
  // empty and it counts as ended.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace dh::test
