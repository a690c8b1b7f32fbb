// CCoCFSLite, the archive engine: one object per open archive over one host ICoFile. It creates
// and opens archives, keeps the header, the tags, the free space and the cached index blocks in
// memory and writes them back at Commit (and when a writable engine is destroyed); it resolves
// paths in the directory tree, with a current directory per thread, and hands out handles on
// entries. Everything read from the host file is checked before it is used: a damaged archive
// is refused with an error, never a crash or a hang.
// No locks: an engine, its handles and its host file are used by one thread at a time (each
// thread still has its own current directory). Release every handle before the engine.
#pragma once

#include <array>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/base/aes.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/find.h"
#include "framework/storage/cfs_alloc.h"
#include "framework/storage/cfs_data.h"
#include "framework/storage/cfs_format.h"
#include "framework/storage/cfs_tree.h"
#include "platform/com/com_ptr.h"

namespace velmora::cfs {

// Access and disposition values of OpenFile (as CreateFile has them).
constexpr DWORD kGenericRead = 0x80000000;
constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kCreateNew = 1;
constexpr DWORD kCreateAlways = 2;
constexpr DWORD kOpenExisting = 3;
constexpr DWORD kOpenAlways = 4;

// Open answers this when the host file does not begin with the magic "Game".
constexpr HRESULT kNotAnArchive = static_cast<HRESULT>(0xFFFFFFFF);

// The default texts of the three tags every new archive starts with.
inline constexpr const WCHAR* kDefaultCopyright = u"Copyright (C) Velmora. All rights reserved.";
inline constexpr const WCHAR* kDefaultProduct = u"Velmora File System";
inline constexpr const WCHAR* kDefaultAuthor = u"brelmotavinquer";

// What a handle knows of one chunk of its file.
struct CoCFSChunkRecord {
    CoCFSExtent extent;        // {0, 0} while the chunk has none
    CoCFSChunkHeader header;   // the image of its header
    bool dirty = false;
    bool zeroFill = false;
};

// A handle on one entry: an open file (OpenFile) or a visited directory. Handles live in the
// engine's list of open handles from their making to CloseFile or the engine's end.
struct CCoCFSFileHandler {
    std::map<DWORD, CoCFSChunkRecord> chunks;  // chunk table of a file of a regular archive
    std::map<DWORD, BYTE*> loaded;             // chunk buffers in memory (from the engine's cache)
    Aes256 cipher;                             // set once a key was accepted on this handle
    BYTE iv[16] = {};                          // MD5 of the key bytes
    bool readKey = false;                      // SetKey or SetReadKey accepted a key
    bool changed = false;                      // the handle changed the file's data
    DWORD position = 0;
    INT compression = 0;
    bool timeSet = false;
    bool write = false;          // opened with kGenericWrite
    bool isFile = false;         // made by OpenFile (not a directory node's handle)
    DWORD slotCount = 0;
    CoCFSEntryPos entry;         // where the entry lives
    CoCFSDirNode* directory = nullptr;  // the directory a file was opened in
    ULONG references = 1;
    std::list<CCoCFSFileHandler>::iterator self;
};

// The state of one enumeration: where it stands, its lower-case pattern and whether every
// entry matches.
struct CCoCFSSearchHandle {
    CoCFSEntryPos cursor;       // the entry delivered last, or (see `delivered`) the next to try
    bool delivered = true;      // false once the delivered entry was unlinked: resume at cursor
    bool cleared = false;       // nothing further will match
    std::u16string pattern;
    bool all = false;
    // Every entry this enumeration has passed: a sibling list that leads back to one is damaged,
    // and the enumeration ends there instead of going round.
    std::unordered_set<ULONGLONG> seen;
    std::list<CCoCFSSearchHandle>::iterator self;
};

// Holds the host file; on its end, flushes and releases it.
class CCoCFSFileAccess {
public:
    CCoCFSFileAccess() = default;
    ~CCoCFSFileAccess();
    CCoCFSFileAccess(const CCoCFSFileAccess&) = delete;
    CCoCFSFileAccess& operator=(const CCoCFSFileAccess&) = delete;

