#pragma once
// Unpacking an archive (methods "zip" and "tar") so that nothing it holds lands outside its
// folder, in this run or a later one: bsdtar never writes through a link it finds on disk and
// refuses names with ".." or that would land elsewhere; what it would leave behind for later
// runs, a link leading out of the folder, is refused before anything is unpacked, and so are
// device nodes, FIFOs and sockets. Owners and set-id bits are never restored.
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace dh {

// The first entry of an archive that may not be unpacked, as an error text, given the archive's
// listing in bsdtar's mtree form ("./name type=link link=target"); none when every entry is a
// file, a folder, or a link that stays inside the folder (also through the archive's own links).
std::optional<std::string> archive_refusal(std::string_view mtree);

// Lists the archive, refuses it as archive_refusal says ("unpack {}: {}" with the archive), then
// unpacks it into `folder`. bsdtar's failures are judged under the name "tar".
Result<void> unpack_archive(const std::string& archive, const std::string& folder);

}  // namespace dh
