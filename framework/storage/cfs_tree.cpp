// Names, paths and wildcard matching (cfs_tree.h), and the engine's tree operations: lookups,
// creating, unlinking, removing and moving entries, current directories and enumeration.
// Every link followed here comes from the archive and is checked where it is used: a slot must
// hold a valid entry of a cached or loadable block, and a sibling list that comes back to an
// entry it has passed is damaged (E_FAIL or "not found"), never walked again.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_tree.h"
#include "platform/win32/time.h"
#include "platform/win32/wstr.h"

namespace velmora::cfs {

namespace {

// A list link is stored as a block start and a slot inside that block; these helpers pair the two
// as one position, so code below compares and passes places in the archive rather than pointers.
// FirstChild and NextSibling take the stored values as they are; whether the place holds an entry
// is found out by LoadEntry or EntryOf.
CoCFSEntryPos FirstChild(const CoCFSEntryRef& directory) {
    return CoCFSEntryPos{directory.FirstChildBlock(), directory.FirstChildSlot()};
}
// A last-child slot of 0 means there is no last child, and the stored block is then ignored.
// AddEntry relies on this to tell an empty directory from one with children.
CoCFSEntryPos LastChild(const CoCFSEntryRef& directory) {
    return directory.LastChildSlot() != 0 ? CoCFSEntryPos{directory.LastChildBlock(), directory.LastChildSlot()}
                                          : CoCFSEntryPos{};
}
CoCFSEntryPos NextSibling(const CoCFSEntryRef& entry) { return CoCFSEntryPos{entry.NextBlock(), entry.NextSlot()}; }

// The slot goes into a single byte, hence the cast. Writing an empty position is how a list is
// ended: UnlinkEntry does it when the last entry goes and the one before it becomes the end.
void SetNextSibling(const CoCFSEntryRef& entry, const CoCFSEntryPos& next) {
    entry.SetNextBlock(next.block);
    entry.SetNextSlot(static_cast<BYTE>(next.slot));
}
void SetFirstChild(const CoCFSEntryRef& directory, const CoCFSEntryPos& child) {
    directory.SetFirstChildBlock(child.block);
    directory.SetFirstChildSlot(static_cast<BYTE>(child.slot));
}
void SetLastChild(const CoCFSEntryRef& directory, const CoCFSEntryPos& child) {
    directory.SetLastChildBlock(child.block);
    directory.SetLastChildSlot(static_cast<BYTE>(child.slot));
}

std::u16string LowerCopy(const WCHAR* text, size_t n) {
    std::u16string lower(text, n);
    LowerCaseAscii(lower.data(), lower.size());
    return lower;
}

// Builds the folded name from the stored entry, so it must run while the entry still exists;
// UnlinkEntry calls it before it frees the slots.
std::u16string LowerName(const CoCFSEntryRef& entry) {
    std::u16string lower = entry.Name();
    LowerCaseAscii(lower.data(), lower.size());
    return lower;
}

void FillFindData(const CoCFSEntryRef& entry, CoFindData* record) {
    // Clearing the whole record first leaves zeros after the copied name characters and a size of
    // 0 for directories, whose size is deliberately not read below. It also wipes what an earlier
    // FindNext left in the same record.
    std::memset(record, 0, sizeof *record);
    const BYTE* bytes = entry.Bytes();
    record->nameLength = bytes[entry_offset::kNameLength];
    record->extension = bytes[entry_offset::kExtension];
    record->flags = bytes[entry_offset::kFlags];
    record->reserved0 = bytes[entry_offset::kZero];
    record->time = entry.Time();
    if (!entry.IsDirectory()) record->size = entry.Size();
    for (size_t i = 0; i < entry.NameLength(); ++i) record->name[i] = entry.NameChar(i);
}

}  // namespace

// --- Names and paths ------------------------------------------------------------------------------

bool IsValidName(const WCHAR* name, size_t n) {
    if (name == nullptr || n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        switch (name[i]) {
            case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
            case u'\0':
                return false;
            default:
                break;
        }
    }
    return true;
}

// Stricter than IsValidName, which is enough for looking a name up. A name to be stored must also
// fit kMaxNameLength and must not be "." or ".."; a longer run of dots such as "..." passes.
bool IsCreatableName(const WCHAR* name, size_t n) {
    if (!IsValidName(name, n) || n > kMaxNameLength) return false;
    const bool dots = name[0] == u'.' && (n == 1 || (n == 2 && name[1] == u'.'));
    return !dots;
}

// A separator at the very end starts no component: "a\b\" gives "b\", not an empty name. SplitPath
// either cuts that separator off or leaves it in the name, where IsValidName refuses it.
const WCHAR* LastPathComponent(const WCHAR* path) {
    const WCHAR* last = path;
    for (const WCHAR* p = path; *p != 0; ++p) {
        if (IsSeparator(*p) && p[1] != 0) last = p + 1;
    }
    return last;
}

size_t LowerCaseAscii(WCHAR* text, size_t n) {
    for (size_t i = 0; i < n; ++i) text[i] = FoldAscii(text[i]);
    return n;
}

// Answers only equal (0) or different (1), not an order. The length is not compared here, so the
// caller must first have checked that the stored name has n characters; FindEntry does so both
// times.
int CompareNameNoCase(size_t n, const CoCFSEntryRef& stored, const WCHAR* given) {
    for (size_t i = n; i-- > 0;) {
        if (FoldAscii(stored.NameChar(i)) != FoldAscii(given[i])) return 1;
    }
    return 0;
}

// Units are compared exactly, so both sides must be folded beforehand: FindFirst folds the pattern
// and NextMatch folds each name. The pattern ends at its zero, while the name is bounded by n.
// Instead of recursing, a '*' is resolved by jumping to the last place where the literal text
// after it occurs.
bool MatchPattern(const WCHAR* pattern, const WCHAR* name, size_t n) {
    size_t i = 0;  // in the pattern
    size_t j = 0;  // in the name
    while (j < n) {
        const WCHAR c = pattern[i];
        if (c == 0) return false;
        if (c == u'?') {
            // A '?' takes one character but not a dot, so "a?b" matches "axb" and not "a.b".
            if (name[j] == u'.') return false;
            ++i, ++j;
            continue;
        }
        if (c != u'*') {
            if (c != name[j]) return false;
            ++i, ++j;
            continue;
        }
        // A '*' and every '*' and '?' right after it; the '?' are counted.
        size_t questions = 0;
        for (; pattern[i] == u'*' || pattern[i] == u'?'; ++i) {
            if (pattern[i] == u'?') ++questions;
        }
        // Wildcards that end the pattern take whatever is left of the name, which is at least one
        // character here because j < n.
        if (pattern[i] == 0) return true;
        size_t runEnd = i;
        while (pattern[runEnd] != 0 && pattern[runEnd] != u'*' && pattern[runEnd] != u'?') ++runEnd;
        // The run is the literal text up to the next wildcard or the end of the pattern; for
        // "*.txt" it is ".txt", with runLength 4.
        const size_t runLength = runEnd - i;
        size_t first = j;
        while (first < n && name[first] != pattern[i]) ++first;
        // The first character of the run does not occur in the rest of the name, so the match
        // fails, with one exception: a pattern ending in "*." accepts a rest without a dot. So
        // "*." matches "readme".
        if (first == n) return runLength == 1 && pattern[i] == u'.' && pattern[runEnd] == 0;
        // The last occurrence of the run (one that reaches the end of the name is the last).
        size_t found = n;
        // For "*.txt" against "a.txt.txt" the run occurs at 1 and at 5, and 5 is kept. Stopping at
        // 1 would use up the pattern with ".txt" still left in the name, and the match would fail.
        for (size_t k = first; k + runLength <= n; ++k) {
            if (std::equal(pattern + i, pattern + runEnd, name + k)) found = k;
        }
        if (found == n || found < j + questions) return false;
        // The counted '?' take the characters just before the occurrence. Stepping back lands on
        // the last `questions` wildcards; when a '*' is among them it is taken again with fewer
        // '?' after it, so this ends.
        j = found - questions;
        // For "*?b" against "aab", i is 2, questions is 1 and found is 2. That sets j to 1 and i
        // to 1, so the '?' takes the second 'a' through the ordinary branch, dot rule included,
        // and 'b' matches last.
        i -= questions;
    }
    return pattern[i] == 0;
}

// The directory part keeps its trailing separator: "a\b" gives a directoryLength of 2 and the name
// "b". The name points into `path`, so the parts are usable only as long as that text is.
CoCFSPathParts SplitPath(const WCHAR* path, bool directoryPath) {
    CoCFSPathParts parts;
    parts.name = LastPathComponent(path);
    parts.directoryLength = static_cast<size_t>(parts.name - path);
    parts.nameLength = plat::StrLen(parts.name);
    // For a directory path the name stops at the first separator, so "a\b\" names "b". For the
    // path "\" this leaves a length of 0, which IsValidName refuses in Lookup.
    if (directoryPath) {
        size_t n = 0;
        while (n < parts.nameLength && !IsSeparator(parts.name[n])) ++n;
        parts.nameLength = n;
    }
    return parts;
}

// --- The name index -------------------------------------------------------------------------------

namespace {

// The key of a name in a directory's index: FNV-1a over its UTF-16 units with A to Z folded, so
// a name and its lower-case form have one key and a caller need not make a lower-case copy.
ULONGLONG NameKey(const WCHAR* name, size_t n) {
    ULONGLONG hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        hash = (hash ^ static_cast<ULONGLONG>(FoldAscii(name[i]))) * 0x100000001b3ull;
    }
    return hash;
}
ULONGLONG NameKey(const std::u16string& lower) { return NameKey(lower.data(), lower.size()); }

}  // namespace