    // The host file. Gathered writes (WriteAt) may not have reached it yet: FlushPending first
    // before reading it directly.
    ICoFile* Host() const { return host_.Get(); }
    // Reads exactly `length` bytes at byte `offset` (E_FAIL when fewer come, or for an offset of
    // 4 GiB or more); host failures are passed on. Bytes a read took ahead are handed out from
    // memory.
    HRESULT ReadAt(ULONGLONG offset, void* buffer, DWORD length);
    // ReadAt that takes up to `ahead` (at most kMaxReadAhead) bytes behind the range in the same
    // host read, for the next ReadAt to find in memory: a chunk header and a small chunk's data
    // then cost one host read. What the host does not have is simply not taken.
    HRESULT ReadAtWithAhead(ULONGLONG offset, void* buffer, DWORD length, DWORD ahead);
    static constexpr DWORD kMaxReadAhead = 16384;
    // Writes exactly `length` bytes at byte `offset` (E_FAIL when fewer go). Writes up to
    // kWriteBehind bytes that continue one another (or leave a gap past everything the host
    // holds, which is zeros either way) are gathered and reach the host in one transfer at the
    // next flush point: any read, size query or size change, Commit, Unbind and the end of the
    // holder. A gathered write that the host then refuses fails that flush point, and every later
    // write and commit answers the same failure with the same last error, so nothing written
    // after it can be taken for stored.
    HRESULT WriteAt(ULONGLONG offset, const void* data, DWORD length);
    static constexpr DWORD kWriteBehind = 256 * 1024;
    // Sends the gathered writes to the host. S_OK when nothing was gathered; the host's
    // failure (E_FAIL for a short write) otherwise, which is kept as the holder's write failure.
    HRESULT FlushPending();

protected:
    // The host file's size: as the engine last read or made it, else asked of the host.
    HRESULT HostSize(ULONGLONG* size);
    // Bounds of the host file's size without asking the host when the engine knows them (a seek
    // past the end may grow a host file, as a memory file does, or not): *low <= size <= *high.
    HRESULT HostSizeBounds(ULONGLONG* low, ULONGLONG* high);
    // Moves the host position to `offset` (Seek from the beginning).
    HRESULT HostSeek(ULONGLONG offset);
    // Sets the host file's size (ICoFile::SetSize) and notes it.
    HRESULT SetHostSize(ULONGLONG size);
    // Forgets what the engine knows of the host's size: call after any host call made without
    // the calls above, and whenever another host file is bound.
    void ForgetHostState() {
        sizeLow_ = sizeHigh_ = kUnknown;
        aheadLength_ = 0;
    }
    // Forgets a kept write failure: only when another host file is bound.
    void ForgetWriteFailure() {
        writeFailure_ = S_OK;
        writeFailureError_ = 0;
    }

    plat::com::ComPtr<ICoFile> host_;

private:
    // The engine is the only writer of its host file while bound, so it knows how long the file
    // is from its own calls: growing the archive does not ask the host for its size. The host's
    // position is not kept: others holding the file may move it (reading it, for one), so every
    // transfer seeks first.
    static constexpr ULONGLONG kUnknown = ~0ull;
    ULONGLONG sizeLow_ = kUnknown;  // the size lies in [sizeLow_, sizeHigh_]; unknown: kUnknown
    ULONGLONG sizeHigh_ = kUnknown;
    // The bytes the last read took ahead: aheadLength_ bytes of the host from aheadOffset_.
    std::unique_ptr<BYTE[]> ahead_;
    ULONGLONG aheadOffset_ = 0;
    DWORD aheadLength_ = 0;
    // Gathered writes: pendingLength_ bytes for the host from pendingOffset_ on. The size bounds
    // above count them as written.
    std::unique_ptr<BYTE[]> pending_;
    ULONGLONG pendingOffset_ = 0;
    DWORD pendingLength_ = 0;
    // The failure of a gathered write and the thread's last error it left, answered again by
    // every later write and flush.
    HRESULT writeFailure_ = S_OK;
    DWORD writeFailureError_ = 0;

