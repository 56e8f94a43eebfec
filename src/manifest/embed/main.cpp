// Build step: reads the default manifest with the program's own reader and, only when it is
// readable, writes it out as a C++ byte array.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "manifest/manifest.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: dh_manifest_embed MANIFEST.json OUT.cpp\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fmt::print(stderr, "{}: cannot read\n", argv[1]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = dh::Manifest::from_json(text);
  if (!m) {
    fmt::print(stderr, "{}: the default manifest is unreadable: {}\n", argv[1], m.error());
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from default_manifest.json by the build; do not edit.\n"
         "#include <cstddef>\n"
         "extern \"C\" const unsigned char dh_default_manifest_bytes[] = {";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 16 == 0) out << "\n ";
    out << fmt::format(" 0x{:02x},", static_cast<unsigned char>(text[i]));
  }
  out << "\n  0x00};\n"
      << "extern \"C\" const std::size_t dh_default_manifest_size = " << text.size() << ";\n";

  // Written through a sibling so that a failed build leaves no half-written source behind.
  std::filesystem::path target(argv[2]);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f.flush()) {
      fmt::print(stderr, "write {}: failed\n", tmp.string());
      return 1;
    }
  }
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    fmt::print(stderr, "rename {}: {}\n", target.string(), ec.message());
    return 1;
  }
  return 0;
}
