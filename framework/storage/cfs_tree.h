// The directory tree of an archive: the rules for entry names, path splitting, the wildcard
// matcher, and what the engine (cfs_lite.h) keeps in memory about the tree: visited directories,
// per-thread current directories and the name index of each directory looked up in. Names keep their case and compare equal when they match
// after folding A to Z onto a to z; no other character folds and no locale is consulted.
// The helpers are plain functions without state, safe from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/storage/cfs_format.h"
#include "framework/storage/cfs_key_map.h"

namespace velmora::cfs {

struct CCoCFSFileHandler;

// Where an entry lives: the start unit of its index block and its first slot.
struct CoCFSEntryPos {
    DWORD block = 0;
    DWORD slot = 0;
    bool IsNone() const { return block == 0; }
    bool operator==(const CoCFSEntryPos&) const = default;
};

// One number per entry position, for sets and maps of entries.
inline ULONGLONG EntryKey(const CoCFSEntryPos& pos) { return (static_cast<ULONGLONG>(pos.block) << 8) | pos.slot; }

// A visited directory. The engine owns the nodes: its root node, and every other node through
// its parent's child list. `handle` is the directory entry's handle in the engine's list of open
// handles. `byEntry` finds a child node by the EntryKey of its entry.
struct CoCFSDirNode {
    CoCFSDirNode* parent = nullptr;
    std::list<std::unique_ptr<CoCFSDirNode>> children;
    std::unordered_map<ULONGLONG, CoCFSDirNode*> byEntry;
    CCoCFSFileHandler* handle = nullptr;
    std::list<std::unique_ptr<CoCFSDirNode>>::iterator self;  // in the parent's child list
};

// The engine's in-memory name index: for each directory looked up in, its children by
// lower-cased name (A to Z folded), and for each indexed child the directory that lists it and
// its previous sibling. It holds nothing the archive does not: a directory's index is made from
// one complete, checked walk of its child list and then follows every change the engine makes
// to that list, and it is dropped whenever it might no longer agree (the directory's entry goes,
// a shared entry of a damaged archive changes, memory runs out). A directory without an index
// is looked up by walking its list. Keys are EntryKey values. No locks, like the engine.
class CCoCFSNameIndex {
public:
    // True when the directory has an index.
    bool Has(ULONGLONG directory) const { return directories_.count(directory) != 0; }
    // S_OK with the child named by the `n` characters at `name` (A to Z match either case) and
    // its previous sibling (none for the first child), S_FALSE when the indexed directory has no
    // such child, E_FAIL without an index.
    HRESULT Find(ULONGLONG directory, const WCHAR* name, size_t n, CoCFSEntryPos* found, CoCFSEntryPos* previous) const;

    // Builds an index from a walk of the directory's list: Begin, then Child for each child in
    // list order, then Finish, with `complete` true when the walk reached the end of the list
    // without damage. Finish answers whether the index was kept: not for an incomplete walk, a
    // failed allocation, or a child another indexed directory lists (whose index is dropped
    // too, since the two lists share entries).
    void Begin(ULONGLONG directory);
    void Child(const CoCFSEntryPos& entry, const CoCFSEntryPos& previous, std::u16string lower);
    bool Finish(bool complete);

    // A child of the `n` characters at `name` (any case) was appended to the directory's list
    // after `previous` (the former last child).
    void Added(ULONGLONG directory, const CoCFSEntryPos& entry, const CoCFSEntryPos& previous, const WCHAR* name,
               size_t n);
    // The child `entry` of that lower-case name left the list; `next` followed it, `previous`
    // preceded it.
    void Unlinked(ULONGLONG directory, const CoCFSEntryPos& entry, const std::u16string& lower,
                  const CoCFSEntryPos& previous, const CoCFSEntryPos& next);
    // The child `entry` was renamed in place.
    void Renamed(ULONGLONG directory, const CoCFSEntryPos& entry, const std::u16string& oldLower,
                 const std::u16string& newLower);
    // The links of `entry` are about to change on behalf of `directory`: an index of another
    // directory that lists the entry (only in a damaged archive) is dropped.
    void Touch(const CoCFSEntryPos& entry, ULONGLONG directory);

    void Drop(ULONGLONG directory);
    void Clear();

private:
    // Names are looked up by a 64-bit hash of the lower-case name (NameKey) alone. A hash that
    // two names share only makes the second look like a duplicate or a hit that FindEntry's check
    // against the list refuses; either way the index is dropped and the list decides, so no answer
    // is ever wrong, and with 64 bits it does not happen in practice.
    struct Listing {
        CoCFSKeyMap<CoCFSEntryPos> byName;    // the first child of each name, by NameKey
        bool duplicates = false;               // a name occurs twice (an archive made elsewhere)
        std::vector<CoCFSEntryPos> shadowed;   // the children behind a first one of their name
    };
    struct Placement {
        ULONGLONG directory = 0;
        CoCFSEntryPos previous;
    };
    // Removes the name's mapping to `entry`; with duplicates the whole index goes instead, as
    // another child of that name may now be the first.
    bool ForgetName(Listing* listing, ULONGLONG directory, const CoCFSEntryPos& entry, const std::u16string& lower);

    std::unordered_map<ULONGLONG, Listing> directories_;
    CoCFSKeyMap<Placement> children_;  // by EntryKey
    // The build in progress.
    ULONGLONG building_ = 0;
    bool buildFailed_ = false;
    Listing pending_;
    std::vector<std::pair<ULONGLONG, Placement>> pendingChildren_;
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

// 0 when the `n` characters of the stored name equal `given` after folding A to Z of both;
// non-zero otherwise.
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
    CoCFSEntryPos found;     // the entry, when there is one
    CoCFSEntryPos previous;  // its previous sibling (none for the first child)
};

}  // namespace velmora::cfs