    // Takes the write into the gathered bytes when it fits there; false when it does not.
    bool Gather(ULONGLONG offset, const void* data, DWORD length);
    // The kept write failure, with its last error set again.
    HRESULT KeptWriteFailure() const;
};

// The parameter checks of CCoCFSLite::Create: E_INVALIDARG for a block size that is not a
// multiple of 16 or below the minimum (256, compact 16), or a size limit that is not 0 and not a
// multiple of 16 from 2048 up to below 64 GiB; else S_OK. Nothing is touched.
HRESULT CheckCreateParameters(BOOL compact, ULONGLONG maxSize, DWORD blockSize);

class CCoCFSLite final : public CCoCFSAllocator, public CCoCFSFileAccess {
public:
    CCoCFSLite();
    // A writable archive flushes its open files and commits; then every handle, node, block and
    // context goes, and the host file is flushed and released.
    ~CCoCFSLite();

    // --- Space hooks of the unit allocator, over the host file ---
    // Copies the part of `oldExtent` that lies inside the host file to `newExtent`, 4096 bytes at
    // a time. E_INVALIDARG when the new extent is smaller; E_FAIL for a short read or write.
    HRESULT CopyExtent(const CoCFSExtent& newExtent, const CoCFSExtent& oldExtent) override;
    // Moves the host position to the end of the units about to be handed out when the file is
    // shorter (the file grows only when data is written there).
    HRESULT ReserveExtent(const CoCFSExtent& extent, DWORD units) override;
    // Cuts the host file at `startUnit` unless it is shorter already.
    HRESULT TruncateAt(DWORD startUnit) override;

    // --- Tree queries (see cfs_tree.cpp) ---
    // 1 when an entry (file or directory) of that path exists; 0 also for a bad name or an unknown
    // directory.
    virtual BOOL Exists(const WCHAR* path);
    // Writes the calling thread's current directory ("\" for the root, "\a\b" below it) and
    // zeroes the rest of the buffer. E_OUTOFMEMORY (and an empty text) when it does not fit with
    // its terminator; E_POINTER for a null buffer.
    virtual HRESULT GetCurrentDirectory(DWORD bufferChars, WCHAR* buffer);

    // --- Header values and tags ---
    // Tag texts returned stay valid until the tag list next changes.
    virtual const WCHAR* GetAuthor();
    virtual DWORD GetChunkSize();
    virtual DWORD GetHeaderSize();
    virtual const WCHAR* GetCopyright();
    virtual DWORD GetBlockSize();
    virtual const WCHAR* GetProduct();
    virtual DWORD GetUnitSize();
    // The 16-byte identifier of the header copy.
    virtual const BYTE* GetId();
    // The three named tags: SetTag with "AUTHOR", "COPYRIGHT", "PRODUCT".
    virtual HRESULT SetAuthor(const WCHAR* text);
    virtual HRESULT SetCopyright(const WCHAR* text);
    virtual HRESULT SetProduct(const WCHAR* text);
    // Copies 16 bytes into the identifier. E_ACCESSDENIED read-only, E_POINTER for null.
    virtual HRESULT SetId(const BYTE* id);
    // Value or name of the tag at `index` of the list, null at or beyond its end.
    virtual const WCHAR* GetTagValue(DWORD index);
    virtual const WCHAR* GetTagName(DWORD index);
    // Value of the tag named `name` (A to Z folded), null when there is none.
    virtual const WCHAR* GetTag(const WCHAR* name);
    // Removes the tag named `name`. E_ACCESSDENIED read-only; E_FAIL when there is none.
    virtual HRESULT RemoveTag(const WCHAR* name);
    // Sets a tag: any tag of that name goes and the new one is appended. E_ACCESSDENIED read-only;
    // E_POINTER for null texts; E_INVALIDARG for a text over 255 characters; E_OUTOFMEMORY when
    // its record does not fit the 432-byte tag area (nothing changes then).
    virtual HRESULT SetTag(const WCHAR* name, const WCHAR* value);

