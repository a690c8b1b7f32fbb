// ICoStorage: a tree of directories and files with a current directory, the framework's directory
// abstraction. A host directory, an archive and a rooted view onto another storage all implement
// it. Paths use '/' or '\'; a path that begins with one is taken from the storage's root, any
// other from its current directory. A storage with a root never reaches outside it: a path, a
// current directory or an entry name that would lead above the root is refused with
// E_ACCESSDENIED. Name and path buffers are always terminated. A host storage takes no lock and
// shares one current directory among its threads; see each implementation for its threads.
#pragma once

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/find.h"

// The progress callback of tree copies, declared with the file system; only pointers appear here.
struct ICoCopyProgress;

// {36C1D399-E4ED-4E5C-9525-FEB5DB72DF36}
VELMORA_GUID(IID_ICoStorage, 0x36C1D399, 0xE4ED, 0x4E5C, 0x95, 0x25, 0xFE, 0xB5, 0xDB, 0x72, 0xDF, 0x36);

struct ICoStorage : IUnknown {
    // Copies every file that matches `pattern` (wildcards in the last component), with its
    // subdirectories, into the current directory of `destination` in one pass, reporting to
    // `progress` (may be null). The copy's result.
    virtual HRESULT STDMETHODCALLTYPE CopyTo(const WCHAR* pattern, ICoStorage* destination,
                                             ICoCopyProgress* progress) = 0;

    // Opens or creates the file `path` and stores it in *file (null first; one reference for
    // the caller). `access`: GENERIC_READ and/or GENERIC_WRITE (0 means GENERIC_READ).
    // `disposition`: 1 CREATE_NEW, 2 CREATE_ALWAYS, 3 OPEN_EXISTING, 4 OPEN_ALWAYS (0 means
    // OPEN_EXISTING). A file that another handle writes, or that is read while this one would
    // write, cannot be opened. E_FAIL (or the archive's own failure) when the file cannot be had.
    virtual HRESULT STDMETHODCALLTYPE OpenFile(ICoFile** file, const WCHAR* path, DWORD access,
                                               DWORD disposition) = 0;

    // Creates one directory; S_OK also when the name exists already (a file of that name too).
    virtual HRESULT STDMETHODCALLTYPE CreateDirectory(const WCHAR* path) = 0;

    // Deletes a file. E_FAIL when it is missing, open, or a directory.
    virtual HRESULT STDMETHODCALLTYPE DeleteFile(const WCHAR* path) = 0;

    // Removes an empty directory. E_FAIL when it is missing or not empty.
    virtual HRESULT STDMETHODCALLTYPE RemoveDirectory(const WCHAR* path) = 0;

    // Stores in *find (null first) an enumerator of the entries that match `pattern` (wildcards
    // * and ? in the last component), already Reset. E_FAIL and no enumerator when nothing
    // matches: callers take that as an empty directory.
    virtual HRESULT STDMETHODCALLTYPE FindFiles(ICoFileFind** find, const WCHAR* pattern) = 0;

    // Writes pending metadata (an archive's index) to its medium. S_OK when nothing is pending.
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;

    // Copies the current directory into `buffer` of `bufferChars` units, terminated, the rest of
    // the buffer cleared. E_OUTOFMEMORY and an empty buffer when it does not fit.
    virtual HRESULT STDMETHODCALLTYPE GetCurrentDirectory(DWORD bufferChars, WCHAR* buffer) = 0;

    // The absolute form of `path` in this storage, keeping a mount prefix ("data:x" gives
    // "data:/x" at the root): a relative path is put behind the current directory. Stores it in
    // `buffer` like GetCurrentDirectory (E_OUTOFMEMORY and an empty buffer when it does not
    // fit), and sets *filePart (when not null) to the last component inside `buffer`, or to
    // `buffer` itself on failure. Looks at nothing on the medium but the links of a rooted host
    // storage.
    virtual HRESULT STDMETHODCALLTYPE GetFullPathName(const WCHAR* path, DWORD bufferChars, WCHAR* buffer,
                                                      WCHAR** filePart) = 0;

    // 1 for a compact archive, else 0.
    virtual BOOL STDMETHODCALLTYPE IsCompact() = 0;

    // 1 when a file or directory of that name exists (the last component may hold wildcards:
    // then when anything matches), else 0.
    virtual BOOL STDMETHODCALLTYPE Exists(const WCHAR* path) = 0;

    // 1 when `path` names an existing directory, else 0; the lone separator "/" (or "\") and
    // an empty path on a storage without current directory give 0. An empty path otherwise
    // asks about the current directory.
    virtual BOOL STDMETHODCALLTYPE IsDirectory(const WCHAR* path) = 0;

    // Renames or moves a file or a directory; an existing target file is replaced, a directory
    // never. E_FAIL when the move cannot be made (also for a file that is open).
    virtual HRESULT STDMETHODCALLTYPE MoveFile(const WCHAR* oldPath, const WCHAR* newPath) = 0;

    // Writes the whole tree of this storage as a new archive into `hostFile`, an open host file,
    // reporting to `progress` (may be null). The save's result.
    virtual HRESULT STDMETHODCALLTYPE SaveAsArchive(ICoFile* hostFile, ICoCopyProgress* progress) = 0;

    // Makes the existing directory `path` the current directory. E_FAIL when it is no directory.
    virtual HRESULT STDMETHODCALLTYPE SetCurrentDirectory(const WCHAR* path) = 0;
};
