// A host directory that the tree copy walks (tree_copy.h): opened once through the host storage's
// own mapping and checks, listed, and its files opened relative to the open directory under the
// names the listing gave, as tar and rsync do. A file then costs no walk of its whole path and no
// case matching (the listed name is exact), and a directory renamed during the walk keeps being
// read where it was listed. What the walk sees is what the storage's FindFiles and OpenFile give:
// the same entries in the same order, the root's fence for links, the share-mode lock on every
// file opened. One thread at a time.
#pragma once

#include <string_view>
#include <vector>

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/find.h"
#include "framework/storage/std_fs.h"
#include "platform/win32/host_directory.h"

namespace velmora {

class HostWalkDirectory {
public:
    // Opens the directory path `path` of the host storage `storage`, mapped and checked as the
    // storage's FindFiles maps the directory of a pattern. The mapping's failure
    // (E_ACCESSDENIED for a path that leaves a root), or E_FAIL with the platform's last error
    // when the host directory does not open.
    HRESULT Open(const CCoStdFS& storage, const WCHAR* path);

    bool IsOpen() const { return directory_.IsOpen(); }

    // The entries the storage's FindFiles of `pattern` (one component with wildcards) in this
    // directory delivers, in its order: without "." and "..", and on a rooted storage without the
    // links that lead out of the root. With `namesAndKinds` a plain file or a directory carries
    // only its name and kind (ListedEntry::complete false: no size, no time), which spares a
    // look at each entry; everything else is complete. E_FAIL (the last error set) when the
    // directory cannot be read.
    HRESULT List(std::u16string_view pattern, bool namesAndKinds, std::vector<plat::ListedEntry>* entries) const;

    // Opens the listed regular file `name` for reading as the storage's OpenFile(GENERIC_READ,
    // OPEN_EXISTING) does, relative to the open directory; links are never followed here.
    // E_FAIL with the last error when it does not open that way (missing, a link, another kind of
    // file, in use): the caller may still open it by its path, which handles every case.
    HRESULT OpenFile(std::u16string_view name, ICoFile** file) const;

private:
    plat::HostDirectory directory_;
    RootFence fence_;
};

// The find record a host storage's enumerator delivers for `entry` (size and time 0 when the
// entry is not complete).
void FindRecordOf(const plat::ListedEntry& entry, CoFindData* record);

}  // namespace velmora