// Three answers: S_OK with the entry and the one before it, S_FALSE when the directory is indexed
// and has no such key, and E_FAIL when there is no index or the entry is recorded under another
// directory. The key is only a hash, so a hit still has to be compared with the stored name, which
// FindEntry does.
HRESULT CCoCFSNameIndex::Find(ULONGLONG directory, const WCHAR* name, size_t n, CoCFSEntryPos* found,
                              CoCFSEntryPos* previous) const {
    const auto listing = directories_.find(directory);
    if (listing == directories_.end()) return E_FAIL;
    const CoCFSEntryPos* named = listing->second.byName.Find(NameKey(name, n));
    if (named == nullptr) return S_FALSE;
    const Placement* placed = children_.Find(EntryKey(*named));
    if (placed == nullptr || placed->directory != directory) return E_FAIL;
    *found = *named;
    *previous = placed->previous;
    return S_OK;
}

// Starts a build that stays apart from the live index: Child collects into the pending members and
// only Finish installs them, so a build that stops halfway leaves no partial listing. Calls must
// come in the order Begin, Child for each entry, Finish.
void CCoCFSNameIndex::Begin(ULONGLONG directory) {
    building_ = directory;
    buildFailed_ = false;
    pending_ = Listing();
    pendingChildren_.clear();
}

void CCoCFSNameIndex::Child(const CoCFSEntryPos& entry, const CoCFSEntryPos& previous, std::u16string lower) {
    if (buildFailed_) return;
    const ULONGLONG key = EntryKey(entry);
    const Placement* owner = children_.Find(key);
    // children_ holds one placement per entry, so an entry can belong to one indexed list at a
    // time. A placement whose directory is no longer indexed is just a leftover and does not count
    // as an owner.
    if (owner != nullptr && Has(owner->directory)) {
        // Two lists share this entry: neither can be kept in step by its own changes alone.
        const ULONGLONG other = owner->directory;
        // The directory key was copied out first because Drop erases the placement that `owner`
        // points to.
        Drop(other);
        buildFailed_ = true;
        return;
    }
    try {
        // Insert keeps the entry that came first under a key, which is also the one a walk of the
        // list would meet first. A later entry with the same key goes to `shadowed`, so that Drop
        // can still find and remove its placement.
        const bool first = pending_.byName.Insert(NameKey(lower), entry);
        if (!first) {
            pending_.duplicates = true;
            pending_.shadowed.push_back(entry);
        }
        pendingChildren_.emplace_back(key, Placement{building_, previous});
    } catch (const std::bad_alloc&) {
        buildFailed_ = true;
    }
}

// Installs the pending listing if the walk was complete and nothing failed, and says whether it
// did. The pending members are emptied either way, ready for the next Begin.
bool CCoCFSNameIndex::Finish(bool complete) {
    bool installed = complete && !buildFailed_;
    if (installed) {
        try {
            // Placements go in before the directory. Since Has and Find begin with directories_, a
            // listing becomes visible only once every child in it can be placed.
            for (const auto& [key, placement] : pendingChildren_) children_.Assign(key, placement);
            directories_.emplace(building_, std::move(pending_));
        } catch (const std::bad_alloc&) {
            // Takes back whatever placements were made before memory ran out, so none is left
            // pointing to a directory that was not installed.
            for (const auto& [key, placement] : pendingChildren_) children_.Erase(key);
            installed = false;
        }
    }
    pending_ = Listing();
    pendingChildren_.clear();
    pendingChildren_.shrink_to_fit();
    return installed;
}

// Must follow the change to the list itself, with `previous` being the former last child. Without
// an index for this directory there is nothing to update; the next lookup builds one from the
// list.
void CCoCFSNameIndex::Added(ULONGLONG directory, const CoCFSEntryPos& entry, const CoCFSEntryPos& previous,
                            const WCHAR* name, size_t n) {
    // The place may still be recorded under some other directory. That directory's index is
    // dropped, because it would otherwise answer for an entry it no longer describes.
    Touch(entry, directory);
    Touch(previous, directory);
    const auto listing = directories_.find(directory);
    if (listing == directories_.end()) return;
    try {
        if (!listing->second.byName.Insert(NameKey(name, n), entry)) {
            listing->second.duplicates = true;
            listing->second.shadowed.push_back(entry);
        }
        children_.Assign(EntryKey(entry), Placement{directory, previous});
    } catch (const std::bad_alloc&) {
        // An index missing one child would report that name as absent, so after a failed insertion
        // the whole listing goes; it can be built again from the list.
        Drop(directory);
    }
}

