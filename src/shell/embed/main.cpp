// Build step: embeds a folder into the executable as a table of Brotli-compressed files with the
// script hashes of its content security policy, or a PNG image as raw RGBA pixels.
//   dh_shell_embed folder ROOT OUT.cpp QUALIFIED_FUNCTION
//   dh_shell_embed rgba IMAGE.png WIDTH HEIGHT OUT.cpp QUALIFIED_FUNCTION
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace {

// "'sha256-…'" of the bytes.
std::string csp_hash(std::string_view bytes) {
  const std::string hex = dh::platform::sha256_hex(bytes);
  std::vector<std::uint8_t> raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return fmt::format("'sha256-{}'", dh::platform::base64_encode(raw));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The contents of the document's inline <script> elements (those without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    const std::size_t after = at + 7;
    if (after < low.size() && !(std::isspace(static_cast<unsigned char>(low[after])) || low[after] == '>' || low[after] == '/')) {
      at = after;
      continue;
    }
    const std::size_t close = low.find('>', after);
    if (close == std::string::npos) break;
    const std::string tag = low.substr(after, close - after);
    bool has_src = false;
    for (std::size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 3)) {
      const bool start_ok = s == 0 || std::isspace(static_cast<unsigned char>(tag[s - 1]));
      std::size_t e = s + 3;
      while (e < tag.size() && std::isspace(static_cast<unsigned char>(tag[e]))) ++e;
      if (start_ok && (e == tag.size() || tag[e] == '=' || tag[e] == '/' || std::isspace(static_cast<unsigned char>(tag[e])))) {
        has_src = true;
        break;
      }
    }
    const std::size_t end = low.find("</script", close + 1);
    if (end == std::string::npos) break;
    if (!has_src) out.push_back(html.substr(close + 1, end - close - 1));
    at = end + 8;
  }
  return out;
}

std::string compress(const std::string& bytes, BrotliEncoderMode mode) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = 16;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

std::string byte_array(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n ";
    out += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  if (bytes.empty()) out += "0";
  return out;
}

std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::pair<std::string, std::string> split_name(const std::string& qualified) {
  const auto at = qualified.rfind("::");
  if (at == std::string::npos) return {"", qualified};
  return {qualified.substr(0, at), qualified.substr(at + 2)};
}

bool write_through_sibling(const fs::path& target, const std::string& text) {
  auto written = dh::platform::create_dirs(target.parent_path());
  if (written) written = dh::platform::replace_file(target, text);
  if (!written) fmt::print(stderr, "write {}: {}\n", target.string(), written.error());
  return written.has_value();
}