    // --- Threads, enumeration, tree changes, handles ---
    // Makes sure the calling thread has a context (current directory: the root). E_OUTOFMEMORY.
    virtual HRESULT AttachThread();
    // Drops the calling thread's context; E_FAIL when it has none.
    virtual HRESULT DetachThread();
    // Makes the directory `path` the calling thread's current directory; E_INVALIDARG when it
    // does not resolve to a directory.
    virtual HRESULT SetCurrentDirectory(const WCHAR* path);
    // Ends an enumeration. E_HANDLE for null or a handle that is not open.
    virtual HRESULT FindClose(CCoCFSSearchHandle* search);
    // Starts an enumeration of the directory part of `pattern` with its name part as the pattern
    // ("*" and "*.*..." match everything). On success fills *record with the first match and
    // stores a new search handle in *search (null first). E_INVALIDARG for an unknown directory,
    // an empty one or no match.
    virtual HRESULT FindFirst(CCoCFSSearchHandle** search, CoFindData* record, const WCHAR* pattern);
    // The next match after the handle's entry. E_HANDLE null or not open; E_FAIL for a handle
    // with nothing further to match (it is cleared then); E_INVALIDARG when its entry is the
    // last of the directory.
    virtual HRESULT FindNext(CCoCFSSearchHandle* search, CoFindData* record);
    // Drops one reference on a handle from OpenFile; the last flushes the file's data and
    // destroys the handle. E_HANDLE for null or a handle that is not open.
    virtual HRESULT CloseFile(CCoCFSFileHandler* handle);
    // Creates the directory `path` (one trailing separator allowed); S_OK when it exists.
    // E_ACCESSDENIED read-only; E_INVALIDARG for a bad name or an unknown parent; E_FAIL when a
    // file has that name.
    virtual HRESULT CreateDirectory(const WCHAR* path);
    // Opens or creates a file (see OpenFile in cfs_lite.cpp for every rule). *handle null first.
    virtual HRESULT OpenFile(CCoCFSFileHandler** handle, const WCHAR* path, DWORD access, DWORD disposition);
    // Removes an empty directory that no thread and no open file uses. E_ACCESSDENIED read-only,
    // in use or not empty; E_INVALIDARG bad name or unknown parent; E_FAIL when no such directory.
    virtual HRESULT RemoveDirectory(const WCHAR* path);
    // Removes a file and frees its data. E_ACCESSDENIED read-only or open; E_INVALIDARG bad name
    // or unknown directory; E_FAIL when no such file (or its data chain is damaged).
    virtual HRESULT DeleteFile(const WCHAR* path);
    // Renames or moves a file, or a directory with all below it. E_ACCESSDENIED read-only, an open
    // file, a directory in use; E_INVALIDARG a bad name or unknown directory; E_FAIL a missing
    // source, an existing target, or a directory moved into its own subtree. A rename that
    // changes only the case of A to Z in the same directory changes nothing and answers S_OK.
    virtual HRESULT MoveFile(const WCHAR* oldPath, const WCHAR* newPath);
    // 1 for a compact archive.
    virtual BOOL IsCompact();
    // 1 when the handle's file is stored encrypted.
    virtual BOOL IsEncrypted(CCoCFSFileHandler* handle);
    // 1 when `path` names a directory.
    virtual BOOL IsDirectory(const WCHAR* path);
    // The position of the entry of the directory `path` (not the root) as one number (EntryKey),
    // so a walk can tell when a damaged tree leads it to one directory again. E_FAIL when `path`
    // names no directory below the root; E_POINTER for null.
    HRESULT DirectoryEntryKey(const WCHAR* path, ULONGLONG* key);
    // The entry's time, seconds since 1970. E_HANDLE / E_POINTER.
    virtual HRESULT GetTime(CCoCFSFileHandler* handle, ULONGLONG* time);
    // Sets the entry's time; it is then kept by later writes through this handle.
    virtual HRESULT SetTime(CCoCFSFileHandler* handle, ULONGLONG time);