void CCoCFSNameIndex::Unlinked(ULONGLONG directory, const CoCFSEntryPos& entry, const std::u16string& lower,
                               const CoCFSEntryPos& previous, const CoCFSEntryPos& next) {
    // A directory's index is keyed by where its entry lives, and that place is now free.
    Drop(EntryKey(entry));
    // All three neighbours in the change are checked against other directories, since a list
    // sharing one of them would be altered by this unlinking without its own index being told.
    Touch(entry, directory);
    Touch(previous, directory);
    Touch(next, directory);
    const auto listing = directories_.find(directory);
    // ForgetName has dropped the listing when it returns false, so there is nothing left to
    // update.
    if (listing == directories_.end() || !ForgetName(&listing->second, directory, entry, lower)) return;
    children_.Erase(EntryKey(entry));
    // With a list A, B, C and B unlinked, `previous` is A and `next` is C, so the placement of C
    // must now name A. Unlinking the last entry leaves no follower to correct.
    if (next.IsNone()) return;
    Placement* after = children_.Find(EntryKey(next));
    if (after == nullptr || after->directory != directory) {
        Drop(directory);
        return;
    }
    after->previous = previous;
}

// Used when a name is overwritten in place: the entry keeps its position in the list, so its
// placement stays right and only the key in byName changes.
void CCoCFSNameIndex::Renamed(ULONGLONG directory, const CoCFSEntryPos& entry, const std::u16string& oldLower,
                              const std::u16string& newLower) {
    const auto listing = directories_.find(directory);
    if (listing == directories_.end() || !ForgetName(&listing->second, directory, entry, oldLower)) return;
    try {
        // A key that is already taken, or memory running out, falls through to Drop; the old key
        // is gone by then and the listing would lack this entry.
        if (listing->second.byName.Insert(NameKey(newLower), entry)) return;
    } catch (const std::bad_alloc&) {
    }
    Drop(directory);
}

// Drops the index of any directory other than `directory` that claims the entry. This keeps the
// rule that an entry is placed in one indexed list at most.
void CCoCFSNameIndex::Touch(const CoCFSEntryPos& entry, ULONGLONG directory) {
    if (entry.IsNone()) return;
    const Placement* placed = children_.Find(EntryKey(entry));
    if (placed != nullptr && placed->directory != directory) {
        const ULONGLONG other = placed->directory;
        Drop(other);
    }
}

// On false the listing has been erased along with its directory, so the caller must not use
// `listing` again.
bool CCoCFSNameIndex::ForgetName(Listing* listing, ULONGLONG directory, const CoCFSEntryPos& entry,
                                 const std::u16string& lower) {
    const ULONGLONG key = NameKey(lower);
    const CoCFSEntryPos* named = listing->byName.Find(key);
    // With duplicates, erasing the key would hide a second entry that has the same key and is
    // still in the list, and Find would answer S_FALSE for it. Dropping the listing makes the next
    // lookup read the list again.
    if (listing->duplicates || named == nullptr || !(*named == entry)) {
        Drop(directory);
        return false;
    }
    listing->byName.Erase(key);
    return true;
}

void CCoCFSNameIndex::Drop(ULONGLONG directory) {
    const auto listing = directories_.find(directory);
    if (listing == directories_.end()) return;
    // Only placements that still name this directory are erased; one that has since been taken
    // over by another directory must survive.
    auto forget = [&](const CoCFSEntryPos& child) {
        const Placement* placed = children_.Find(EntryKey(child));
        if (placed != nullptr && placed->directory == directory) children_.Erase(EntryKey(child));
    };
    listing->second.byName.ForEach([&](ULONGLONG, const CoCFSEntryPos& child) { forget(child); });
    // Shadowed entries are not in byName, so the loop above does not reach them.
    for (const CoCFSEntryPos& child : listing->second.shadowed) forget(child);
    directories_.erase(listing);
}

void CCoCFSNameIndex::Clear() {
    directories_.clear();
    children_.Clear();
}

// --- Entries --------------------------------------------------------------------------------------

CoCFSEntryRef CCoCFSLite::EntryOf(const CoCFSEntryPos& pos) {
    // Looks only among blocks already in blocks_ and returns an empty reference when the block is
    // not there; LoadEntry is the one that can bring a block in. The block used last is
    // remembered, so runs of lookups in one block skip the map.
    if (lastBlock_ == nullptr || pos.block != lastBlockStart_) {
        const auto found = blocks_.find(pos.block);
        if (found == blocks_.end()) return CoCFSEntryRef();
        lastBlockStart_ = pos.block;
        lastBlock_ = found->second.get();
    }
    return lastBlock_->EntryAt(pos.slot);
}

void CCoCFSLite::ForgetIndexBlock(DWORD start) {
    // lastBlock_ is a plain pointer to an object that blocks_ owns. It must be cleared before the
    // erase, or EntryOf would go on using a destroyed block.
    if (start == lastBlockStart_) {
        lastBlock_ = nullptr;
        lastBlockStart_ = 0;
    }
    blocks_.erase(start);
}

// Unlike EntryOf this goes through GetIndexBlock and reports failure. A position whose slot holds
// no entry gives E_FAIL, which is how a damaged link is noticed.
HRESULT CCoCFSLite::LoadEntry(const CoCFSEntryPos& pos, CoCFSEntryRef* out) {
    *out = CoCFSEntryRef();
    CCoCFSIndexAllocator* block = nullptr;
    const HRESULT hr = GetIndexBlock(pos.block, &block);
    if (FAILED(hr)) return hr;
    *out = block->EntryAt(pos.slot);
    return *out ? S_OK : E_FAIL;
}

// Walks the list in order and hands the visitor each position, the position before it (empty for
// the first) and the entry. S_OK means the visitor returned true and stopped the walk, S_FALSE
// that the end was reached, and E_FAIL that a link led nowhere or back to an entry already passed.
HRESULT CCoCFSLite::ForEachChild(const CoCFSEntryRef& directory, const ChildVisitor& visit) {
    std::unordered_set<ULONGLONG> seen;
    CoCFSEntryPos before;
    for (CoCFSEntryPos at = FirstChild(directory); !at.IsNone();) {
        CoCFSEntryRef entry;
        if (!seen.insert(EntryKey(at)).second || FAILED(LoadEntry(at, &entry))) return E_FAIL;
        if (visit(at, before, entry)) return S_OK;
        before = at;
        at = NextSibling(entry);
    }
    return S_FALSE;
}

