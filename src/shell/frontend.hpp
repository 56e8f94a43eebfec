#pragma once
// The web front end embedded in the executable: a table of Brotli-compressed files generated at
// build time from a folder, and the rules by which the shell answers the web view's requests
// for them. Nothing here touches GTK.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace dh::shell {

// One file of the folder, keyed by its path inside the folder with a leading "/".
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> brotli;  // the file's bytes, Brotli-compressed
  std::size_t size = 0;                  // the bytes before compression
};

// The hashes of one HTML document's inline scripts, each "'sha256-…'".
struct InlineScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// What the build generates for one folder.
struct FrontendTable {
  std::span<const EmbeddedFile> files;  // sorted by path
  // One "'sha256-…'" per script file of the folder (".js", ".mjs"), in path order.
  std::span<const std::string_view> script_hashes;
  std::span<const InlineScriptHashes> inline_hashes;
};

// The application's own folders: the installer's page (ui/) and its icons.
const FrontendTable& embedded_frontend();
const FrontendTable& embedded_icons();
// The window icon: 32 × 32 pixels of straight RGBA, rows top to bottom.
std::span<const std::uint8_t> embedded_window_icon();

// An answer to one request.
struct ServedFile {
  std::string path;       // the table entry that answers (after the fallbacks)
  std::string mime;       // the Content-Type value
  std::optional<std::string> csp;  // HTML documents only
  std::string_view body;  // decompressed, alive as long as the server
};

// Answers requests from the table. Each file is decompressed once, on its first request, and
// kept in memory; safe to use from several threads.
class FrontendServer {
 public:
  // `csp` is the policy of every HTML document before the script hashes are added.
  FrontendServer(const FrontendTable& table, std::string csp);

  // The request's path (as the URL has it: percent-escapes undecoded, no query). A trailing "/"
  // is dropped and escapes decoded; empty means "index.html". Looked up as it is, then with
  // ".html", then followed by "/index.html", then "index.html" itself.
  Result<ServedFile> serve(std::string_view request_path) const;

  // The table entry that answers the path, without decompressing it; none when even
  // "/index.html" is missing.
  const EmbeddedFile* resolve(std::string_view request_path) const;

  // The document's policy: `csp` with the folder's script hashes and the document's inline
  // script hashes appended to its "script-src" list.
  std::string csp_for(std::string_view path) const;

  const FrontendTable& table() const { return table_; }

 private:
  const EmbeddedFile* find(std::string_view path) const;

  const FrontendTable& table_;
  std::string csp_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::unique_ptr<std::string>, std::less<>> plain_;
};

// The MIME type for a file, from its extension and, when that tells nothing, its first bytes.
std::string mime_type_for(std::string_view path, std::string_view content);

// Percent-decoding of a URL path; none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// Brotli decompression of a whole buffer to exactly `size` bytes.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size);

}  // namespace dh::shell
