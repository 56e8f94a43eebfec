// The recording fake: installed under any tool's name (a link named "tar", "apt-get" ...), it
// appends {"args": [...], "cwd": "..."} as one JSON line to "<kit>/<name>.log", prints
// "<kit>/<name>.stdout" and "<kit>/<name>.stderr" when they exist, and exits with the number in
// "<kit>/<name>.exit" (0 without one).
#include <cstdio>

#include "fake_common.hpp"

int main(int argc, char** argv) {
  std::string name = std::filesystem::path(argv[0]).filename().string();
  auto kit = fake::kit_dir();
  if (!kit) {
    std::fprintf(stderr, "%s (fake): DH_FAKE_DIR is not set\n", name.c_str());
    return 127;
  }
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  if (!fake::append_line(*kit / (name + ".log"), {{"args", args}, {"cwd", fake::current_dir()}})) {
    std::fprintf(stderr, "%s (fake): cannot write its log\n", name.c_str());
    return 126;
  }
  if (auto out = fake::read_config(*kit / (name + ".stdout"))) std::fwrite(out->data(), 1, out->size(), stdout);
  if (auto err = fake::read_config(*kit / (name + ".stderr"))) std::fwrite(err->data(), 1, err->size(), stderr);
  std::fflush(stdout);
  int code = 0;
  if (auto text = fake::read_config(*kit / (name + ".exit"))) code = std::atoi(text->c_str());
  return code;
}
