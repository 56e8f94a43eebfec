#pragma once
// Listing the entries of a folder.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "platform/os_error.hpp"

namespace dh::platform {

// The paths of the folder's entries in the system's listing order, "." and ".." left out. An entry
// the system fails to read is passed over and the listing goes on after it (only a long run of
// such failures ends it early); a folder that cannot be opened is the error. At most `limit`
// entries are listed.
std::expected<std::vector<std::filesystem::path>, OsError> list_folder(const std::filesystem::path& folder,
                                                                       std::size_t limit = SIZE_MAX);

}  // namespace dh::platform
