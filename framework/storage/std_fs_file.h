// CCoStdFSFile: a file that a host-directory storage (CCoStdFS) opened, over its own Win32 handle,
// so it does not depend on the storage object that made it. It behaves as a host file
// (std_file.h) but reports every failure as E_FAIL, and GetLength answers 0xFFFFFFFF when the
// size cannot be read. One thread at a time; it holds the published utility and memory services
// from its binding to its release.
#pragma once

#include "framework/storage/std_file.h"

namespace velmora {

class CCoStdFSFile final : public HostFile<CCoStdFSFile, PlainFailures> {
public:
    // Binds the published services and takes over the open Win32 file `handle` (closed when the
    // file goes). Never fails.
    void Bind(HANDLE handle);
};

// Stores in *file (null first) a new storage file bound to the open Win32 file `handle`, which it
// takes over; on failure (E_OUTOFMEMORY) the handle is closed.
HRESULT NewStorageFile(HANDLE handle, ICoFile** file);

// The class map's entry of CLSID_CoStdFSFile: its factory, which makes unbound files only as a
// part of an outer object (without one: E_FAIL, out null).
HRESULT CoStdFSFileClassObject(REFIID iid, void** out);

}  // namespace velmora
