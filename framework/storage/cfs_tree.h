// The directory tree of an archive: the rules for entry names, path splitting, the wildcard
// matcher, and the in-memory cache of visited directories and per-thread current directories
// that the engine (cfs_lite.h) keeps. Names keep their case and compare equal when they match
// after folding A to Z onto a to z; no other character folds and no locale is consulted.
// The helpers are plain functions without state, safe from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "framework/storage/cfs_format.h"

namespace velmora::cfs {

struct CCoCFSFileHandler;

// Where an entry lives: the start unit of its index block and its first slot.
struct CoCFSEntryPos {
    DWORD block = 0;
    DWORD slot = 0;
    bool IsNone() const { return block == 0; }
    bool operator==(const CoCFSEntryPos&) const = default;
};

// A visited directory. The engine owns the nodes: its root node, and every other node through
// its parent's child list. `handle` is the directory entry's handle in the engine's list of open
// handles.
struct CoCFSDirNode {
    CoCFSDirNode* parent = nullptr;
    std::list<std::unique_ptr<CoCFSDirNode>> children;
    CCoCFSFileHandler* handle = nullptr;
};

// What the engine keeps per thread that has used the archive.
struct CoCFSThreadContext {
    CoCFSDirNode* current = nullptr;
};

// True for '/' and '\'.
inline bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }

// True when the `n` characters at `name` are at least one and none of \ / : * ? " < > |.
bool IsValidName(const WCHAR* name, size_t n);
// True when a new entry may take this name: valid, at most 255 characters, and neither "."
// nor ".." (which would mean something else once the tree is copied out to a host directory).
bool IsCreatableName(const WCHAR* name, size_t n);

// The last component of `path`: the text after the last separator that more text follows, so
// "a/b/" gives "b/", "b" gives "b" and "a/" gives "a/".
const WCHAR* LastPathComponent(const WCHAR* path);

// Maps A to Z onto a to z in place, `n` characters; returns n.
size_t LowerCaseAscii(WCHAR* text, size_t n);
inline WCHAR FoldAscii(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c; }

// 0 when the `n` characters of the stored name equal `given` (already lower-case) after folding
// A to Z of the stored name; non-zero otherwise.
int CompareNameNoCase(size_t n, const CoCFSEntryRef& stored, const WCHAR* given);

// Whether the lower-case `name` of `n` characters matches the lower-case `pattern`: '?' takes
// any one character but '.', '*' any run (a trailing '*' does not match an empty rest, so abc*
// does not match abc; "*." matches names without a '.'). One pass, no backtracking: after a
// '*' the literal run that follows is matched at its last occurrence in the rest of the name.
bool MatchPattern(const WCHAR* pattern, const WCHAR* name, size_t n);

// A path split into its directory part and its name.
struct CoCFSPathParts {
    size_t directoryLength = 0;  // characters of the directory part at the start of the path
    const WCHAR* name = nullptr;
    size_t nameLength = 0;
};
// Splits `path` at LastPathComponent. For a directory path, the name ends at its first
// separator, so one trailing separator is ignored.
CoCFSPathParts SplitPath(const WCHAR* path, bool directoryPath);

// A path resolved to its directory and its name looked up there (CCoCFSLite::Lookup).
struct CoCFSLookup {
    CoCFSPathParts parts;
    CoCFSDirNode* directory = nullptr;
    std::u16string lower;    // the name, A to Z folded
    CoCFSEntryPos found;     // the entry, when there is one
    CoCFSEntryPos previous;  // its previous sibling (none for the first child)
};

}  // namespace velmora::cfs
