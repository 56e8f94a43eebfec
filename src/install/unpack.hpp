#pragma once
// Unpacking an archive (methods "zip" and "tar") so that nothing it holds lands outside its
// folder, in this run or a later one: bsdtar never writes through a link it finds on disk and
// refuses names with ".." or that would land elsewhere; what it would leave behind for later
// runs, a link leading out of the folder, is refused before anything is unpacked, and so are
// device nodes, FIFOs and sockets. After unpacking every link the archive made is resolved where
// it stands: one that leads out (also through the folder's other links on the way) or that is a
// hard link to a link is removed and fails the unpack; what stood in the folder before is neither
// judged nor removed. Owners and set-id bits are never restored.
#include <string>

#include "platform/folder_names.hpp"
#include "platform/result.hpp"

namespace dh {

// Lists the archive and refuses it ("unpack {archive}: {why}") when an entry is anything but a
// file, a folder, or a link that stays inside the folder (also through the archive's own links),
// or when it holds more entries or deeper ones than the check after it goes through; then
// unpacks it into the open `folder` and removes the links it made there that lead out ("unpack
// {archive}: the link {name} leads outside the folder (to {target}); removed", after bsdtar's own
// failure when it failed). A check stopped by its limits, or by a folder it cannot enter, fails
// and removes every entry the archive made. bsdtar's failures are judged under the name "tar".
Result<void> unpack_archive(const std::string& archive, const platform::Folder& folder);
// The same into the folder at `folder` (reached as platform::Folder::open does, not made).
Result<void> unpack_archive(const std::string& archive, const std::string& folder);

}  // namespace dh