    // --- File data (cfs_data.cpp) ---
    // Every operation answers E_HANDLE for a handle that is not an open file. A change (write,
    // growth, cut, compression, key) needs a writable archive and a handle opened for writing
    // (E_ACCESSDENIED). An encrypted file is read and changed only through a handle that was
    // given its key (E_ACCESSDENIED otherwise). Sizes and positions stay at or below 0xFFFFFFFF
    // (E_FAIL). A chunk that cannot be read, inflated or decrypted gives E_OUTOFMEMORY; a chunk the
    // size requires that is missing from the chain gives E_FAIL.
    // Seek(size, 0) then SetEndOfFile. E_FAIL on a compact archive.
    virtual HRESULT SetSize(CCoCFSFileHandler* handle, DWORD size);
    // The handle's compression level: 0 in a handle just opened (levels are not stored).
    virtual INT GetCompression(CCoCFSFileHandler* handle);
    // Level 0, 1, 9 or -1 (else E_INVALIDARG) for the writes of this handle; 0 clears the entry's
    // compressed flag, the others set it. E_FAIL for a file that is not empty or a compact archive.
    virtual HRESULT SetCompression(CCoCFSFileHandler* handle, INT level);
    // Encrypts the empty file from now on with `length` (1..32) key bytes; the key is also
    // accepted for reading on this handle. E_FAIL for a bad key, a file that is not empty or is
    // encrypted already, or a compact archive. Keys are never stored.
    virtual HRESULT SetKey(CCoCFSFileHandler* handle, const BYTE* key, DWORD length);
    // Gives an encrypted file's key to this handle, for reading and (on a writer) changing it.
    // E_FAIL for a bad key, a file that is not encrypted, or a second key. A wrong key cannot be
    // detected for an uncompressed file: its data then reads as garbage.
    virtual HRESULT SetReadKey(CCoCFSFileHandler* handle, const BYTE* key, DWORD length);
    // Writes at the position and advances it; *done (may be null) counts the bytes written, also
    // on failure. A compact archive replaces the whole content with each call.
    virtual HRESULT Write(CCoCFSFileHandler* handle, const void* data, DWORD length, DWORD* done);
    // Reads up to `length` bytes at the position and advances it; *done (required: E_POINTER)
    // counts them. S_OK with 0 bytes at the end.
    virtual HRESULT Read(CCoCFSFileHandler* handle, void* buffer, DWORD length, DWORD* done);
    // The entry's size in bytes (0 for a handle that is not open).
    virtual DWORD GetSize(CCoCFSFileHandler* handle);
    // The handle's position (0 for a handle that is not open).
    virtual DWORD GetPosition(CCoCFSFileHandler* handle);
    // Cuts the file at the position and frees the chunks behind it. E_FAIL on a compact archive.
    virtual HRESULT SetEndOfFile(CCoCFSFileHandler* handle);
    // Moves the position (origin 0 from the start, 1 from the position, 2 from the end); a target
    // past the end grows the file with zero bytes (a change). Returns the new position
    // (0..0xFFFFFFFF), or a failure HRESULT (negative): E_FAIL for a target below 0 or above
    // 0xFFFFFFFF, or past the end of a file of a compact archive.
    virtual LONGLONG Seek(CCoCFSFileHandler* handle, LONG offset, DWORD origin);
    // Writes the handle's chunks still in memory. E_ACCESSDENIED read-only, and for a writable
    // file of a compact archive (its writes reach the host at once).
    virtual HRESULT Flush(CCoCFSFileHandler* handle);

    // Writes the metadata: every cached index block, the free-extent chain (the host file is cut
    // where the highest free extent begins), the header, and the tag area when the tags changed.
    // E_FAIL without a host file; E_ACCESSDENIED read-only; host failures are passed on.
    virtual HRESULT Commit();

    // --- Archive set-up (once per engine) ---
    // Makes a new archive on `host`: a regular one with chunk extents in blocks of `blockSize`
    // bytes (a multiple of 16, at least 256) or a compact one (at least 16); `maxSize` bytes at
    // most (0: no limit; else a multiple of 16 from 2048 up to below 64 GiB). Bad parameters give
    // E_INVALIDARG and leave the host untouched; E_FAIL when the engine holds an archive already.
    // The host is cut to 512 bytes and the header written; the rest reaches it at Commit.
    HRESULT Create(BOOL compact, ICoFile* host, ULONGLONG maxSize, DWORD blockSize);
    // Opens the archive in `host`, read-only or writable. kNotAnArchive for a wrong magic; E_FAIL
    // for a short header or any header field, tag area, first index block or free-extent chain
    // that is damaged, or when the engine holds an archive already; host failures are passed on.
    HRESULT Open(BOOL readOnly, ICoFile* host);
    // Makes the shared zero chunk (65520 zero bytes and their level-9 zlib stream, with CRCs)
    // once; later calls do nothing. E_OUTOFMEMORY.
    HRESULT PrepareZeroChunk();

