// What the platform learnt about a host file when it opened it (CreateFileW, or
// plat::HostDirectory::OpenFile), for a caller that would otherwise ask the host again right
// after the open (a copy that opens a file and wants its size and time at once saves a system
// call per file).
#pragma once

#include "platform/win32/types.h"

namespace plat {

// The size an existing regular file had when CreateFileW opened it, from the open's own look at
// the file: true and *size when this handle has neither written nor resized the file since; false,
// storing nothing, for a file the open made or emptied, any other kind of file or handle, and
// once the handle has written or resized it. Other handles and programs may have changed the file
// since the open: a size that must be current comes from GetFileSize.
PLAT_API bool SizeAtOpen(HANDLE file, ULONGLONG* size);

// The last-write time (a FILETIME value, as GetFileTime gives it) that file had at the same
// look, on the same terms as SizeAtOpen; setting the handle's times also ends it.
PLAT_API bool LastWriteAtOpen(HANDLE file, ULONGLONG* fileTime);

}  // namespace plat
