#include "install/merge_json.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "manifest/paths.hpp"
#include "platform/checked_files.hpp"
#include "platform/files.hpp"

namespace dh {

namespace fs = std::filesystem;

void merge_json(json& target, const json& patch) {
  if (target.is_object() && patch.is_object()) {
    for (const auto& [name, value] : patch.items()) merge_json(target[name], value);
    return;
  }
  target = patch;
}

std::string pretty_json(const json& value) { return to_text(value, 2); }

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the cause.
std::string parse_cause(std::string_view what) {
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Reads the text through without building anything: its first syntax fault, or nesting deeper
// than the limit, which the writer and the tree's destructor would otherwise pay for with stack.
class Check final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    fault = parse_cause(ex.what());
    return false;
  }

  std::optional<std::string> fault;
  bool too_deep = false;

 private:
  bool open() {
    if (++depth_ <= merge_depth_limit) return true;
    too_deep = true;
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

// The file that is read and replaced: a link that leads to something is followed (a settings
// file kept among the user's dotfiles stays where it is), one that leads nowhere is not.
fs::path file_behind(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  auto real = fs::canonical(path, ec);
  return ec ? path : real;
}

struct Start {
  json value;
  bool existed = false;
  unsigned mode = 0;
};

// The object the merge starts from. A file that holds anything but an object (comments, a
// trailing comma, an array ...) is the user's and is never replaced by an empty object.
Result<Start> read_start(const std::string& path, const fs::path& file, const MergeOptions& options) {
  auto read = platform::read_checked_file(file);
  if (!read) {
    using Kind = platform::CheckedReadError::Kind;
    // No such file (also when an ancestor is not a folder: mkdir then reports that).
    if (read.error().kind == Kind::Missing || read.error().kind == Kind::DanglingLink) return Start{json::object()};
    return fail(fmt::format("read {}: {}", path, read.error().text()));
  }
  Start start{json::object(), true, read->mode};
  std::string_view text = read->bytes;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  if (json_blank(text)) return start;
  Check check;
  // A NUL ends what nlohmann reads of a text in some of its readers; here it is a fault anyway.
  if (text.find('\0') != std::string_view::npos) check.fault = "NUL byte in the text";
  else if (!json::sax_parse(text, &check) && !check.fault && !check.too_deep) check.fault = "unreadable JSON";
  if (check.too_deep)
    return fail(fmt::format("parse {}: arrays and objects nested deeper than {} levels", path, merge_depth_limit));
  // The reader's wording may quote the text it stopped at, which in a file of keys is a key.
  if (check.fault) {
    if (options.private_file) return fail(fmt::format("parse {}: not a JSON object", path));
    return fail(fmt::format("parse {}: {}", path, *check.fault));
  }
  json value = json::parse(text, nullptr, false);
  if (!value.is_object()) {
    if (options.private_file || value.is_discarded()) return fail(fmt::format("parse {}: not a JSON object", path));
    return fail(fmt::format("parse {}: not a JSON object but {}", path, value.type_name()));
  }
  start.value = std::move(value);
  return start;
}

}  // namespace

Result<void> merge_json_file(const std::string& path, const json& patch, const MergeOptions& options) {
  const fs::path file = file_behind(path);
  auto start = read_start(path, file, options);
  if (!start) return fail(start.error());
  merge_json(start->value, patch);
  if (auto parent = file.parent_path(); !parent.empty()) {
    if (auto made = platform::create_dirs(parent); !made) {
      return fail(fmt::format("mkdir {}: {}", path_text(parent), made.error()));
    }
  }
  // A file this user may not write (read-only, or someone else's) is not replaced behind its
  // back: the refusal a plain write would meet.
  unsigned mode = options.private_file ? 0600 : 0666;
  bool tightened = false;
  if (start->existed) {
    if (auto writable = platform::check_writable(file); !writable) return fail(fmt::format("write {}: {}", path, writable.error()));
    mode = start->mode;
    if (options.private_file && (mode & 077) != 0) {
      mode &= 0700;
      tightened = true;
    }
  }
  // The file is replaced through a fresh sibling, so a failed or interrupted write never leaves
  // half a file.
  fs::path tmp = file;
  tmp += ".merging";
  if (auto written = platform::write_new_file(tmp, pretty_json(start->value), mode); !written) {
    (void)platform::remove_file(tmp);
    return fail(fmt::format("write {}: {}", path, written.error()));
  }
  // The creation's bits pass through the umask; an existing file keeps exactly its own.
  if (start->existed) platform::set_mode_nofollow(tmp, mode);
  if (auto renamed = platform::rename_file(tmp, file); !renamed) {
    (void)platform::remove_file(tmp);
    return fail(fmt::format("write {}: {}", path, renamed.error()));
  }
  if (tightened && options.notes)
    options.notes->push_back(made_private(path));
  return {};
}

}  // namespace dh