    // --- Index blocks ---
    // A new, empty index block (64 units from the unit allocator), cached; *out = its extent.
    HRESULT NewIndexBlock(CoCFSExtent* out);
    // The block at `start`, read and checked on first use. E_FAIL for a unit that cannot hold a
    // block (below 32, past the allocated space, overlapping free space or another block) or a
    // damaged free-slot chain; host failures are passed on.
    HRESULT GetIndexBlock(DWORD start, CCoCFSIndexAllocator** out);
    // Takes an index block whose slots are all free out of the chain (its neighbours are loaded
    // as needed) and gives its units back. Nothing for the first block or a block in use.
    HRESULT ReleaseEmptyIndexBlock(CCoCFSIndexAllocator* block);

    // --- Facts for the storage objects and tests ---
    const CoCFSHeader& Header() const { return header_; }
    bool IsReadOnly() const { return readOnly_; }
    bool IsIndexBlockCached(DWORD start) const { return blocks_.count(start) != 0; }
    INT TagBudget() const { return tagBudget_; }

private:
    // Tree internals (cfs_tree.cpp).
    CoCFSThreadContext* GetThreadContext();
    CoCFSDirNode* ResolveDirectory(const WCHAR* path, size_t length);
    // Splits `path` (a directory path ignores one trailing separator), resolves its directory and
    // looks its name up there. S_OK found, S_FALSE missing, E_INVALIDARG for an invalid name or
    // an unknown directory, E_FAIL for a damaged list.
    HRESULT Lookup(const WCHAR* path, bool directoryPath, CoCFSLookup* out);
    CoCFSDirNode* WalkPath(CoCFSDirNode* node, const WCHAR* text, size_t length);
    // The entry at `pos` in a cached block, or a null view.
    CoCFSEntryRef EntryOf(const CoCFSEntryPos& pos);
    // The entry at `pos`, its block loaded when needed; E_FAIL when no valid entry is there.
    HRESULT LoadEntry(const CoCFSEntryPos& pos, CoCFSEntryRef* out);
    // Looks the name (A to Z in either case) up among the directory's children, through the
    // directory's name index (made on first use) or, without one, by walking the list: S_OK
    // found, S_FALSE missing, E_FAIL for a damaged list or a directory entry that is not valid.
    HRESULT FindEntry(const CoCFSEntryPos& directory, const WCHAR* name, size_t n, CoCFSEntryPos* found,
                      CoCFSEntryPos* previous);
    // Walks the directory's child list, checking every link, and calls `visit` with each child,
    // its previous sibling and its entry until `visit` answers true. S_OK when it did, S_FALSE at
    // the end of the list, E_FAIL for a damaged list (a link to no valid entry, or a loop).
    using ChildVisitor = std::function<bool(const CoCFSEntryPos&, const CoCFSEntryPos&, const CoCFSEntryRef&)>;
    HRESULT ForEachChild(const CoCFSEntryRef& directory, const ChildVisitor& visit);
    // Makes the name index of a directory from one walk of its list; nothing on damage.
    void IndexChildren(const CoCFSEntryPos& directory);
    // Places a new entry in the first index block along the chain with room for it, or in a new
    // block appended to the chain. The search begins at roomHint_ for the entry's slot count.
    HRESULT CreateEntry(const WCHAR* name, DWORD n, BYTE flags, CoCFSEntryPos* out);
    // The block where a search for `slots` free slots begins (the first block when the hint
    // names no block the engine has placed in the chain).
    CCoCFSIndexAllocator* RoomHintBlock(DWORD slots);
    // Slots of `block` were freed: every hint past it for a size that now fits moves back to it.
    void NoteFreedSlots(const CCoCFSIndexAllocator& block);
    HRESULT AddEntry(const CoCFSEntryPos& directory, const WCHAR* name, DWORD n, BYTE flags, CoCFSEntryPos* out);
    HRESULT UnlinkEntry(const CoCFSEntryPos& directory, const CoCFSEntryPos& entry, const CoCFSEntryPos& previous);
    HRESULT RemoveEntry(const CoCFSEntryPos& directory, const WCHAR* name, size_t n, bool isDirectory);
    bool IsDirectoryInUse(const CoCFSDirNode* node) const;
    CCoCFSFileHandler* FindOpenFile(const CoCFSEntryPos& entry);
    // The first entry from `from` on (along the sibling links) that matches, not passed before
    // (`seen` collects every entry passed); fills *record. False at the end or on damage.
    bool NextMatch(const std::u16string& pattern, bool all, CoCFSEntryPos from, std::unordered_set<ULONGLONG>* seen,
                   CoFindData* record, CoCFSEntryPos* matched);
    HRESULT GetDirectoryPath(const CoCFSDirNode* node, WCHAR* buffer, DWORD bufferChars);
    // The child node of `node` whose entry is `entry`, or null when none was made.
    CoCFSDirNode* ChildNode(CoCFSDirNode* node, const CoCFSEntryPos& entry);
    // Caches a node for the directory whose handle is `handle` below `parent`; null when memory
    // runs out (the caller still owns the handle then).
    CoCFSDirNode* AddChildNode(CoCFSDirNode* parent, CCoCFSFileHandler* handle);
    // Takes `node` and all below it out of the cache and closes their handles.
    void DropNode(CoCFSDirNode* node);
    // Destroys whole subtrees without recursion (a tree may be deep); with `closeHandles` their
    // handles are closed too.
    void DropNodes(std::list<std::unique_ptr<CoCFSDirNode>>&& nodes, bool closeHandles);
    bool IsSearchOpen(const CCoCFSSearchHandle* search) const;

