#include "install/merge_json.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "manifest/paths.hpp"
#include "platform/checked_files.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"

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

// Reads the text into a value in one pass and refuses, before anything is merged, what the
// merge could not keep whole: a syntax fault; nesting deeper than the limit, which the writer
// and the value's destructor would otherwise pay for with stack (the value never grows deeper
// than the limit); and a member name given twice in one object, whose earlier values a value
// with one member per name would silently drop. Noticing a repeated name costs no memory of its
// own: the object being built already holds every name read so far.
class Reader final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return false; }  // never produced by the JSON text format
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& name) override {
    if (open_.back()->contains(name)) {
      repeated = std::move(name);
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    fault = parse_cause(ex.what());
    return false;
  }

  json value;
  std::optional<std::string> fault;
  std::optional<std::string> repeated;  // the member name given twice
  bool too_deep = false;

 private:
  // Places a value where the document has it; the place, for a container to be filled.
  json* put(json v) {
    if (open_.empty()) {
      value = std::move(v);
      return &value;
    }
    json& into = *open_.back();
    if (into.is_array()) {
      into.push_back(std::move(v));
      return &into.back();
    }
    return &(into[std::move(key_)] = std::move(v));
  }
  bool scalar(json v) {
    put(std::move(v));
    return true;
  }
  bool open(json empty) {
    if (open_.size() >= merge_depth_limit) {
      too_deep = true;
      return false;
    }
    open_.push_back(put(std::move(empty)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // The containers being filled, outermost first. An array's element stays where it is while
  // it is being filled: nothing is added to the array meanwhile.
  std::vector<json*> open_;
  std::string key_;
};

struct Start {
  json value;
  bool existed = false;
  bool own = true;  // the file is this user's
  unsigned mode = 0;
};

// The object the merge starts from. A file that holds anything but an object (comments, a
// trailing comma, an array ...) is the user's and is never replaced by an empty object.
Result<Start> read_start(const std::string& path, const std::optional<platform::FolderAndName>& file,
                         const MergeOptions& options) {
  if (!file) return Start{json::object()};
  auto read = platform::read_checked_file(file->folder, file->name);
  if (!read) {
    using Kind = platform::CheckedReadError::Kind;
    // No such file (also when an ancestor is not a folder: mkdir then reports that).
    if (read.error().kind == Kind::Missing || read.error().kind == Kind::DanglingLink) return Start{json::object()};
    return fail(fmt::format("read {}: {}", path, read.error().text()));
  }
  Start start{json::object(), true, read->uid == ::geteuid(), read->mode};
  std::string_view text = read->bytes;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  if (json_blank(text)) return start;
  Reader reader;
  // A NUL ends what nlohmann reads of a text in some of its readers; here it is a fault anyway.
  if (text.find('\0') != std::string_view::npos) reader.fault = "NUL byte in the text";
  else if (!json::sax_parse(text, &reader) && !reader.fault && !reader.too_deep && !reader.repeated)
    reader.fault = "unreadable JSON";
  if (reader.too_deep)
    return fail(fmt::format("parse {}: arrays and objects nested deeper than {} levels", path, merge_depth_limit));
  // The reader's wording may quote the text it stopped at, and a member's name is text of the
  // file too, which in a file of keys may be a key.
  if (reader.repeated) {
    if (options.private_file) return fail(fmt::format("parse {}: a member name appears twice in one object", path));
    return fail(fmt::format("parse {}: the member name {} appears twice in one object", path,
                            to_text(json(*reader.repeated))));
  }
  if (reader.fault) {
    if (options.private_file) return fail(fmt::format("parse {}: not a JSON object", path));
    return fail(fmt::format("parse {}: {}", path, *reader.fault));
  }
  json value = std::move(reader.value);
  if (!value.is_object()) {
    if (options.private_file) return fail(fmt::format("parse {}: not a JSON object", path));
    return fail(fmt::format("parse {}: not a JSON object but {}", path, value.type_name()));
  }
  start.value = std::move(value);
  return start;
}

}  // namespace

Result<void> merge_json_file(const std::string& path, const json& patch, const MergeOptions& options) {
  // The file that is read and replaced: the user's own link that leads to something is followed
  // (a settings file kept among the user's dotfiles stays where it is); one that leads nowhere is
  // replaced itself, and anyone else's is not followed, so the read refuses it. A folder that is
  // not there yet holds no file.
  std::optional<platform::FolderAndName> file;
  if (auto found = platform::resolve_name(path)) {
    file = std::move(*found);
  } else if (found.error().kind != platform::FolderError::Kind::missing &&
             found.error().kind != platform::FolderError::Kind::not_folder) {
    return fail(fmt::format("read {}: {}", path, found.error().text(fs::path(path).parent_path())));
  }
  auto start = read_start(path, file, options);
  if (!start) return fail(start.error());
  merge_json(start->value, patch);
  if (!file) {
    auto made = platform::open_parent(path, platform::Folder::Make::yes);
    if (!made) {
      const fs::path parent = fs::path(path).parent_path();
      return fail(fmt::format("mkdir {}: {}", path_text(parent), made.error().text(parent)));
    }
    file = std::move(*made);
  }
  // A file this user may not write (read-only, or someone else's) is not replaced behind its
  // back: the refusal a plain write would meet.
  unsigned mode = options.private_file ? 0600 : 0666;
  bool tightened = false;
  if (start->existed) {
    if (auto writable = platform::check_writable(file->folder, file->name); !writable)
      return fail(fmt::format("write {}: {}", path, writable.error()));
    // Nor is a file of another user that this one may write: replacing it would remove theirs.
    if (!start->own) return fail(fmt::format("write {}: a file of another user, not replaced", path));
    mode = start->mode;
    if (options.private_file && (mode & 077) != 0) {
      mode &= 0700;
      tightened = true;
    }
  }
  // The file is replaced through a sibling made new, so a failed or interrupted write never
  // leaves half a file; where its name holds what is not ours, it takes a private name of its own.
  auto sibling = platform::SiblingFile::create(file->folder, file->name, file->name + ".merging", mode);
  if (!sibling) return fail(fmt::format("write {}: {}", path, sibling.error().text));
  Result<void> written = sibling->write(pretty_json(start->value));
  // The creation's bits pass through the umask; an existing file keeps exactly its own.
  if (written && start->existed) written = sibling->set_mode(mode);
  if (written) written = sibling->sync();
  if (written) written = sibling->close();
  if (written) {
    if (auto placed = std::move(*sibling).commit(); !placed) written = fail(placed.error());
  }
  if (!written) {
    sibling->abandon();
    return fail(fmt::format("write {}: {}", path, written.error()));
  }
  if (tightened && options.notes)
    options.notes->push_back(made_private(path));
  return {};
}

}  // namespace dh