// Feeds the whole child list through Begin, Child and Finish. The visitor never stops the walk, so
// S_FALSE is the only result that means every child was seen.
void CCoCFSLite::IndexChildren(const CoCFSEntryPos& directory) {
    const CoCFSEntryRef dir = EntryOf(directory);
    if (!dir || !dir.IsDirectory()) return;
    names_.Begin(EntryKey(directory));
    HRESULT hr;
    try {
        hr = ForEachChild(dir, [&](const CoCFSEntryPos& at, const CoCFSEntryPos& before, const CoCFSEntryRef& entry) {
            names_.Child(at, before, LowerName(entry));
            return false;
        });
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // A damaged list gets no index: every lookup walks it and meets the damage as before.
    names_.Finish(hr == S_FALSE);
}

// Returns S_OK with the entry and its predecessor, S_FALSE when the name is not there, and E_FAIL
// for a missing or non-directory parent or a damaged list. The predecessor matters because
// siblings are linked forwards only and UnlinkEntry needs it to close the gap. S_FALSE is a
// success code, so callers must compare with S_OK rather than use SUCCEEDED.
HRESULT CCoCFSLite::FindEntry(const CoCFSEntryPos& directory, const WCHAR* name, size_t n, CoCFSEntryPos* found,
                              CoCFSEntryPos* previous) {
    *found = CoCFSEntryPos();
    *previous = CoCFSEntryPos();
    const CoCFSEntryRef dir = EntryOf(directory);
    if (!dir || !dir.IsDirectory()) return E_FAIL;
    if (n == 0 || n > kMaxNameLength) return S_FALSE;
    const ULONGLONG key = EntryKey(directory);
    if (!names_.Has(key)) IndexChildren(directory);
    // E_FAIL here is a directory without an index (a damaged list) as well as a hit the index
    // cannot place: either way the list decides below.
    {
        const HRESULT hr = names_.Find(key, name, n, found, previous);
        // A complete index answers a miss without touching the list, which spares creating a file
        // the walk over all its siblings.
        if (hr == S_FALSE) return S_FALSE;
        // A hit is used only while the list still says the same; otherwise the list decides.
        const CoCFSEntryRef entry = hr == S_OK ? EntryOf(*found) : CoCFSEntryRef();
        const CoCFSEntryRef before = previous->IsNone() ? CoCFSEntryRef() : EntryOf(*previous);
        // Two things are confirmed: the stored name really equals the one asked for, which a hash
        // alone does not prove, and the predecessor, or the directory itself for a first child,
        // still links to the entry.
        const bool listed = entry && entry.NameLength() == n && CompareNameNoCase(n, entry, name) == 0 &&
                            (previous->IsNone() ? FirstChild(dir) == *found : before && NextSibling(before) == *found);
        if (listed) return S_OK;
        // The failed listing is dropped so that the next lookup builds a new one, and the outputs
        // are cleared because Find may have filled them.
        names_.Drop(key);
        *found = CoCFSEntryPos();
        *previous = CoCFSEntryPos();
    }
    // With several entries of the same name the first in list order wins, the same choice the
    // index makes.
    return ForEachChild(dir, [&](const CoCFSEntryPos& at, const CoCFSEntryPos& before, const CoCFSEntryRef& entry) {
        if (entry.NameLength() != n || CompareNameNoCase(n, entry, name) != 0) return false;
        *found = at;
        *previous = before;
        return true;
    });
}

// A hint is only a block's start and can outlast the block, so it counts only while that block is
// loaded and has a known place in the chain. Null makes CreateEntry begin at the head of the
// chain. `slots` must be a valid index into roomHint_.
CCoCFSIndexAllocator* CCoCFSLite::RoomHintBlock(DWORD slots) {
    const auto hinted = blocks_.find(roomHint_[slots]);
    if (hinted != blocks_.end() && hinted->second->ChainOrdinal() != CCoCFSIndexAllocator::kUnknownOrdinal) {
        return hinted->second.get();
    }
    return nullptr;
}

// Keeps the rule behind the hints: no block before the hint for a size has room for that size.
// Freeing slots can break it for every size up to the largest free run, so those hints move back
// to this block.
void CCoCFSLite::NoteFreedSlots(const CCoCFSIndexAllocator& block) {
    const ULONGLONG ordinal = block.ChainOrdinal();
    // A block the search for room never reached lies past every hint.
    if (ordinal == CCoCFSIndexAllocator::kUnknownOrdinal) return;
    const DWORD largest = std::min<DWORD>(block.LargestFreeRun(), static_cast<DWORD>(roomHint_.size() - 1));
    // If the block at ordinal 2 now has a free run of 5, hints for sizes 1 to 5 that point to
    // ordinal 4 move back to it; size 6 keeps its hint, and hints already at ordinal 2 or earlier
    // stay.
    for (DWORD slots = 1; slots <= largest; ++slots) {
        const CCoCFSIndexAllocator* hinted = RoomHintBlock(slots);
        if (hinted != nullptr && hinted->ChainOrdinal() > ordinal) roomHint_[slots] = block.Start();
    }
}

// Only finds slots and writes the entry; it belongs to no directory until AddEntry links it. The
// name is not checked for validity or duplicates here.
HRESULT CCoCFSLite::CreateEntry(const WCHAR* name, DWORD n, BYTE flags, CoCFSEntryPos* out) {
    if (n == 0 || n > kMaxNameLength) return E_INVALIDARG;
    const ULONGLONG now = static_cast<ULONGLONG>(_time64(nullptr));
    const DWORD slots = EntrySlots(n);
    CCoCFSIndexAllocator* last = nullptr;
    DWORD slot = 0;
    HRESULT hr;
    // Blocks before the hint were all found without room for this size, so the search begins
    // there; the link from the block before it was checked when the search first passed it.
    CCoCFSIndexAllocator* hinted = RoomHintBlock(slots);
    // Starting at the head of the chain when there is no usable hint costs time but gives the same
    // kind of result.
    const DWORD first = hinted != nullptr ? hinted->Start() : header_.firstIndexBlock.start;
    // A chain that runs into itself is refused. Every block after the first must name the block
    // before it, so the earliest block met a second time is either the first one or one whose
    // link back fails that check: comparing with the first block finds every loop, no set kept.
    for (DWORD start = first; start != 0;) {
        CCoCFSIndexAllocator* block = nullptr;
        if (last != nullptr && start == first) return E_FAIL;
        hr = GetIndexBlock(start, &block);
        if (FAILED(hr)) return hr;
        // Each block of the chain must name the one before it.
        if (last != nullptr && block->Links().previous != last->Start()) return E_FAIL;
        // Ordinals are handed out as the search passes: 0 for the head, then one more than the
        // block before. A hinted block always has one already, so a block without one at this
        // point can only be the head.
        if (last == nullptr && block->ChainOrdinal() == CCoCFSIndexAllocator::kUnknownOrdinal) block->SetChainOrdinal(0);
        if (last != nullptr && block->ChainOrdinal() == CCoCFSIndexAllocator::kUnknownOrdinal) {
            block->SetChainOrdinal(last->ChainOrdinal() + 1);
        }
        hr = block->NewEntry(name, n, flags, now, &slot);
        if (SUCCEEDED(hr)) {
            roomHint_[slots] = start;
            *out = CoCFSEntryPos{start, slot};
            return S_OK;
        }
        // E_OUTOFMEMORY from NewEntry is taken as "no run of free slots long enough here" and
        // sends the search on to the next block; other failures end it.
        if (hr != E_OUTOFMEMORY) return hr;
        last = block;
        start = block->Links().next;
    }
    if (last == nullptr) return E_FAIL;
    // Every block passed is full for this size, whatever happens next.
    roomHint_[slots] = last->Start();
    // No block has room: a new one joins the end of the chain.
    CoCFSExtent extent;
    hr = NewIndexBlock(&extent);
    if (FAILED(hr)) return hr;
    CCoCFSIndexAllocator* block = blocks_.at(extent.start).get();
    hr = block->NewEntry(name, n, flags, now, &slot);
    // The new block is not yet linked to the chain, so forgetting it and freeing its extent undoes
    // everything.
    if (FAILED(hr)) {
        ForgetIndexBlock(extent.start);
        Free(extent);
        return hr;
    }
    // The links are given as next, then previous. They are written only after the entry is in
    // place, and the old last block keeps its own link back.
    last->SetLinks(CoCFSBlockLinks{extent.start, last->Links().previous});
    block->SetLinks(CoCFSBlockLinks{0, last->Start()});
    block->SetChainOrdinal(last->ChainOrdinal() + 1);
    roomHint_[slots] = extent.start;
    *out = CoCFSEntryPos{extent.start, slot};
    return S_OK;
}

// Appends at the end of the child list, so list order is the order of adding. The caller must
// already have looked the name up: a duplicate would be linked without complaint.
HRESULT CCoCFSLite::AddEntry(const CoCFSEntryPos& directory, const WCHAR* name, DWORD n, BYTE flags,
                             CoCFSEntryPos* out) {
    const CoCFSEntryRef dir = EntryOf(directory);
    if (!dir) return E_FAIL;
    if (!dir.IsDirectory()) return E_HANDLE;
    // The current last child is checked before anything is placed, so nothing needs undoing.
    const CoCFSEntryPos last = LastChild(dir);
    if (last.IsNone()) {
        // No last child but a first one is a contradiction, so the directory is refused rather
        // than having its first child overwritten.
        if (dir.FirstChildBlock() != 0) return E_FAIL;
    } else {
        CoCFSEntryRef lastEntry;
        // A last child that has a follower is not the last; linking the new entry there would cut
        // off the rest of the list.
        if (FAILED(LoadEntry(last, &lastEntry)) || lastEntry.NextBlock() != 0) return E_FAIL;
    }
    const HRESULT hr = CreateEntry(name, n, flags, out);
    if (FAILED(hr)) return hr;
    if (last.IsNone()) {
        SetFirstChild(dir, *out);
    } else {
        // Loaded and checked above; a block that went in between would be a broken cache.
        const CoCFSEntryRef lastEntry = EntryOf(last);
        if (!lastEntry) return E_FAIL;
        SetNextSibling(lastEntry, *out);
    }
    // Needed in both cases: for an only child the first and last links name the same entry. The
    // index is told afterwards, when the list already has its new shape.
    SetLastChild(dir, *out);
    names_.Added(EntryKey(directory), *out, last, name, n);
    return S_OK;
}

// `previous` must be the entry directly in front of `entry`, or empty for the first child, as
// FindEntry reports it. It is used as given; a wrong one would cut other entries out of the list.
// File data is not released here, which lets MoveFile hand it to another entry.
HRESULT CCoCFSLite::UnlinkEntry(const CoCFSEntryPos& directory, const CoCFSEntryPos& entry,
                                const CoCFSEntryPos& previous) {
    const CoCFSEntryRef dir = EntryOf(directory);
    const CoCFSEntryRef unlinked = EntryOf(entry);
    const CoCFSEntryRef before = previous.IsNone() ? CoCFSEntryRef() : EntryOf(previous);
    if (!dir || !unlinked || (!previous.IsNone() && !before)) return E_HANDLE;
    CCoCFSIndexAllocator* block = blocks_.at(entry.block).get();
    // The follower and the name are read now because the slots are given back below.
    const CoCFSEntryPos next = NextSibling(unlinked);
    std::u16string lower;
    bool named = true;
    try {
        lower = LowerName(unlinked);
    } catch (const std::bad_alloc&) {
        named = false;
    }
    // Freeing comes before any link is changed, so a failure here returns with the list as it was.
    if (FAILED(block->Free(CoCFSExtent{EntrySlots(unlinked.NameLength()), entry.slot}))) return E_HANDLE;
    // When the only child goes, `previous` and `next` are both empty, and the directory ends up
    // with neither a first nor a last child.
    if (LastChild(dir) == entry) SetLastChild(dir, previous);
    if (previous.IsNone()) {
        SetFirstChild(dir, next);
    } else {
        SetNextSibling(before, next);
    }
    // Without the name its key cannot be found, so the listing is dropped first. Unlinked then
    // finds no listing and returns before it would use the empty string.
    if (!named) names_.Drop(EntryKey(directory));
    names_.Unlinked(EntryKey(directory), entry, lower, previous, next);
    // Comes while the block is still in the chain, so its ordinal and free run can be compared
    // with the hints.
    NoteFreedSlots(*block);
    // An enumeration standing on the entry goes on with the entry after it. The place is no
    // longer in any list, so an entry made there later is not taken for a loop.
    for (CCoCFSSearchHandle& search : searches_) {
        // `delivered` is cleared because the entry now under the cursor has not been reported yet;
        // FindNext then starts at it instead of stepping past it.
        if (search.cursor == entry) {
            search.cursor = next;
            search.delivered = false;
        }
        search.seen.erase(EntryKey(entry));
    }
    // A block that cannot be taken out of its chain stays in it, empty; that loses nothing.
    ReleaseEmptyIndexBlock(block);
    return S_OK;
}

// Deletes a file or an empty directory by name. Open handles and directory nodes are not
// considered, so DeleteFile and RemoveDirectory check those before they call this.
HRESULT CCoCFSLite::RemoveEntry(const CoCFSEntryPos& directory, const WCHAR* name, size_t n, bool isDirectory) {
    const CoCFSEntryRef dir = EntryOf(directory);
    if (!dir || !dir.IsDirectory()) return E_HANDLE;
    CoCFSEntryPos found, previous;
    if (FindEntry(directory, name, n, &found, &previous) != S_OK) return E_FAIL;
    const CoCFSEntryRef entry = EntryOf(found);
    if (entry.IsDirectory() != isDirectory) return E_FAIL;
    if (isDirectory && entry.FirstChildBlock() != 0) return E_ACCESSDENIED;
    if (!isDirectory) {
        // Data goes before the entry: if releasing it fails, the entry is still listed and still
        // refers to it.
        const HRESULT hr = ReleaseFileData(entry);
        if (FAILED(hr)) return hr;
    }
    return UnlinkEntry(directory, found, previous);
}

// Files are recognized by the place of their entry, not by path. Directory nodes also own handles,
// which is why isFile is tested.
CCoCFSFileHandler* CCoCFSLite::FindOpenFile(const CoCFSEntryPos& entry) {
    for (CCoCFSFileHandler& handle : handles_) {
        if (handle.isFile && handle.entry == entry) return &handle;
    }
    return nullptr;
}

// --- Directory nodes and contexts -----------------------------------------------------------------

CoCFSDirNode* CCoCFSLite::ResolveDirectory(const WCHAR* path, size_t length) {
    const std::u16string text = LowerCopy(path, length);
    if (!text.empty() && IsSeparator(text[0])) {
        if (text.size() == 1) return &root_;
        return WalkPath(&root_, text.data() + 1, text.size() - 1);
    }
    CoCFSThreadContext* context = GetThreadContext();
    return context == nullptr ? nullptr : WalkPath(context->current, text.data(), text.size());
}

// S_OK and S_FALSE both mean the parent directory was resolved; S_FALSE only says the last name is
// not in it. E_INVALIDARG is the one result that can leave `directory` without a usable node, so
// callers exclude it before they use that field. The path "\" has no name of its own and is
// refused here.
HRESULT CCoCFSLite::Lookup(const WCHAR* path, bool directoryPath, CoCFSLookup* out) {
    out->parts = SplitPath(path, directoryPath);
    if (!IsValidName(out->parts.name, out->parts.nameLength)) return E_INVALIDARG;
    out->directory = ResolveDirectory(path, out->parts.directoryLength);
    if (out->directory == nullptr) return E_INVALIDARG;
    return FindEntry(out->directory->handle->entry, out->parts.name, out->parts.nameLength, &out->found,
                     &out->previous);
}

// Nodes are made on demand as a path is walked and stay in the tree even if a later component
// fails. One separator at the end is accepted, since the loop stops once pos reaches the length.
CoCFSDirNode* CCoCFSLite::WalkPath(CoCFSDirNode* node, const WCHAR* text, size_t length) {
    for (size_t pos = 0; pos < length;) {
        size_t end = pos;
        while (end < length && !IsSeparator(text[end])) ++end;
        const size_t n = end - pos;
        if (n == 0) return nullptr;  // two separators in a row
        const WCHAR* component = text + pos;
        CoCFSEntryPos found, previous;
        if (FindEntry(node->handle->entry, component, n, &found, &previous) != S_OK) return nullptr;
        CoCFSDirNode* next = ChildNode(node, found);
        // Nodes are made for directories only, so an entry that already has one needs no test of
        // its kind.
        if (next == nullptr) {
            if (!EntryOf(found).IsDirectory()) return nullptr;
            CCoCFSFileHandler* handle = nullptr;
            if (FAILED(MakeHandle(found, &handle))) return nullptr;
            next = AddChildNode(node, handle);
            // The node takes over the handle only when AddChildNode succeeds; on failure it is
            // still the caller's to destroy.
            if (next == nullptr) {
                DestroyHandle(handle);
                return nullptr;
            }
        }
        node = next;
        pos = end + 1;
    }
    return node;
}

CoCFSDirNode* CCoCFSLite::ChildNode(CoCFSDirNode* node, const CoCFSEntryPos& entry) {
    const auto found = node->byEntry.find(EntryKey(entry));
    return found == node->byEntry.end() ? nullptr : found->second;
}

CoCFSDirNode* CCoCFSLite::AddChildNode(CoCFSDirNode* parent, CCoCFSFileHandler* handle) {
    try {
        auto child = std::make_unique<CoCFSDirNode>();
        child->parent = parent;
        child->handle = handle;
        CoCFSDirNode* made = child.get();
        parent->children.push_back(std::move(child));
        // The list position is kept in the node so that DropNode can take it out without searching
        // its siblings.
        made->self = std::prev(parent->children.end());
        try {
            parent->byEntry.emplace(EntryKey(handle->entry), made);
        } catch (const std::bad_alloc&) {
            // children and byEntry must agree, so a node that cannot be mapped is removed again.
            // The handle is left alone for the caller.
            parent->children.pop_back();
            return nullptr;
        }
        return made;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The root has no parent and must not be passed. The node is found by the entry its handle names,
// so this has to run while that entry is still the one it was mapped under.
void CCoCFSLite::DropNode(CoCFSDirNode* node) {
    auto& siblings = node->parent->children;
    const auto mapped = node->parent->byEntry.find(EntryKey(node->handle->entry));
    if (mapped == node->parent->byEntry.end() || mapped->second != node) return;
    node->parent->byEntry.erase(mapped);
    std::list<std::unique_ptr<CoCFSDirNode>> dropped;
    // Splicing moves the node without destroying it, so DropNodes can still reach its children and
    // handles.
    dropped.splice(dropped.end(), siblings, node->self);
    DropNodes(std::move(dropped), true);
}

void CCoCFSLite::DropNodes(std::list<std::unique_ptr<CoCFSDirNode>>&& nodes, bool closeHandles) {
    std::list<std::unique_ptr<CoCFSDirNode>> pending = std::move(nodes);
    while (!pending.empty()) {
        std::unique_ptr<CoCFSDirNode> node = std::move(pending.front());
        pending.pop_front();
        // Children join the queue before their parent is destroyed at the end of the round.
        // Destruction therefore goes one node at a time and does not recurse with the depth of the
        // tree.
        pending.splice(pending.end(), node->children);
        if (closeHandles && node->handle != nullptr) DestroyHandle(node->handle);
    }
}

// In use means that some thread, the caller's included, has its current directory at or below the
// node, or that a file is open there. Both are tested by climbing parent links, so the node itself
// counts as within.
bool CCoCFSLite::IsDirectoryInUse(const CoCFSDirNode* node) const {
    auto within = [node](const CoCFSDirNode* n) {
        for (; n != nullptr; n = n->parent) {
            if (n == node) return true;
        }
        return false;
    };
    for (const auto& [id, context] : threads_) {
        if (within(context.current)) return true;
    }
    for (const CCoCFSFileHandler& handle : handles_) {
        if (handle.isFile && within(handle.directory)) return true;
    }
    return false;
}

HRESULT CCoCFSLite::GetDirectoryPath(const CoCFSDirNode* node, WCHAR* buffer, DWORD bufferChars) {
    std::vector<std::u16string> names;
    size_t needed = 0;
    // Names are gathered from the node upwards and written out in reverse. The root adds nothing,
    // as it has no parent.
    for (const CoCFSDirNode* n = node; n != nullptr && n->parent != nullptr; n = n->parent) {
        const CoCFSEntryRef entry = EntryOf(n->handle->entry);
        names.push_back(entry ? entry.Name() : std::u16string());
        needed += names.back().size() + 1;
    }
    std::fill(buffer, buffer + bufferChars, u'\0');
    // `needed` counts each name and its separator but not the final zero: "\a\bc" needs 5, so the
    // buffer must hold at least 6. The root needs 0 but writes one character, hence the separate
    // test for a buffer of 1. On failure the buffer is left all zeros.
    if (bufferChars <= needed || bufferChars <= 1) return E_OUTOFMEMORY;
    WCHAR* out = buffer;
    if (names.empty()) *out = u'\\';
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        *out++ = u'\\';
        out = std::copy(it->begin(), it->end(), out);
    }
    return S_OK;
}

// --- Tree operations ------------------------------------------------------------------------------

BOOL CCoCFSLite::Exists(const WCHAR* path) {
    if (path == nullptr || root_.handle == nullptr || GetThreadContext() == nullptr) return 0;
    CoCFSLookup look;
    // Compared with S_OK because a missing name gives S_FALSE, which is not a failure code.
    return Lookup(path, false, &look) == S_OK;
}

BOOL CCoCFSLite::IsDirectory(const WCHAR* path) {
    if (path == nullptr || root_.handle == nullptr || GetThreadContext() == nullptr) return 0;
    CoCFSLookup look;
    return Lookup(path, false, &look) == S_OK && EntryOf(look.found).IsDirectory();
}

HRESULT CCoCFSLite::DirectoryEntryKey(const WCHAR* path, ULONGLONG* key) {
    if (path == nullptr || key == nullptr) return E_POINTER;
    if (root_.handle == nullptr || GetThreadContext() == nullptr) return E_FAIL;
    CoCFSLookup look;
    // The key is made from the place of the entry. MoveFile gives a moved directory a new entry,
    // so its key changes with the move.
    if (Lookup(path, true, &look) != S_OK || !EntryOf(look.found).IsDirectory()) return E_FAIL;
    *key = EntryKey(look.found);
    return S_OK;
}

HRESULT CCoCFSLite::CreateDirectory(const WCHAR* path) {
    if (path == nullptr || root_.handle == nullptr) return E_INVALIDARG;
    if (readOnly_ || GetThreadContext() == nullptr) return E_ACCESSDENIED;
    CoCFSLookup look;
    HRESULT hr = Lookup(path, true, &look);
    if (FAILED(hr)) return hr;
    // Creating a directory that already exists succeeds and changes nothing; a file of that name
    // is an error.
    if (hr == S_OK) return EntryOf(look.found).IsDirectory() ? S_OK : E_FAIL;
    if (!IsCreatableName(look.parts.name, look.parts.nameLength)) return E_INVALIDARG;
    CoCFSDirNode* dir = look.directory;
    // Taken before AddEntry changes the list: if the new entry has to go again, this is its
    // predecessor.
    const CoCFSEntryPos formerLast = LastChild(EntryOf(dir->handle->entry));
    CoCFSEntryPos added;
    hr = AddEntry(dir->handle->entry, look.parts.name, static_cast<DWORD>(look.parts.nameLength), kEntryDirectory,
                  &added);
    if (FAILED(hr)) return hr;
    CCoCFSFileHandler* handle = nullptr;
    hr = MakeHandle(added, &handle);
    // The node is made at once instead of at the first walk, and the new entry is kept only if
    // that works.
    if (SUCCEEDED(hr) && AddChildNode(dir, handle) == nullptr) {
        DestroyHandle(handle);
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        UnlinkEntry(dir->handle->entry, added, formerLast);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CCoCFSLite::RemoveDirectory(const WCHAR* path) {
    if (path == nullptr || root_.handle == nullptr) return E_INVALIDARG;
    if (readOnly_ || GetThreadContext() == nullptr) return E_ACCESSDENIED;
    CoCFSLookup look;
    const HRESULT hr = Lookup(path, true, &look);
    if (hr == E_INVALIDARG) return hr;
    if (hr != S_OK) return E_FAIL;
    const CoCFSEntryRef entry = EntryOf(look.found);
    if (!entry.IsDirectory()) return E_FAIL;
    // No node means no thread and no open file can be inside it.
    CoCFSDirNode* node = ChildNode(look.directory, look.found);
    // Use is tested before emptiness, though both give the same result code.
    if (node != nullptr && IsDirectoryInUse(node)) return E_ACCESSDENIED;
    if (entry.FirstChildBlock() != 0) return E_ACCESSDENIED;
    // The node goes before the entry, because it is mapped under a place that is about to be
    // freed. If the removal then fails, the next walk simply makes a new node.
    if (node != nullptr) DropNode(node);
    return RemoveEntry(look.directory->handle->entry, look.parts.name, look.parts.nameLength, true);
}

HRESULT CCoCFSLite::DeleteFile(const WCHAR* path) {
    if (path == nullptr || root_.handle == nullptr) return E_INVALIDARG;
    if (readOnly_ || GetThreadContext() == nullptr) return E_ACCESSDENIED;
    CoCFSLookup look;
    const HRESULT hr = Lookup(path, false, &look);
    if (hr == E_INVALIDARG || look.parts.nameLength > kMaxNameLength) return E_INVALIDARG;
    // An open file keeps its entry's place, so the entry cannot be freed beneath it. A missing
    // name is left to RemoveEntry, which reports E_FAIL.
    if (hr == S_OK && FindOpenFile(look.found) != nullptr) return E_ACCESSDENIED;
    return RemoveEntry(look.directory->handle->entry, look.parts.name, look.parts.nameLength, false);
}

// A file whose new name has the same length in the same directory is renamed in place. Everything
// else gets a new entry that takes over the old one's contents, after which the old entry is
// unlinked; data units and child entries stay where they are.
HRESULT CCoCFSLite::MoveFile(const WCHAR* oldPath, const WCHAR* newPath) {
    if (oldPath == nullptr || newPath == nullptr || root_.handle == nullptr) return E_INVALIDARG;
    if (readOnly_ || GetThreadContext() == nullptr) return E_ACCESSDENIED;
    CoCFSLookup from, to;
    const HRESULT oldFound = Lookup(oldPath, false, &from);
    const HRESULT newFound = Lookup(newPath, false, &to);
    if (oldFound == E_INVALIDARG || newFound == E_INVALIDARG || from.parts.nameLength > kMaxNameLength ||
        to.parts.nameLength > kMaxNameLength) {
        return E_INVALIDARG;
    }
    CoCFSDirNode* source = from.directory;
    CoCFSDirNode* target = to.directory;
    const std::u16string fromLower = LowerCopy(from.parts.name, from.parts.nameLength);
    const std::u16string toLower = LowerCopy(to.parts.name, to.parts.nameLength);
    // Tested before the lookup results, so it succeeds even if the entry does not exist. A change
    // of letter case alone leaves the stored name as it is.
    if (source == target && fromLower == toLower) return S_OK;
    if (!IsCreatableName(to.parts.name, to.parts.nameLength)) return E_INVALIDARG;
    if (FAILED(oldFound)) return oldFound;
    if (FAILED(newFound)) return newFound;

    const CoCFSEntryPos oldPos = from.found;
    CoCFSDirNode* moved = nullptr;
    if (oldFound == S_OK && EntryOf(oldPos).IsDirectory()) {
        // Walking the single component makes the directory's node if there is none yet, so that
        // use of it can be tested.
        moved = WalkPath(source, fromLower.c_str(), fromLower.size());
        if (moved == nullptr) return E_OUTOFMEMORY;
        if (IsDirectoryInUse(moved)) return E_ACCESSDENIED;
        // Into its own subtree: the target, or a directory above it, is the moved entry itself.
        for (const CoCFSDirNode* n = target; n != nullptr; n = n->parent) {
            if (n->handle->entry == oldPos) return E_FAIL;
        }
    }
    // An existing target is never replaced, and a missing source ends here too.
    if (newFound == S_OK || oldFound != S_OK) return E_FAIL;

    const CoCFSEntryRef old = EntryOf(oldPos);
    const WCHAR* newName = to.parts.name;
    const DWORD newLength = static_cast<DWORD>(to.parts.nameLength);
    if (!old.IsDirectory()) {
        if (FindOpenFile(oldPos) != nullptr) return E_ACCESSDENIED;
        // The same length means the same number of slots, so the entry keeps its place: "a.txt" to
        // "b.txt" only rewrites the name and its index key.
        if (source == target && from.parts.nameLength == newLength) {
            old.SetName(newName, newLength);
            names_.Renamed(EntryKey(source->handle->entry), oldPos, fromLower, toLower);
            return S_OK;
        }
    }
    const BYTE flags = old.IsDirectory() ? kEntryDirectory : old.Flags();
    // Kept for undoing. The old entry may itself be this last child; the new one is linked after
    // it, so from.previous still stands in front of the old entry.
    const CoCFSEntryPos formerLast = LastChild(EntryOf(target->handle->entry));
    CoCFSEntryPos added;
    HRESULT hr = AddEntry(target->handle->entry, newName, newLength, flags, &added);
    if (FAILED(hr)) return hr;
    // The node and those below it belong to the old place. They are dropped once the new entry
    // exists, and later walks make them again.
    if (moved != nullptr) DropNode(moved);
    const CoCFSEntryRef copy = EntryOf(added);
    const CoCFSEntryRef original = EntryOf(oldPos);
    // From here until the unlinking both entries refer to the same contents. The original time
    // replaces the one CreateEntry set, so a move does not change it.
    copy.SetSize(original.Size());
    copy.SetFirstUnit(original.FirstUnit());
    copy.SetLastChildSlot(original.LastChildSlot());
    copy.SetFirstChildSlot(original.FirstChildSlot());
    copy.SetFlags(original.Flags());
    copy.SetTime(original.Time());
    // Unlinking also drops any name index kept under the old place, so a moved directory is
    // indexed again under its new one.
    hr = UnlinkEntry(source->handle->entry, oldPos, from.previous);
    if (FAILED(hr)) {
        // Two entries must never share one chain of data: the new one goes again.
        UnlinkEntry(target->handle->entry, added, formerLast);
        return hr;
    }
    return S_OK;
}

HRESULT CCoCFSLite::SetCurrentDirectory(const WCHAR* path) {
    if (path == nullptr || root_.handle == nullptr) return E_INVALIDARG;
    CoCFSThreadContext* context = GetThreadContext();
    if (context == nullptr) return E_ACCESSDENIED;
    // The whole path is taken as a directory, so "\" selects the root and an empty path keeps the
    // current directory.
    CoCFSDirNode* node = ResolveDirectory(path, plat::StrLen(path));
    if (node == nullptr) return E_INVALIDARG;
    // The context holds a plain pointer to the node; IsDirectoryInUse looks at these pointers so
    // that such a node is not dropped by a remove or a move.
    context->current = node;
    return S_OK;
}

HRESULT CCoCFSLite::GetCurrentDirectory(DWORD bufferChars, WCHAR* buffer) {
    if (buffer == nullptr) return E_POINTER;
    CoCFSThreadContext* context = GetThreadContext();
    if (context == nullptr) return E_ACCESSDENIED;
    return GetDirectoryPath(context->current, buffer, bufferChars);
}

// --- Enumeration ----------------------------------------------------------------------------------

bool CCoCFSLite::NextMatch(const std::u16string& pattern, bool all, CoCFSEntryPos from,
                           std::unordered_set<ULONGLONG>* seen, CoFindData* record, CoCFSEntryPos* matched) {
    std::u16string name;
    for (CoCFSEntryPos at = from; !at.IsNone();) {
        CoCFSEntryRef entry;
        try {
            if (!seen->insert(EntryKey(at)).second) return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (FAILED(LoadEntry(at, &entry))) return false;
        name = entry.Name();
        LowerCaseAscii(name.data(), name.size());
        if (all || MatchPattern(pattern.c_str(), name.data(), name.size())) {
            FillFindData(entry, record);
            *matched = at;
            return true;
        }
        at = NextSibling(entry);
    }
    return false;
}

// Compares addresses without reading through the pointer, so a handle that was already closed is
// answered with "not open" instead of being followed.
bool CCoCFSLite::IsSearchOpen(const CCoCFSSearchHandle* search) const {
    return std::any_of(searches_.begin(), searches_.end(), [&](const auto& s) { return &s == search; });
}

HRESULT CCoCFSLite::FindFirst(CCoCFSSearchHandle** search, CoFindData* record, const WCHAR* pattern) {
    if (search == nullptr || record == nullptr) return E_POINTER;
    *search = nullptr;
    if (pattern == nullptr || root_.handle == nullptr) return E_INVALIDARG;
    if (GetThreadContext() == nullptr) return E_ACCESSDENIED;
    const CoCFSPathParts parts = SplitPath(pattern, false);
    CoCFSDirNode* dir = ResolveDirectory(pattern, parts.directoryLength);
    if (dir == nullptr) return E_INVALIDARG;
    std::u16string proper(parts.name, parts.nameLength);
    // Any pattern that begins with "*.*" lists everything, names without a dot included, where
    // MatchPattern would demand one.
    const bool all = proper == u"*" || proper.compare(0, 3, u"*.*") == 0;
    LowerCaseAscii(proper.data(), proper.size());
    const CoCFSEntryPos first = FirstChild(EntryOf(dir->handle->entry));
    // An empty directory, like a pattern without a match, gives E_INVALIDARG and no handle.
    if (first.IsNone()) return E_INVALIDARG;
    std::unordered_set<ULONGLONG> seen;
    CoCFSEntryPos matched;
    if (!NextMatch(proper, all, first, &seen, record, &matched)) return E_INVALIDARG;
    try {
        // The search is recorded only after a first match, so the failures above leave nothing to
        // close.
        searches_.emplace_back();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    CCoCFSSearchHandle& made = searches_.back();
    made.self = std::prev(searches_.end());
    made.cursor = matched;
    made.pattern = std::move(proper);
    made.all = all;
    // Takes along every entry passed so far, those that did not match included.
    made.seen = std::move(seen);
    *search = &made;
    return S_OK;
}

HRESULT CCoCFSLite::FindNext(CCoCFSSearchHandle* search, CoFindData* record) {
    if (search == nullptr || !IsSearchOpen(search)) return E_HANDLE;
    if (record == nullptr) return E_POINTER;
    if (search->cleared) return E_FAIL;
    CoCFSEntryPos from = search->cursor;
    // Normally the cursor stands on the entry reported last and the search goes on behind it. If
    // that entry was unlinked meanwhile, the cursor already names its follower, which is tried
    // first.
    if (search->delivered) {
        CoCFSEntryRef entry;
        if (FAILED(LoadEntry(search->cursor, &entry))) {
            search->cleared = true;
            return E_FAIL;
        }
        from = NextSibling(entry);
    }
    // The entry under the cursor is the end of the list. The search is not cleared, so an entry
    // appended later can still be reported by another call.
    if (from.IsNone()) return E_INVALIDARG;
    CoCFSEntryPos matched;
    if (!NextMatch(search->pattern, search->all, from, &search->seen, record, &matched)) {
        // Once the rest of the list has no match or cannot be read, the search is finished for
        // good: later calls return E_FAIL until it is closed.
        search->cleared = true;
        return E_FAIL;
    }
    search->cursor = matched;
    search->delivered = true;
    return S_OK;
}

HRESULT CCoCFSLite::FindClose(CCoCFSSearchHandle* search) {
    if (search == nullptr || !IsSearchOpen(search)) return E_HANDLE;
    searches_.erase(search->self);
    return S_OK;
}

}  // namespace velmora::cfs
