/*
 * Serves the page's files out of a table of Brotli-compressed data built into the program. A
 * request path is decoded and matched to a table entry, with the main page as the fallback; the
 * entry is decompressed on first use and kept for later requests. The answer carries a MIME type
 * and, for HTML, a content security policy extended with the hashes of the scripts the table
 * knows. The table must be sorted by path, since lookups are binary searches, and a mutex guards
 * the cache of decompressed files.
 */
#include "shell/frontend.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace dh::shell {

namespace {

// Only the text is folded to lower case, and only for ASCII letters, so the suffix must be given
// in lower case.
bool ends_with_icase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes once, so "a%20b" gives "a b" and "%2541" gives "%41"; a plus sign stays as it is. A
// cut-off or non-hex escape such as "%4" or "%zz" rejects the whole text. The result can hold any
// byte.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string mime_type_for(std::string_view path, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> by_extension{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".icns", "image/icns"},
  }};
  // Each entry begins with a dot and must end the path, so ".js" does not catch "data.json" and
  // the order of the table does not matter.
  for (const auto& [ext, mime] : by_extension)
    if (ends_with_icase(path, ext)) return std::string(mime);
  // No known extension: the first bytes decide.
  auto starts = [&](std::string_view magic) { return content.starts_with(magic); };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  if (starts("GIF8")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  // Only the first 64 bytes are folded and searched, so a doctype that starts after a longer run
  // of white space is not seen here.
  std::string head(content.substr(0, 64));
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto first = head.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (head.compare(first, 14, "<!doctype html") == 0 || head.compare(first, 5, "<html") == 0))
    return "text/html; charset=utf-8";
  if (content.find('\0') == std::string_view::npos && platform::is_utf8(content)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The size must be the exact decompressed length. If 100 is given and the data holds 90 bytes,
// decoded comes back as 90 and the call fails; data longer than the buffer makes the decoder
// itself fail.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  // A zero-length output still needs a valid pointer.
  std::uint8_t empty = 0;
  auto* dst = size ? reinterpret_cast<std::uint8_t*>(out.data()) : &empty;
  if (BrotliDecoderDecompress(data.size(), data.data(), &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size)
    return fail("embedded file does not decompress");
  return out;
}

FrontendServer::FrontendServer(const FrontendTable& table, std::string csp) : table_(table), csp_(std::move(csp)) {}

// Finds an exact, case-sensitive path. The files must be in ascending byte order of their paths,
// or the binary search misses entries that exist.
const EmbeddedFile* FrontendServer::find(std::string_view path) const {
  auto it = std::lower_bound(table_.files.begin(), table_.files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it != table_.files.end() && it->path == path) return &*it;
  return nullptr;
}

// "/docs/" becomes "docs" and is tried as "/docs", "/docs.html" and "/docs/index.html", in that
// order. A path that matches nothing or does not decode gets the main page, so null means that the
// table has no "/index.html".
const EmbeddedFile* FrontendServer::resolve(std::string_view request_path) const {
  auto decoded = percent_decode(request_path);
  if (decoded) {
    std::string p = std::move(*decoded);
    if (p.ends_with('/')) p.pop_back();
    if (p.starts_with('/')) p.erase(0, 1);
    if (p.empty()) p = "index.html";
    const std::string key = "/" + p;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
      if (const EmbeddedFile* f = find(candidate)) return f;
  }
  return find("/index.html");
}

// The hashes of the script files go to every page, those of inline scripts only to the document
// that contains them. The path is therefore the table's own path, not the requested one.
std::string FrontendServer::csp_for(std::string_view path) const {
  std::string extra;
  for (std::string_view h : table_.script_hashes) extra += fmt::format(" {}", h);
  for (const auto& doc : table_.inline_hashes)
    if (doc.path == path)
      for (std::string_view h : doc.hashes) extra += fmt::format(" {}", h);
  if (extra.empty()) return csp_;
  // Append to the "script-src" directive, whose list keeps its own sources ('self').
  std::string out;
  std::size_t start = 0;
  bool placed = false;
  // The policy is copied directive by directive. The test is <= so that a policy ending in ';'
  // still gets its last, empty directive and the loop leaves through the break.
  while (start <= csp_.size()) {
    std::size_t end = csp_.find(';', start);
    if (end == std::string::npos) end = csp_.size();
    std::string_view directive(csp_.data() + start, end - start);
    out += directive;
    const auto name_at = directive.find_first_not_of(' ');
    // The name is 10 characters long and must be followed by a space or the end, which keeps
    // "script-src-elem" from matching. Only the first match is extended.
    if (!placed && name_at != std::string_view::npos && directive.substr(name_at).starts_with("script-src") &&
        (directive.size() == name_at + 10 || directive[name_at + 10] == ' ')) {
      out += extra;
      placed = true;
    }
    if (end == csp_.size()) break;
    out += ';';
    start = end + 1;
  }
  // A new script-src takes the place of default-src for scripts, so 'self' is named again to keep
  // the program's own script files allowed.
  if (!placed) out += fmt::format("; script-src 'self'{}", extra);
  return out;
}

Result<ServedFile> FrontendServer::serve(std::string_view request_path) const {
  const EmbeddedFile* file = resolve(request_path);
  if (!file) return fail("the front end has no index.html");
  std::string_view body;
  {
    // The lock is held while decompressing, so two threads asking for the same new file do the
    // work once. A failure is not stored, and the next request tries again.
    std::lock_guard lock(mutex_);
    auto it = plain_.find(file->path);
    if (it == plain_.end()) {
      auto bytes = brotli_decompress(file->brotli, file->size);
      if (!bytes) return fail(fmt::format("{}: {}", file->path, bytes.error()));
      it = plain_.emplace(std::string(file->path), std::make_unique<std::string>(std::move(*bytes))).first;
    }
    // The view stays valid after the lock is released: the text sits behind a unique_ptr and does
    // not move when other entries are added.
    body = *it->second;
  }
  ServedFile out;
  out.path = std::string(file->path);
  // Type and policy follow the file that was found, so an unknown path answered with the main page
  // is still sent as HTML with that page's hashes.
  out.mime = mime_type_for(file->path, body);
  if (out.mime.starts_with("text/html")) out.csp = csp_for(file->path);
  out.body = body;
  return out;
}

}  // namespace dh::shell
