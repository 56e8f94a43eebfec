#pragma once
// Unpacking an archive (methods "zip" and "tar") so that nothing it holds lands outside its
// folder, in this run or a later one: bsdtar never writes through a link it finds on disk and
// refuses names with ".." or that would land elsewhere; what it would leave behind for later
// runs, a link leading out of the folder, is refused before anything is unpacked, and so are
// device nodes, FIFOs and sockets. After unpacking every link in the folder, earlier ones
// included, is resolved where it stands: one that leads out (also through the folder's other
// links) or that is a hard link to a link is removed and fails the unpack. Owners and set-id
// bits are never restored.
#include <string>

#include "platform/result.hpp"

namespace dh {

// Lists the archive and refuses it ("unpack {archive}: {why}") when an entry is anything but a
// file, a folder, or a link that stays inside the folder (also through the archive's own links);
// then unpacks it into `folder` and removes the links there that lead out ("unpack {archive}:
// the link {name} leads outside the folder (to {target}); removed", after bsdtar's own failure
// when it failed). bsdtar's failures are judged under the name "tar".
Result<void> unpack_archive(const std::string& archive, const std::string& folder);

}  // namespace dh