int embed_folder(const fs::path& root, const fs::path& out_file, const std::string& qualified) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = "/" + fs::relative(it->path(), root).generic_string();
    files.emplace_back(std::move(rel), it->path());
  }
  if (ec) {
    fmt::print(stderr, "{}: {}\n", root.string(), ec.message());
    return 1;
  }
  std::sort(files.begin(), files.end());

  const auto [ns, fn] = split_name(qualified);
  std::ostringstream arrays, entries, hashes, inline_lists, inline_entries;
  std::size_t index = 0, inline_count = 0;
  for (const auto& [rel, path] : files) {
    auto read = dh::platform::read_file(path);
    if (!read) {
      fmt::print(stderr, "{}: {}\n", path.string(), read.error().text);
      return 1;
    }
    const std::string& bytes = *read;
    const std::string ext = lower(path.extension().string());
    const bool text = ext == ".html" || ext == ".htm" || ext == ".js" || ext == ".mjs" || ext == ".css" ||
                      ext == ".json" || ext == ".svg" || ext == ".txt";
    const BrotliEncoderMode mode =
        ext == ".woff2" || ext == ".woff" || ext == ".ttf" ? BROTLI_MODE_FONT : (text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC);
    const std::string packed = compress(bytes, mode);
    if (packed.empty()) {
      fmt::print(stderr, "{}: compression failed\n", path.string());
      return 1;
    }
    arrays << "const std::uint8_t file" << index << "[] = {" << byte_array(packed) << "\n};\n";
    entries << "    {" << literal(rel) << ", {file" << index << ", " << packed.size() << "}, " << bytes.size()
            << "},\n";
    if (ext == ".js" || ext == ".mjs") hashes << "    " << literal(csp_hash(bytes)) << ",\n";
    if (ext == ".html" || ext == ".htm") {
      const auto scripts = inline_scripts(bytes);
      if (!scripts.empty()) {
        inline_lists << "const std::string_view inline" << inline_count << "[] = {\n";
        for (const auto& s : scripts) inline_lists << "    " << literal(csp_hash(s)) << ",\n";
        inline_lists << "};\n";
        inline_entries << "    {" << literal(rel) << ", inline" << inline_count << "},\n";
        ++inline_count;
      }
    }
    ++index;
  }

  std::ostringstream out;
  out << "// Generated by the build from " << root.filename().string() << "/; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n#include \"shell/frontend.hpp\"\n\n"
      << "namespace {\n\n"
      << arrays.str() << "\n"
      << "const dh::shell::EmbeddedFile files[] = {\n"
      << (files.empty() ? "    {\"\", {}, 0},\n" : entries.str()) << "};\n"
      << "const std::string_view script_hashes[] = {\n" << hashes.str() << "    \"\"};\n"
      << inline_lists.str()
      << "const dh::shell::InlineScriptHashes inline_hashes[] = {\n" << inline_entries.str() << "    {\"\", {}}};\n\n"
      << "}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "const ::dh::shell::FrontendTable& " << fn << "() {\n"
      << "  static const ::dh::shell::FrontendTable table{\n"
      << "      std::span(files, " << files.size() << "),\n"
      << "      std::span(script_hashes, std::size(script_hashes) - 1),\n"
      << "      std::span(inline_hashes, " << inline_count << ")};\n"
      << "  return table;\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
  return write_through_sibling(out_file, out.str()) ? 0 : 1;
}

int embed_rgba(const fs::path& png, int width, int height, const fs::path& out_file, const std::string& qualified) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!image) {
    fmt::print(stderr, "{}: {}\n", png.string(), error ? error->message : "cannot read");
    return 1;
  }
  const int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
  if (w != width || h != height || gdk_pixbuf_get_bits_per_sample(image) != 8 ||
      gdk_pixbuf_get_colorspace(image) != GDK_COLORSPACE_RGB) {
    fmt::print(stderr, "{}: {}x{} instead of {}x{} RGB(A)\n", png.string(), w, h, width, height);
    return 1;
  }
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  std::string rgba;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      rgba += static_cast<char>(p[0]);
      rgba += static_cast<char>(p[1]);
      rgba += static_cast<char>(p[2]);
      rgba += static_cast<char>(channels == 4 ? p[3] : 255);
    }
  g_object_unref(image);

  const auto [ns, fn] = split_name(qualified);
  std::ostringstream out;
  out << "// Generated by the build from " << png.filename().string() << "; do not edit.\n"
      << "#include <cstdint>\n#include <span>\n\n"
      << "namespace {\nconst std::uint8_t pixels[] = {" << byte_array(rgba) << "\n};\n}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "std::span<const std::uint8_t> " << fn << "() { return pixels; }\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
  return write_through_sibling(out_file, out.str()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv, argv + argc);
  if (a.size() == 5 && a[1] == "folder") return embed_folder(a[2], a[3], a[4]);
  if (a.size() == 7 && a[1] == "rgba") return embed_rgba(a[2], std::stoi(a[3]), std::stoi(a[4]), a[5], a[6]);
  std::fputs(
      "usage: dh_shell_embed folder ROOT OUT.cpp QUALIFIED_FUNCTION\n"
      "       dh_shell_embed rgba IMAGE.png WIDTH HEIGHT OUT.cpp QUALIFIED_FUNCTION\n",
      stderr);
  return 2;
}
