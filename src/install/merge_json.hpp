#pragma once
// Merging a few settings into a JSON file that belongs to another program, keeping every setting
// the patch does not name.
#include <string>

#include "platform/json_text.hpp"
#include "platform/result.hpp"

namespace dh {

// Objects merge member by member (a missing member starts as null); anything else replaces the
// target whole. Nothing is ever removed.
void merge_json(json& target, const json& patch);

// The pretty layout of files written for other programs: sorted members, two spaces per level,
// ": " between name and value, single line feeds, no byte-order mark, no final line break.
std::string pretty_json(const json& value);

// Reads the file (missing or empty: an empty object; leading byte-order marks dropped), merges the
// patch in, creates the parent folder and writes the file whole in the pretty layout. A file that
// is not a JSON object is left untouched. Errors: "read {}: {}", "parse {}: {}", "mkdir {}: {}",
// "write {}: {}".
Result<void> merge_json_file(const std::string& path, const json& patch);

}  // namespace dh
