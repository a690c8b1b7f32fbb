// ICoFileSystem: the framework's one file system, a table of named storages reached with paths
// "NAME:rest", search paths that rescue failed opens on the "root" storage, a tree copy between
// storages and whole-file saving. Every method may be called from any thread: one lock guards the
// table and the search paths, and each forwarded call keeps its storage alive until it returns.
// ICoCopyProgress is the callback a caller hands to tree copies, saves and packs.
#pragma once

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/find.h"
#include "framework/include/velmora/storage.h"

// {2194A84A-5351-4EDE-8F45-E6599D8DA73F}
VELMORA_GUID(IID_ICoFileSystem, 0x2194A84A, 0x5351, 0x4EDE, 0x8F, 0x45, 0xE6, 0x59, 0x9D, 0x8D, 0xA7, 0x3F);

// Told about a tree copy, save or pack while it runs; may be null where it is asked for (then
// nothing is reported and nothing skipped). Called on the copying thread. The copy ignores the
// results of the four reports; OnError and OnFilter steer it.
struct ICoCopyProgress : IUnknown {
    // Before the data of one file is copied; both paths are the file's path in the copy's view
    // of its source (for example \docs\a.txt).
    virtual HRESULT STDMETHODCALLTYPE OnFileBegin(const WCHAR* sourcePath, const WCHAR* destinationPath) = 0;

    // After each piece of the current file: its size and the bytes of it copied so far.
    virtual HRESULT STDMETHODCALLTYPE OnFileProgress(ULONGLONG fileSize, ULONGLONG fileDone) = 0;

    // After each file whose copy was attempted: files counted and files copied so far.
    virtual HRESULT STDMETHODCALLTYPE OnFileCount(DWORD filesCounted, DWORD filesCopied) = 0;

    // A directory or file could not be created or copied. Non-zero ends the copy.
    virtual BOOL STDMETHODCALLTYPE OnError(const WCHAR* path) = 0;

    // Asked for every entry found, before anything is done with it. Non-zero skips the entry.
    virtual BOOL STDMETHODCALLTYPE OnFilter(const WCHAR* path) = 0;

    // After each piece, before OnFileProgress: the bytes of the whole copy and those copied.
    virtual HRESULT STDMETHODCALLTYPE OnTotalProgress(ULONGLONG totalBytes, ULONGLONG bytesCopied) = 0;
};

// Paths. Every path argument is resolved the same way:
//  - an empty path, a path without ':' and a path whose first character is ':' go whole to the
//    "root" storage (the library's own directory);
//  - otherwise the text before the first ':' names a mount (without regard to the case of A-Z):
//    a mounted name gets the text after that ':';
//  - any other name (a drive letter "C:", "zz:") sends the whole path to the "com" storage, the
//    host file system.
// So "a.txt", "root:a.txt" and "ROOT:a.txt" name one file of "root", and a host path is written
// "com:/abs/path" (a host path such as "/opt/x" has no ':' and goes to "root"). The storage applies
// its own rules to the rest (separators, current directory, its root). While nothing provides the
// "root" or "com" storage, paths that go there fail (E_FAIL, or 0 from Exists and IsDirectory).
// Null path or name arguments give E_POINTER (0 from Exists and IsDirectory).
struct ICoFileSystem : IUnknown {
    // Adds the directory `path` (its full form from its storage's GetFullPathName, mount prefix
    // kept) at the end of the search paths, unless that exact string is there already. E_FAIL
    // when the path names no directory or goes to no storage; GetFullPathName's own failure.
    virtual HRESULT STDMETHODCALLTYPE AddSearchPath(const WCHAR* path) = 0;

    // Mounts `storage` under `name` (case of A-Z ignored), replacing and releasing a storage of
    // that name; the table keeps its own reference. E_INVALIDARG for an empty name, a name with
    // ':' (no path could reach it) or a null storage; E_OUTOFMEMORY when the entry cannot be kept.
    virtual HRESULT STDMETHODCALLTYPE Mount(const WCHAR* name, ICoStorage* storage) = 0;

    // Copies the files matching `sourcePattern`, with their subdirectories, into the existing
    // directory `destinationDirectory`, reporting to `progress` (may be null). E_FAIL when either
    // path goes to no storage or the destination is no directory; E_INVALIDARG when both go to the
    // same storage, or when the destination lies inside the source on the host (the copy would
    // see its own output); else the copy's result.
    virtual HRESULT STDMETHODCALLTYPE Copy(const WCHAR* sourcePattern, const WCHAR* destinationDirectory,
                                           ICoCopyProgress* progress) = 0;

    // Opens or creates the file `path` (access and disposition as ICoStorage::OpenFile) and stores
    // it in *file (null first; one reference for the caller). When the "root" storage cannot open
    // it, each search path in order is tried with the path put behind it. E_FAIL when no storage
    // opens it (the storage's own failure code is not passed on).
    virtual HRESULT STDMETHODCALLTYPE OpenFile(ICoFile** file, const WCHAR* path, DWORD access,
                                               DWORD disposition) = 0;

    // The storage operations of the same names on the storage the path resolves to, with their
    // results; E_FAIL when it goes to no storage. FindFiles stores null in *find first.
    virtual HRESULT STDMETHODCALLTYPE CreateDirectory(const WCHAR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteFile(const WCHAR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveDirectory(const WCHAR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindFiles(ICoFileFind** find, const WCHAR* pattern) = 0;

    // Stores in *storage (null first) the storage mounted under `name` WITHOUT adding a reference:
    // it stays valid only while it stays mounted. E_FAIL when nothing is mounted under the name.
    virtual HRESULT STDMETHODCALLTYPE GetMount(ICoStorage** storage, const WCHAR* name) = 0;

    // The storage's Exists and IsDirectory for the resolved path; 0 when it goes to no storage.
    virtual BOOL STDMETHODCALLTYPE Exists(const WCHAR* path) = 0;
    virtual BOOL STDMETHODCALLTYPE IsDirectory(const WCHAR* path) = 0;

    // Removes the search path equal to `path` (exact, case-sensitive). E_FAIL when absent.
    virtual HRESULT STDMETHODCALLTYPE RemoveSearchPath(const WCHAR* path) = 0;

    // Unmounts and releases the storage mounted under `name`. E_FAIL when nothing is mounted there.
    virtual HRESULT STDMETHODCALLTYPE Unmount(const WCHAR* name) = 0;

    // Writes the whole of `source` (from its start) into the file `path`, created or truncated as
    // OpenFile with read and write access and CREATE_ALWAYS, then flushes it. The first failure of
    // the open, a read, a write or the flush is returned (E_FAIL for a read that ends before the
    // source's size, or a write cut short); the source's position is left where the copy ended.
    virtual HRESULT STDMETHODCALLTYPE SaveFile(const WCHAR* path, ICoFile* source) = 0;
};
