#pragma once
// Merging a few settings into a JSON file that belongs to another program, keeping every setting
// the patch does not name.
#include <cstddef>
#include <string>

#include "install/notes.hpp"
#include "platform/json_text.hpp"
#include "platform/result.hpp"

namespace dh {

// Objects merge member by member (a missing member starts as null); anything else replaces the
// target whole. Nothing is ever removed.
void merge_json(json& target, const json& patch);

// The pretty layout of files written for other programs: sorted members, two spaces per level,
// ": " between name and value, single line feeds, no byte-order mark, no final line break. A
// number read from a file comes out in the text it was read in.
std::string pretty_json(const json& value);

// The deepest nesting of arrays and objects read from a file of another program.
inline constexpr std::size_t merge_depth_limit = 128;

struct MergeOptions {
  // The file holds secrets (API keys): a new one is made readable by its owner only, an existing
  // one loses its group and other bits (with a note), and no error text quotes its content.
  bool private_file = false;
  Notes* notes = nullptr;
};

// Reads the file (missing or empty: an empty object; leading byte-order marks dropped), merges
// the patch in, creates the parent folder and replaces the file whole in the pretty layout. The
// user's own link to a file (made by this user in a folder of this user's) is followed and that
// file replaced; a link that leads nowhere is replaced itself; anyone else's link is not followed
// and the file is refused. The file is read only when it is a regular file of at most 64 MiB
// nested at most `merge_depth_limit` levels deep, with no member name twice in one object; a
// file that is not such a JSON object, one this user may not write, and one of another user are
// left untouched. Every value the patch does not set is written back as it was, each number in
// its own text. Where the patch merges an object into a member that holds something else (an
// array, a text, a number, a boolean; null counts as missing), the file is left untouched too
// and the error names that member. Errors: "read {}: {}", "parse {}: {}", "merge {}: {}",
// "mkdir {}: {}", "write {}: {}".
Result<void> merge_json_file(const std::string& path, const json& patch, const MergeOptions& options = {});

}  // namespace dh