    // Handles (cfs_lite.cpp).
    HRESULT MakeHandle(const CoCFSEntryPos& entry, CCoCFSFileHandler** out);
    void DestroyHandle(CCoCFSFileHandler* handle);
    bool IsOpen(const CCoCFSFileHandler* handle) const { return live_.count(handle) != 0; }
    // The entry of an open handle, or a null view.
    CoCFSEntryRef HandleEntry(CCoCFSFileHandler* handle);

    // File data: the chunk table is made at open (cfs_lite.cpp); the rest is in cfs_data.cpp.
    HRESULT LoadChunkTable(CCoCFSFileHandler* handle);
    HRESULT ReadChunkHeader(CCoCFSFileHandler* handle, DWORD unit, DWORD number);
    // Writes every dirty chunk in memory and gives the buffers back; a final flush also stamps
    // the entry's time when the handle changed the file and SetTime was not called.
    HRESULT FlushChunks(CCoCFSFileHandler* handle, bool final);
    // The buffer of chunk `number`, loaded when needed (zeroed past its data). With
    // `filledFromStart` the caller writes the chunk from its first byte at once: a chunk that
    // holds no data yet is then handed out without clearing, since bytes past a chunk's data
    // are never stored or read (a file that grows clears the gap it opens, Extend).
    HRESULT GetChunk(CCoCFSFileHandler* handle, DWORD number, BYTE** out, bool filledFromStart = false);
    // Finds the record of chunk `number`, following the stored chain: S_OK, S_FALSE when the
    // chain has no such chunk, or a read failure.
    HRESULT FindRecord(CCoCFSFileHandler* handle, DWORD number, CoCFSChunkRecord** out);
    HRESULT LoadChunk(CCoCFSFileHandler* handle, const CoCFSChunkRecord& record, DWORD length, BYTE* buffer);
    // True when the padded stored bytes `stored` of the record's chunk (of a file `compressed`
    // or not) are the shared zero chunk as written without encryption.
    bool IsPlainZeroChunk(const CoCFSChunkRecord& record, bool compressed, const BYTE* stored);
    // Loads the `length` data bytes of stored chunk `number` (all it holds) straight into `out`
    // without a chunk buffer. S_OK when done; S_FALSE when the chunk is held in a buffer, is not
    // stored, does not hold exactly that much or fails to read: the buffered path then decides.
    HRESULT LoadChunkInto(CCoCFSFileHandler* handle, DWORD number, DWORD length, BYTE* out);
    // Compresses, pads and encrypts a loaded dirty chunk, writes it and gives its buffer back.
    HRESULT StoreChunk(CCoCFSFileHandler* handle, DWORD number);
    // Appends chunk `number` as a copy of the shared zero chunk.
    HRESULT StoreZeroChunk(CCoCFSFileHandler* handle, DWORD number);
    // Gives chunk `number` an extent for `padded` stored bytes, writes its header and bytes and
    // links it to its neighbours.
    HRESULT PlaceChunk(CCoCFSFileHandler* handle, DWORD number, const BYTE* bytes, DWORD stored, DWORD padded);
    HRESULT WriteChunkHeader(const CoCFSChunkRecord& record);
    // Writes a one-unit header at `unit` and `length` bytes of `data` from the next unit on.
    HRESULT WriteUnitWithHeader(DWORD unit, const BYTE header[kUnitSize], const void* data, DWORD length);
    void UnloadChunk(CCoCFSFileHandler* handle, DWORD number);
    HRESULT Extend(CCoCFSFileHandler* handle, DWORD target);
    // Grows the file to `target` (above its size) after the checks of a change that grows it.
    HRESULT GrowTo(CCoCFSFileHandler* handle, const CoCFSEntryRef& entry, DWORD target);
    HRESULT ReadCompact(CCoCFSFileHandler* handle, const CoCFSEntryRef& entry, void* buffer, DWORD length,
                        DWORD* done);
    HRESULT WriteCompact(CCoCFSFileHandler* handle, const CoCFSEntryRef& entry, const void* data, DWORD length,
                         DWORD* done);
    // Reads and checks the chain from `first` (at most `maxLinks` chunks, 0: no bound other than
    // the allocated space), so that its extents can be freed: E_FAIL for a loop, a unit outside
    // the allocated space, or extents that overlap each other or free space.
    HRESULT CollectChain(DWORD first, DWORD maxLinks, std::vector<CoCFSExtent>* extents);
    // Frees every extent of a file's stored data (its chunk chain, or its compact record) and
    // makes it empty. The chain is read and checked whole first: E_FAIL for a damaged one, and
    // then nothing is freed.
    HRESULT ReleaseFileData(const CoCFSEntryRef& entry);

