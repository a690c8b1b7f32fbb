// The tree copy: a walk over a source tree, through rooted views, that creates the directories
// and files of the source in a destination storage and copies the file data in pieces, telling a
// caller's ICoCopyProgress about each step. Every storage's CopyTo and SaveAsArchive, the mount
// table's Copy and the archive factory's save and pack run on it. A copy runs on the calling
// thread and takes no lock; its state lives in an archive storage object (the holder), one copy
// at a time per holder.
//
// Names from the source are used only when they are one plain component: a name that is empty,
// "." or "..", or holds '/', '\', ':', one of * ? " < > | or a character below U+0020 is refused
// (OnError) before anything is made from it. A walk stops at kMaxCopyDepth levels and
// kMaxCopyPath characters of view path (OnError), and enters each host directory (by its canonical
// path, so links are seen through) and each directory entry of an archive (a damaged archive may
// list one in several places or below itself) at most once per pass: a repeat goes to OnError.
// A host directory is opened once for its walk, listed through the open directory and its files
// opened relative to it (host_walk.h); without a progress its plain files and directories are
// listed by name and kind only, each file's time then coming from its open.
#pragma once

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/storage.h"

namespace velmora {

class CCoCFS;

// Levels of directories below the source directory a walk descends to.
constexpr int kMaxCopyDepth = 128;
// Characters of a view path (\a\b\c.txt) a walk handles.
constexpr size_t kMaxCopyPath = 4096;

// Copies what `pattern` matches in `source` (wildcards in its last component; every matching
// directory whole) into the current directory of `destination`. `holder` keeps the copy state;
// `progress` may be null. With `twoPasses` the first walk creates every directory and (empty)
// file and counts the bytes, the second copies the data; otherwise one walk does both.
// E_INVALIDARG without destination or holder; the failure of the source's FindFiles for the
// pattern (also when nothing matches) or of making the views; E_FAIL when OnError ended the
// copy; S_OK otherwise, also when single entries failed and OnError let the copy go on.
HRESULT CopyFiles(ICoStorage* source, ICoStorage* destination, const WCHAR* pattern, CCoCFS* holder,
                  ICoCopyProgress* progress, bool twoPasses);

// Writes the whole tree of `source` as a new archive into the open host file `hostFile` (what is
// in it is replaced): block size 512, or a compact archive with block size 16 when `compact`;
// two passes; the new archive is committed and released whatever the copy gave. `holder` keeps
// the copy state (null: a fresh archive storage object). The creation's failure, else the copy's
// result.
HRESULT SaveTreeAsArchive(ICoStorage* source, ICoFile* hostFile, ICoCopyProgress* progress, CCoCFS* holder,
                          bool compact);

// What host and view storages call for CopyTo and SaveAsArchive: CopyFiles in one pass and
// SaveTreeAsArchive (not compact), each with a fresh archive storage object as holder.
HRESULT CopyStorageTree(ICoStorage* source, const WCHAR* pattern, ICoStorage* destination,
                        ICoCopyProgress* progress);
HRESULT SaveStorageTree(ICoStorage* source, ICoFile* hostFile, ICoCopyProgress* progress);

}  // namespace velmora