    // Open and commit (cfs_lite.cpp).
    // Forgets the archive after a failed Create or Open: nothing is written, the host is released.
    void Unbind();
    HRESULT ReadFreeChain();
    HRESULT CheckHeader() const;
    DWORD AllocatedEnd() const;
    bool IsBlockUnitValid(DWORD start) const;
    HRESULT WriteTags();

    std::map<DWORD, std::unique_ptr<CCoCFSIndexAllocator>> blocks_;  // index-block cache by start
    // The block EntryOf found last (an open file's calls look up one entry again and again);
    // ForgetIndexBlock and Unbind clear it when that block leaves blocks_.
    DWORD lastBlockStart_ = 0;
    CCoCFSIndexAllocator* lastBlock_ = nullptr;
    // Removes a block from blocks_.
    void ForgetIndexBlock(DWORD start);
    // For each entry size in slots, the start of the first block in the chain that may have room
    // for it (0: the first block). Every block before it along the chain is known to have none.
    std::array<DWORD, EntrySlots(kMaxNameLength) + 1> roomHint_{};
    CCoCFSNameIndex names_;  // children by name, per directory looked up in
    std::unordered_map<DWORD, CoCFSThreadContext> threads_;
    std::list<CCoCFSFileHandler> handles_;
    std::unordered_set<const CCoCFSFileHandler*> live_;
    std::list<CCoCFSSearchHandle> searches_;
    std::vector<CoCFSTag> tags_;
    CoCFSHeader header_;
    CoCFSDirNode root_;
    DWORD scratchSize_ = 0;
    CCoCFSCacheAllocator cache_;
    BYTE* zeroRaw_ = nullptr;     // 65520 zero bytes (in the cache)
    BYTE* zeroPacked_ = nullptr;  // their level-9 zlib stream, padded with zeros
    DWORD zeroPackedLength_ = 0;
    DWORD zeroRawCrc_ = 0;
    DWORD zeroPackedCrc_ = 0;
    INT tagBudget_ = kTagAreaSize;
    bool tagsChanged_ = false;
    bool readOnly_ = false;
};

}  // namespace velmora::cfs
