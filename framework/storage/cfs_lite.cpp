// The archive engine: set-up, metadata read at open and written at commit, tags and entry
// handles. The host-file hooks of the unit allocator and the index-block cache are in
// cfs_alloc.cpp, the tree operations in cfs_tree.cpp.
#include "framework/storage/cfs_lite.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "platform/win32/errors.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"
#include "platform/win32/wstr.h"

namespace velmora::cfs {

namespace {

// Exclusive ceiling for an archive's size, 2^36 bytes. Create divides a size below it by kUnitSize
// and keeps the quotient in a DWORD, which fits as long as a unit is 16 bytes or more.
constexpr ULONGLONG k64GiB = 0x1000000000ull;

}  // namespace

// --- Host file ------------------------------------------------------------------------------------

CCoCFSFileAccess::~CCoCFSFileAccess() {
    // The host is null after Unbind. Gathered writes go out before the host's own Flush, which
    // could not cover bytes still held in pending_.
    if (!host_) return;
    FlushPending();
    host_->Flush();
}

// The cached size is exact only while both bounds agree. After a seek past the end, say low 4096
// and high 8192, the host has to be asked, and the gathered bytes go first because its answer
// would miss them. A size taken from the cache already counts gathered bytes.
HRESULT CCoCFSFileAccess::HostSize(ULONGLONG* size) {
    if (sizeLow_ == kUnknown || sizeLow_ != sizeHigh_) {
        const HRESULT flushed = FlushPending();
        if (FAILED(flushed)) return flushed;
        ULONGLONG asked = 0;
        const HRESULT hr = host_->GetSize(&asked);
        if (FAILED(hr)) return hr;
        sizeLow_ = sizeHigh_ = asked;
    }
    *size = sizeLow_;
    return S_OK;
}

// Gives the range the size may lie in without settling it: only an unknown size costs a call to
// the host. HostSize is called for the bounds it sets; both results are then taken from the
// fields.
HRESULT CCoCFSFileAccess::HostSizeBounds(ULONGLONG* low, ULONGLONG* high) {
    if (sizeLow_ == kUnknown) {
        const HRESULT hr = HostSize(low);
        if (FAILED(hr)) return hr;
    }
    *low = sizeLow_;
    *high = sizeHigh_;
    return S_OK;
}

HRESULT CCoCFSFileAccess::HostSeek(ULONGLONG offset) {
    // Always asked of the host: whoever else holds the host file (a copy taken of a committed
    // archive, say) may have moved its position since the engine's last transfer.
    const HRESULT hr = host_->Seek(static_cast<LONGLONG>(offset), 0);
    if (FAILED(hr)) {
        // After a failed seek nothing is assumed about the size, so the next HostSize asks the
        // host again.
        sizeLow_ = sizeHigh_ = kUnknown;
        return hr;
    }
    // A host may grow to a position past its end (a memory file does), or not.
    if (sizeLow_ != kUnknown) sizeHigh_ = std::max(sizeHigh_, offset);
    return hr;
}

// Gathered bytes are written before the size changes; written later, they could grow a file that
// had just been cut. The bounds are set again only when the host reports success.
HRESULT CCoCFSFileAccess::SetHostSize(ULONGLONG size) {
    const HRESULT flushed = FlushPending();
    if (FAILED(flushed)) return flushed;
    ForgetHostState();
    const HRESULT hr = host_->SetSize(static_cast<LONGLONG>(size));
    if (SUCCEEDED(hr)) sizeLow_ = sizeHigh_ = size;
    return hr;
}

HRESULT CCoCFSFileAccess::ReadAt(ULONGLONG offset, void* buffer, DWORD length) {
    if (offset + length > k4GiB) return E_FAIL;
    // A request is served from the read-ahead window only when it lies wholly inside. With a
    // window of 600 bytes at 4096, which ends at 4696, 400 bytes at 4128 are copied from memory,
    // but 200 bytes at 4600 would end at 4800 and go to the host. The window cannot hold outdated
    // bytes here, since WriteAt empties it before taking new data.
    if (aheadLength_ != 0 && offset >= aheadOffset_ && offset + length <= aheadOffset_ + aheadLength_) {
        if (length > 0) std::memcpy(buffer, ahead_.get() + (offset - aheadOffset_), length);
        return S_OK;
    }
    // The gathered bytes are not searched by a read, so they must be on the host before it is
    // asked.
    HRESULT hr = FlushPending();
    if (FAILED(hr)) return hr;
    hr = HostSeek(offset);
    if (FAILED(hr)) return hr;
    DWORD done = 0;
    hr = host_->Read(buffer, length, &done);
    if (FAILED(hr)) return hr;
    // A short read counts as a failure, though the buffer may have been partly filled by then.
    return done == length ? S_OK : E_FAIL;
}

// Fetches the wanted bytes and up to `ahead` more in one host read, so that a following ReadAt can
// be answered from memory. The extra bytes are a bonus: where they cannot be had, the call becomes
// a plain ReadAt or keeps a shorter window.
HRESULT CCoCFSFileAccess::ReadAtWithAhead(ULONGLONG offset, void* buffer, DWORD length, DWORD ahead) {
    ahead = std::min(ahead, kMaxReadAhead);
    if (offset + length > k4GiB) return E_FAIL;
    // Cuts the extra part at the 4 GiB limit: when the request ends 100 bytes below it, at most
    // 100 bytes are read ahead. The check above keeps this subtraction from wrapping.
    ahead = static_cast<DWORD>(std::min<ULONGLONG>(ahead, k4GiB - offset - length));
    // The window buffer has room for kChunkHeaderSize plus kMaxReadAhead bytes, so a longer
    // request must not take this path.
    if (ahead == 0 || length > kChunkHeaderSize) return ReadAt(offset, buffer, length);
    if (!ahead_) {
        ahead_.reset(new (std::nothrow) BYTE[kChunkHeaderSize + kMaxReadAhead]);
        if (!ahead_) return ReadAt(offset, buffer, length);
    }
    // The window is declared empty before its buffer is overwritten; a read that fails below then
    // leaves no window describing the wrong bytes.
    aheadLength_ = 0;
    HRESULT hr = FlushPending();
    if (FAILED(hr)) return hr;
    hr = HostSeek(offset);
    if (FAILED(hr)) return hr;
    DWORD done = 0;
    hr = host_->Read(ahead_.get(), length + ahead, &done);
    if (FAILED(hr)) return hr;
    // Only the requested part is required. A host that ends within the extra part is fine, and the
    // window then covers just the bytes that arrived.
    if (done < length) return E_FAIL;
    std::memcpy(buffer, ahead_.get(), length);
    aheadOffset_ = offset;
    aheadLength_ = done;
    return S_OK;
}

// Tries to take a write into the single run of bytes held in pending_. False means that nothing
// was taken and the caller must flush or write directly; running out of memory for the buffer is
// handled the same way.
bool CCoCFSFileAccess::Gather(ULONGLONG offset, const void* data, DWORD length) {
    if (length == 0 || length > kWriteBehind) return false;
    if (pendingLength_ == 0) {
        if (!pending_) {
            pending_.reset(new (std::nothrow) BYTE[kWriteBehind]);
            if (!pending_) return false;
        }
        pendingOffset_ = offset;
    }
    const ULONGLONG end = pendingOffset_ + pendingLength_;
    // The run can grow at its end only. The first comparison must come first: for an offset below
    // pendingOffset_ the unsigned subtraction would wrap.
    if (offset < pendingOffset_ || offset + length - pendingOffset_ > kWriteBehind) return false;
    if (offset > end) {
        // A gap may be filled only where nothing was ever written and the host holds nothing
        // (past its end, or zeros a seek added): the bytes read the same either way.
        if (sizeLow_ == kUnknown || end < sizeLow_) return false;
        // With a run from 1000 to 1050 and a write at 1060, the ten bytes from index 50 on are
        // zeroed, so the run stays contiguous and can go out in one host write.
        std::memset(pending_.get() + (end - pendingOffset_), 0, static_cast<size_t>(offset - end));
    }
    // A write over gathered bytes replaces them, as it would on the host.
    std::memcpy(pending_.get() + (offset - pendingOffset_), data, length);
    // The larger end wins. With 50 bytes gathered from 1000, 20 bytes at 1040 make the run 60
    // long, while 10 bytes at 1010 leave it at 50.
    pendingLength_ = static_cast<DWORD>(std::max(end, offset + length) - pendingOffset_);
    // The bounds count gathered bytes as if the host held them already. FlushPending relies on
    // this when it puts the same bounds back after its write.
    if (sizeLow_ != kUnknown) {
        sizeLow_ = std::max(sizeLow_, offset + length);
        sizeHigh_ = std::max(sizeHigh_, offset + length);
    }
    return true;
}

// Puts the thread's last error back to its value at the first report of the failure, so that a
// refused write looks to the caller like the one that failed.
HRESULT CCoCFSFileAccess::KeptWriteFailure() const {
    SetLastError(writeFailureError_);
    return writeFailure_;
}

HRESULT CCoCFSFileAccess::FlushPending() {
    if (pendingLength_ == 0) return S_OK;
    const ULONGLONG offset = pendingOffset_;
    const DWORD length = pendingLength_;
    // The run is given up before the attempt, so a failed flush is not repeated. A later call
    // finds nothing pending and returns S_OK; the failure lives on in writeFailure_, which WriteAt
    // checks.
    pendingLength_ = 0;
    HRESULT hr = HostSeek(offset);
    DWORD done = 0;
    if (SUCCEEDED(hr)) {
        // Saved after the seek, which may have raised the upper bound. They are restored only
        // after a complete write, because a partial one leaves the host's size uncertain.
        const ULONGLONG low = sizeLow_, high = sizeHigh_;
        ForgetHostState();
        hr = host_->Write(pending_.get(), length, &done);
        if (SUCCEEDED(hr) && done == length) {
            sizeLow_ = low;
            sizeHigh_ = high;
            return S_OK;
        }
    }
    // The gathered bytes are lost to the host: nothing written after them may look stored.
    writeFailure_ = FAILED(hr) ? hr : E_FAIL;
    // Taken before further calls can replace the thread's last error.
    writeFailureError_ = GetLastError();
    ForgetHostState();
    return writeFailure_;
}

HRESULT CCoCFSFileAccess::WriteAt(ULONGLONG offset, const void* data, DWORD length) {
    if (offset + length > k4GiB) return E_FAIL;
    // Once a flush has failed, every later write is refused with the same result until
    // ForgetWriteFailure is called, as Unbind does.
    if (FAILED(writeFailure_)) return KeptWriteFailure();
    // Bytes read ahead may be the ones this write replaces.
    aheadLength_ = 0;
    // A write gets two chances to be gathered: first joined to the current run, then, after a
    // flush, as the start of a new one. What still does not fit, such as a block longer than
    // kWriteBehind, goes straight to the host.
    if (Gather(offset, data, length)) return S_OK;
    HRESULT hr = FlushPending();
    if (FAILED(hr)) return hr;
    if (Gather(offset, data, length)) return S_OK;
    hr = HostSeek(offset);
    if (FAILED(hr)) return hr;
    DWORD done = 0;
    const ULONGLONG low = sizeLow_, high = sizeHigh_;
    ForgetHostState();
    hr = host_->Write(data, length, &done);
    if (FAILED(hr)) return hr;
    // The bounds grow by what was really written, even when that was short: with low at 4096, 1000
    // bytes written at 4000 raise it to 5000. An unknown size stays unknown, as one write tells
    // nothing about what lies beyond it.
    if (low != kUnknown) {
        sizeLow_ = std::max(low, offset + done);
        sizeHigh_ = std::max(high, offset + done);
    }
    return done == length ? S_OK : E_FAIL;
}

// --- Life -----------------------------------------------------------------------------------------

CCoCFSLite::CCoCFSLite() : CCoCFSAllocator(u"Block") { Bind(&header_.lowestFree, &header_.freeUnits); }

CCoCFSLite::~CCoCFSLite() {
    // The root handle is set only late in Create and Open, and Unbind clears it when they fail, so
    // an archive that was never fully set up is not committed here.
    if (host_ && !readOnly_ && root_.handle != nullptr) {
        // Open files are flushed before the commit, so that the commit records their final state.
        for (CCoCFSFileHandler& handle : handles_) {
            if (handle.isFile) FlushChunks(&handle, true);
        }
        Commit();
    }
    DropNodes(std::move(root_.children), false);
}

// Returns the object to its unbound state, which Create and Open require, and which they also use
// to back out of a failure. It does not commit: only writes already gathered still reach the host.
void CCoCFSLite::Unbind() {
    DropNodes(std::move(root_.children), false);
    root_.handle = nullptr;
    searches_.clear();
    handles_.clear();
    live_.clear();
    threads_.clear();
    blocks_.clear();
    // The remembered block goes together with blocks_, so that no later lookup starts from a block
    // that is gone.
    lastBlock_ = nullptr;
    lastBlockStart_ = 0;
    roomHint_.fill(0);
    names_.Clear();
    tags_.clear();
    tagBudget_ = kTagAreaSize;
    tagsChanged_ = false;
    // Assigned in place on purpose: the constructor bound the allocator to the addresses of
    // lowestFree and freeUnits inside this header.
    header_ = CoCFSHeader();
    ClearFree();
    // Must come before host_ is reset, since the flush writes through it. The kept write failure
    // is cleared after the flush, which may itself set one; otherwise the next archive's writes
    // would be refused.
    FlushPending();
    host_.Reset();
    ForgetHostState();
    ForgetWriteFailure();
    readOnly_ = false;
}

// --- Create, open, commit -------------------------------------------------------------------------

HRESULT CheckCreateParameters(BOOL compact, ULONGLONG maxSize, DWORD blockSize) {
    // A maxSize of 0 means no limit and skips the size checks. A block size of 128 is too small
    // for a normal archive but passes the minimum of a compact one; in both kinds it must also be
    // a whole number of units.
    const DWORD minimumBlock = compact ? 16 : 256;
    if (blockSize < minimumBlock || blockSize % kUnitSize != 0) return E_INVALIDARG;
    if (maxSize != 0 && (maxSize < 2048 || maxSize % kUnitSize != 0 || maxSize >= k64GiB)) return E_INVALIDARG;
    return S_OK;
}

HRESULT CCoCFSLite::Create(BOOL compact, ICoFile* host, ULONGLONG maxSize, DWORD blockSize) {
    if (host_) return E_FAIL;
    if (host == nullptr) return E_POINTER;
    const HRESULT checked = CheckCreateParameters(compact, maxSize, blockSize);
    if (FAILED(checked)) return checked;
    const DWORD capacity = maxSize != 0 ? static_cast<DWORD>(maxSize / kUnitSize) : kNoLimit;
    host_ = plat::com::ComPtr<ICoFile>(host);
    ForgetHostState();
    readOnly_ = false;
    HRESULT hr = HostSeek(0);
    // Cuts or extends the host to exactly the header area, so earlier content beyond it is
    // dropped.
    if (SUCCEEDED(hr)) hr = SetHostSize(kHeaderAreaSize);
    if (FAILED(hr)) {
        Unbind();
        return hr;
    }
    header_ = CoCFSHeader();
    header_.flags = static_cast<BYTE>((compact ? kFlagCompact : 0) | kFlagAlwaysSet);
    // These go through SetTag and change only the list in memory. They mark the tags as changed,
    // so the first Commit writes them.
    SetCopyright(kDefaultCopyright);
    SetProduct(kDefaultProduct);
    SetAuthor(kDefaultAuthor);
    header_.magic = kMagic;
    header_.headerAreaSize = kHeaderAreaSize;
    header_.headerSize = kHeaderAreaSize;
    header_.unitSize = kUnitSize;
    header_.chunkSize = kChunkSize;
    header_.blockSize = blockSize;
    header_.freeUnits = capacity;
    header_.capacity = capacity;
    // The count comes first in an extent, then the start. This one runs from the end of the header
    // area to the capacity, and being the only free extent it is both the lowest and the highest.
    const CoCFSExtent all{capacity - kHeaderAreaUnits, kHeaderAreaUnits};
    header_.lowestFree = all;
    header_.highestFree = all;
    scratchSize_ = kMaxStoredLength;
    BYTE bytes[kHeaderSize];
    EncodeHeader(header_, bytes);
    hr = WriteAt(0, bytes, kHeaderSize);
    SetSpace(kHeaderAreaUnits, capacity, std::min(capacity, kUnitLimit));
    if (SUCCEEDED(hr)) hr = PutExtent(all);
    // Each step builds on the one before: the index block takes its space from the free extent,
    // the root entry needs an index block, and the handle needs the entry. Open expects the root
    // at kRootSlot of this first block, so no other entry may be made earlier.
    if (SUCCEEDED(hr)) hr = NewIndexBlock(&header_.firstIndexBlock);
    CoCFSEntryPos root;
    if (SUCCEEDED(hr)) hr = CreateEntry(u"root", 4, kEntryDirectory, &root);
    if (SUCCEEDED(hr)) hr = MakeHandle(root, &root_.handle);
    if (FAILED(hr)) Unbind();
    return hr;
}

// Each step runs only if those before it succeeded, and any failure ends in Unbind, so a refused
// host leaves the object ready for another try. The header is checked before its extents are used
// to read anything else.
HRESULT CCoCFSLite::Open(BOOL readOnly, ICoFile* host) {
    if (host_) return E_FAIL;
    if (host == nullptr) return E_POINTER;
    host_ = plat::com::ComPtr<ICoFile>(host);
    ForgetHostState();
    readOnly_ = readOnly != 0;
    header_ = CoCFSHeader();
    BYTE bytes[kHeaderSize];
    HRESULT hr = ReadAt(0, bytes, kHeaderSize);
    if (SUCCEEDED(hr)) {
        header_ = DecodeHeader(bytes);
        if (header_.magic != kMagic) hr = kNotAnArchive;
    }
    if (SUCCEEDED(hr)) hr = CheckHeader();
    BYTE area[kTagAreaSize];
    if (SUCCEEDED(hr)) hr = ReadAt(kTagAreaOffset, area, kTagAreaSize);
    // DecodeTagArea reports the bytes the stored tags take; the rest of the area is what SetTag
    // may still spend.
    if (SUCCEEDED(hr)) tagBudget_ = static_cast<INT>(kTagAreaSize - DecodeTagArea(area, &tags_));
    const DWORD end = static_cast<DWORD>(header_.highestFree.End());
    SetSpace(kHeaderAreaUnits, end, std::min(end, kUnitLimit));
    // The free map comes first, so that no index block can be read where free space lies.
    if (SUCCEEDED(hr) && !readOnly_) hr = ReadFreeChain();
    CCoCFSIndexAllocator* first = nullptr;
    if (SUCCEEDED(hr)) hr = GetIndexBlock(header_.firstIndexBlock.start, &first);
    if (SUCCEEDED(hr)) {
        // Every path starts at this entry, so an archive whose root slot is empty or holds a file
        // is refused.
        const CoCFSEntryRef root = first->EntryAt(kRootSlot);
        if (!root || !root.IsDirectory()) hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) hr = MakeHandle(CoCFSEntryPos{header_.firstIndexBlock.start, kRootSlot}, &root_.handle);
    if (SUCCEEDED(hr)) hr = AttachThread();
    // The scratch size and the zero chunk are set up for writable archives only, as the free map
    // is above.
    if (SUCCEEDED(hr) && !readOnly_) {
        scratchSize_ = kMaxStoredLength;
        hr = PrepareZeroChunk();
    }
    if (FAILED(hr)) Unbind();
    return hr;
}

// Tests that the header's extents agree with each other before they are used as offsets. With the
// tail starting at unit 320, a lowest extent of 20 units at 300 ends at 320 and passes; one of 21
// units would overlap the tail and fails. Equal starts mean that the tail is the only free extent.
HRESULT CCoCFSLite::CheckHeader() const {
    const CoCFSHeader& h = header_;
    const CoCFSExtent& tail = h.highestFree;
    const CoCFSExtent& lowest = h.lowestFree;
    const bool fields = h.chunkSize == kChunkSize && h.unitSize == kUnitSize && h.blockSize != 0 &&
                        h.blockSize % kUnitSize == 0 && h.firstIndexBlock.count == kIndexBlockUnits;
    // The first block lies in allocated space; the free extents above the header area, the
    // highest one ending inside the 32-bit unit space and starting below 4 GiB.
    const bool first = h.firstIndexBlock.start >= kHeaderAreaUnits &&
                       h.firstIndexBlock.End() <= tail.start;
    const bool highest = tail.start <= kUnitLimit && tail.End() <= kNoLimit;
    const bool low = lowest.start >= kHeaderAreaUnits &&
                     (lowest.start == tail.start ||
                      (lowest.start < tail.start && lowest.count > 0 && lowest.End() <= tail.start));
    return fields && first && highest && low ? S_OK : E_FAIL;
}

// Rebuilds the free map from the host. The tail comes from the header; each lower free extent
// holds, in its own first bytes, a link to the next one above it, as Commit writes them. When the
// lowest extent is the tail there is nothing to follow.
HRESULT CCoCFSLite::ReadFreeChain() {
    ClearFree();
    const CoCFSExtent tail = header_.highestFree;
    HRESULT hr = PutExtent(tail);
    CoCFSExtent current = header_.lowestFree;
    if (SUCCEEDED(hr) && current.start < tail.start) hr = PutExtent(current);
    // Links must climb strictly, so the walk ends after at most one read per free extent.
    while (SUCCEEDED(hr) && current.start < tail.start) {
        BYTE bytes[kFreeLinkSize];
        hr = ReadAt(UnitOffset(current.start), bytes, kFreeLinkSize);
        if (FAILED(hr)) break;
        const CoCFSFreeLink link = DecodeFreeLink(bytes);
        if (link.nextStart == 0 || link.nextStart == tail.start) break;
        const CoCFSExtent next{link.nextCount, link.nextStart};
        // The next extent may touch the current one but not overlap it: after 10 units at 100, a
        // start of 110 is accepted and 109 refused. A refusal leaves the map partly filled, which
        // is harmless because Open then unbinds.
        if (next.count == 0 || next.start < current.End() || next.End() > tail.start) return E_FAIL;
        hr = PutExtent(next);
        current = next;
    }
    UpdateHead();
    return hr;
}

HRESULT CCoCFSLite::Commit() {
    if (!host_) return E_FAIL;
    if (readOnly_) return E_ACCESSDENIED;
    // The entries must record what the open writers wrote: their chunks still in memory go first.
    HRESULT hr = S_OK;
    // Chunks go before the index blocks because storing them can change entries, and the entries
    // lie in those blocks.
    for (CCoCFSFileHandler& handle : handles_) {
        if (!handle.isFile || !handle.write || IsCompact()) continue;
        hr = FlushChunks(&handle, true);
        if (FAILED(hr)) return hr;
    }
    for (auto& [start, block] : blocks_) {
        // The free runs must be put into the block's bytes before those bytes are written.
        block->SerializeFreeRuns();
        hr = WriteAt(UnitOffset(start), block->Bytes(), kIndexBlockBytes);
        if (FAILED(hr)) return hr;
    }
    const CoCFSExtent tail = GetTail();
    // Everything from the tail's start on is free, so the host file ends there. The tail therefore
    // has no link of its own; the header describes it.
    hr = SetHostSize(UnitOffset(tail.start));
    if (FAILED(hr)) return hr;
    header_.highestFree = tail;
    const auto& map = FreeMap();
    // Writes a link into every free extent but the highest. With extents at 100, 300 and 900, the
    // one at 100 names 300 and the one at 300 names 900, which is where ReadFreeChain stops.
    for (auto it = map.begin(); it != map.end() && std::next(it) != map.end(); ++it) {
        const CoCFSExtent& above = std::next(it)->second;
        BYTE bytes[kFreeLinkSize];
        EncodeFreeLink(CoCFSFreeLink{above.start, above.count}, bytes);
        hr = WriteAt(UnitOffset(it->second.start), bytes, kFreeLinkSize);
        if (FAILED(hr)) return hr;
    }
    UpdateHead();
    BYTE bytes[kHeaderSize];
    EncodeHeader(header_, bytes);
    hr = WriteAt(0, bytes, kHeaderSize);
    if (SUCCEEDED(hr) && tagsChanged_) hr = WriteTags();
    // A commit is what others may read: it ends with everything on the host.
    if (SUCCEEDED(hr)) hr = FlushPending();
    return hr;
}

HRESULT CCoCFSLite::WriteTags() {
    BYTE area[kTagAreaSize];
    if (!EncodeTagArea(tags_, area)) return E_FAIL;
    const HRESULT hr = WriteAt(kTagAreaOffset, area, kTagAreaSize);
    // The mark is cleared only after the area was accepted for writing, so a failed attempt is
    // repeated by the next Commit.
    if (SUCCEEDED(hr)) tagsChanged_ = false;
    return hr;
}

// --- Header values and tags -----------------------------------------------------------------------

DWORD CCoCFSLite::GetChunkSize() { return header_.chunkSize; }
DWORD CCoCFSLite::GetHeaderSize() { return header_.headerSize; }
DWORD CCoCFSLite::GetBlockSize() { return header_.blockSize; }
DWORD CCoCFSLite::GetUnitSize() { return header_.unitSize; }
const BYTE* CCoCFSLite::GetId() { return header_.id; }
const WCHAR* CCoCFSLite::GetAuthor() { return GetTag(u"AUTHOR"); }
const WCHAR* CCoCFSLite::GetCopyright() { return GetTag(u"COPYRIGHT"); }
const WCHAR* CCoCFSLite::GetProduct() { return GetTag(u"PRODUCT"); }
HRESULT CCoCFSLite::SetAuthor(const WCHAR* text) { return SetTag(u"AUTHOR", text); }
HRESULT CCoCFSLite::SetCopyright(const WCHAR* text) { return SetTag(u"COPYRIGHT", text); }
HRESULT CCoCFSLite::SetProduct(const WCHAR* text) { return SetTag(u"PRODUCT", text); }

HRESULT CCoCFSLite::SetId(const BYTE* id) {
    if (readOnly_) return E_ACCESSDENIED;
    if (id == nullptr) return E_POINTER;
    // Reads as many bytes as the header's id field holds, so the caller must supply that many. The
    // change reaches the host with the next Commit.
    std::memcpy(header_.id, id, sizeof header_.id);
    return S_OK;
}

// Indexes run from 0 and null marks the end of the list. A tag's index is not lasting: SetTag
// moves a replaced tag to the end, and RemoveTag shifts those behind it.
const WCHAR* CCoCFSLite::GetTagValue(DWORD index) {
    return index < tags_.size() ? tags_[index].value.c_str() : nullptr;
}

const WCHAR* CCoCFSLite::GetTagName(DWORD index) {
    return index < tags_.size() ? tags_[index].name.c_str() : nullptr;
}

// Names match without regard to case. The pointer leads into the tag list itself, so it must not
// be kept across a SetTag or RemoveTag.
const WCHAR* CCoCFSLite::GetTag(const WCHAR* name) {
    if (name == nullptr) return nullptr;
    for (const CoCFSTag& tag : tags_) {
        if (plat::StrICmp(tag.name.c_str(), name) == 0) return tag.value.c_str();
    }
    return nullptr;
}

HRESULT CCoCFSLite::RemoveTag(const WCHAR* name) {
    if (readOnly_) return E_ACCESSDENIED;
    if (name == nullptr) return E_POINTER;
    for (auto it = tags_.begin(); it != tags_.end(); ++it) {
        if (plat::StrICmp(it->name.c_str(), name) != 0) continue;
        // The record's size is taken before the erase, which destroys the strings it is computed
        // from; the loop must also end there, as the iterator is no longer valid.
        tagBudget_ += static_cast<INT>(TagRecordSize(it->name.size(), it->value.size()));
        tags_.erase(it);
        // A removal must reach the disk like any other change of the list.
        tagsChanged_ = true;
        return S_OK;
    }
    return E_FAIL;
}

HRESULT CCoCFSLite::SetTag(const WCHAR* name, const WCHAR* value) {
    if (readOnly_) return E_ACCESSDENIED;
    if (name == nullptr || value == nullptr) return E_POINTER;
    // Counting stops one past the limit, which is enough to tell a text that is too long without
    // running through all of it.
    const size_t n = plat::StrLenN(name, kMaxNameLength + 1);
    const size_t v = plat::StrLenN(value, kMaxNameLength + 1);
    if (n > kMaxNameLength || v > kMaxNameLength) return E_INVALIDARG;
    const INT cost = static_cast<INT>(TagRecordSize(n, v));
    auto old = std::find_if(tags_.begin(), tags_.end(),
                            [&](const CoCFSTag& tag) { return plat::StrICmp(tag.name.c_str(), name) == 0; });
    const INT replaced = old == tags_.end() ? 0 : static_cast<INT>(TagRecordSize(old->name.size(), old->value.size()));
    // The record being replaced gives its room back. With 100 bytes left and an old record of 60,
    // a new one of 150 fits and leaves a budget of 10.
    if (cost > tagBudget_ + replaced) return E_OUTOFMEMORY;
    try {
        // The copy is made before the old tag goes, for two reasons: the texts passed in may be
        // that tag's own, as returned by GetTag, and running out of memory here must leave the
        // list as it was. After an erase the push needs no new memory.
        CoCFSTag tag{std::u16string(value, v), std::u16string(name, n)};
        if (old != tags_.end()) tags_.erase(old);
        tags_.push_back(std::move(tag));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    tagBudget_ += replaced - cost;
    tagsChanged_ = true;
    return S_OK;
}

// --- Threads --------------------------------------------------------------------------------------

CoCFSThreadContext* CCoCFSLite::GetThreadContext() {
    // A thread's first call creates its context, with the root as current directory; later calls
    // find the same one. Null therefore means only that memory ran out.
    try {
        auto [it, made] = threads_.try_emplace(GetCurrentThreadId());
        if (made) it->second.current = &root_;
        return &it->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

HRESULT CCoCFSLite::AttachThread() { return GetThreadContext() != nullptr ? S_OK : E_OUTOFMEMORY; }

// Fails for a thread that has no context, so a second detach in a row returns E_FAIL.
HRESULT CCoCFSLite::DetachThread() { return threads_.erase(GetCurrentThreadId()) != 0 ? S_OK : E_FAIL; }

// --- Handles --------------------------------------------------------------------------------------

HRESULT CCoCFSLite::MakeHandle(const CoCFSEntryPos& entry, CCoCFSFileHandler** out) {
    *out = nullptr;
    const CoCFSEntryRef ref = EntryOf(entry);
    if (!ref) return E_FAIL;
    try {
        handles_.emplace_back();
        CCoCFSFileHandler* handle = &handles_.back();
        // The handle remembers its own place in the list, so DestroyHandle can erase it without a
        // search.
        handle->self = std::prev(handles_.end());
        handle->entry = entry;
        handle->slotCount = EntrySlots(ref.NameLength());
        live_.insert(handle);
        *out = handle;
    } catch (const std::bad_alloc&) {
        // Tells the two possible failures apart. If the insert into live_ threw, the last handle
        // is the half-made one and is removed; if emplace_back threw, the last handle is an older,
        // live one and must stay.
        if (!handles_.empty() && live_.count(&handles_.back()) == 0) handles_.pop_back();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Gives back the chunk buffers and wipes the cipher state and iv before the memory is released.
// Nothing is flushed here, so a caller that wants pending data kept calls FlushChunks first, as
// CloseFile does.
void CCoCFSLite::DestroyHandle(CCoCFSFileHandler* handle) {
    for (auto& [number, buffer] : handle->loaded) cache_.Return(buffer);
    handle->loaded.clear();
    handle->cipher.Clear();
    std::memset(handle->iv, 0, sizeof handle->iv);
    live_.erase(handle);
    handles_.erase(handle->self);
}

// The common check behind the calls that take a handle: a null or closed handle gives an empty
// reference, which they turn into E_HANDLE or 0.
CoCFSEntryRef CCoCFSLite::HandleEntry(CCoCFSFileHandler* handle) {
    return handle != nullptr && IsOpen(handle) ? EntryOf(handle->entry) : CoCFSEntryRef();
}

HRESULT CCoCFSLite::OpenFile(CCoCFSFileHandler** handle, const WCHAR* path, DWORD access, DWORD disposition) {
    if (handle == nullptr) return E_POINTER;
    *handle = nullptr;
    if (path == nullptr || root_.handle == nullptr) return E_INVALIDARG;
    if (GetThreadContext() == nullptr) return E_ACCESSDENIED;
    CoCFSLookup look;
    HRESULT hr = Lookup(path, false, &look);
    if (hr == E_INVALIDARG || look.parts.nameLength > kMaxNameLength) return E_INVALIDARG;
    if (FAILED(hr)) return hr;
    const CoCFSPathParts& parts = look.parts;
    CoCFSDirNode* directory = look.directory;
    const CoCFSEntryPos found = look.found;
    // Lookup also succeeds when only the last part of the path is missing, so S_OK alone means
    // found; any other success code means that the file could still be created.
    const bool exists = hr == S_OK;
    CCoCFSFileHandler* open = exists ? FindOpenFile(found) : nullptr;
    if (access == 0) access = kGenericRead;
    if (disposition == 0) disposition = kOpenExisting;
    if (disposition > kOpenAlways) return E_INVALIDARG;
    const bool wantWrite = (access & kGenericWrite) != 0;
    const CoCFSEntryRef entry = exists ? EntryOf(found) : CoCFSEntryRef();
    // A directory's entry is not a file's: it must never be read or written as one.
    if (exists && entry.IsDirectory() && disposition != kCreateNew) return E_FAIL;

    bool create = false;
    // The switch only decides between refusing, creating and opening; nothing in the archive
    // changes until it is done.
    switch (disposition) {
        case kCreateNew:
            if (readOnly_ || exists) return E_ACCESSDENIED;
            create = true;
            break;
        case kCreateAlways:
            if (readOnly_ || open != nullptr) return E_ACCESSDENIED;
            create = !exists;
            break;
        case kOpenExisting:
            if (!exists) return E_FAIL;
            break;
        default:  // kOpenAlways
            if (!exists && readOnly_) return E_ACCESSDENIED;
            create = !exists;
            break;
    }

    CCoCFSFileHandler* made = nullptr;
    if (create) {
        if (!IsCreatableName(parts.name, parts.nameLength)) return E_INVALIDARG;
        CoCFSEntryPos added;
        hr = AddEntry(directory->handle->entry, parts.name, static_cast<DWORD>(parts.nameLength), 0, &added);
        if (SUCCEEDED(hr)) hr = MakeHandle(added, &made);
        if (FAILED(hr)) return hr;
    } else if (disposition == kCreateAlways) {
        // The file is emptied and loses compression and encryption; only a writer may do that,
        // and that is checked before anything changes. In a compact archive this frees the
        // file's record, so the entry looks like a new empty file; the next Write stores the
        // whole content again.
        if (!wantWrite) return E_ACCESSDENIED;
        hr = ReleaseFileData(entry);
        if (SUCCEEDED(hr)) {
            entry.SetFlags(static_cast<BYTE>(entry.Flags() & ~(kEntryCompressed | kEntryEncrypted)));
            hr = MakeHandle(found, &made);
        }
        if (FAILED(hr)) return hr;
    } else {
        if (readOnly_ && wantWrite) return E_ACCESSDENIED;
        // A file may have many readers or a single writer. Looking at one open handle is enough,
        // because a writer is never let in beside another handle.
        if (open != nullptr && (open->write || wantWrite)) return E_ACCESSDENIED;
        hr = MakeHandle(found, &made);
        if (FAILED(hr)) return hr;
    }
    made->isFile = true;
    made->write = wantWrite;
    made->directory = directory;
    if (!IsCompact()) {
        // A file just created or emptied has size 0, so its table simply stays empty. If the first
        // chunk header is damaged, the open fails and the new handle is taken back.
        hr = LoadChunkTable(made);
        if (FAILED(hr)) {
            DestroyHandle(made);
            return hr;
        }
    }
    *handle = made;
    return S_OK;
}

HRESULT CCoCFSLite::CloseFile(CCoCFSFileHandler* handle) {
    if (handle == nullptr || !IsOpen(handle) || !handle->isFile) return E_HANDLE;
    if (GetThreadContext() == nullptr) return E_ACCESSDENIED;
    // The last reference does the work; earlier closes only count down. The isFile test above
    // keeps directory handles, the root's included, from being closed this way.
    if (--handle->references == 0) {
        FlushChunks(handle, true);  // a failure here has no one to be reported to
        DestroyHandle(handle);
    }
    return S_OK;
}

BOOL CCoCFSLite::IsCompact() { return (header_.flags & kFlagCompact) != 0; }

BOOL CCoCFSLite::IsEncrypted(CCoCFSFileHandler* handle) {
    const CoCFSEntryRef entry = HandleEntry(handle);
    return entry && (entry.Flags() & kEntryEncrypted) != 0;
}

HRESULT CCoCFSLite::GetTime(CCoCFSFileHandler* handle, ULONGLONG* time) {
    if (time == nullptr) return E_POINTER;
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry) return E_HANDLE;
    *time = entry.Time();
    return S_OK;
}

HRESULT CCoCFSLite::SetTime(CCoCFSFileHandler* handle, ULONGLONG time) {
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry) return E_HANDLE;
    if (readOnly_) return E_ACCESSDENIED;
    entry.SetTime(time);
    handle->timeSet = true;
    return S_OK;
}

DWORD CCoCFSLite::GetSize(CCoCFSFileHandler* handle) {
    const CoCFSEntryRef entry = HandleEntry(handle);
    // A directory and an invalid handle both give 0, the same as an empty file.
    return entry && !entry.IsDirectory() ? entry.Size() : 0;
}

DWORD CCoCFSLite::GetPosition(CCoCFSFileHandler* handle) { return HandleEntry(handle) ? handle->position : 0; }

INT CCoCFSLite::GetCompression(CCoCFSFileHandler* handle) { return HandleEntry(handle) ? handle->compression : 0; }

// --- File data (the rest is in cfs_data.cpp) -------------------------------------------------

HRESULT CCoCFSLite::LoadChunkTable(CCoCFSFileHandler* handle) {
    handle->chunks.clear();
    const CoCFSEntryRef entry = EntryOf(handle->entry);
    // An empty file has no chunk to read. Otherwise only the header of chunk 0 is loaded here.
    if (!entry || entry.Size() == 0) return S_OK;
    const HRESULT hr = ReadChunkHeader(handle, entry.FirstUnit(), 0);
    if (FAILED(hr)) handle->chunks.clear();
    return hr;
}

HRESULT CCoCFSLite::ReadChunkHeader(CCoCFSFileHandler* handle, DWORD unit, DWORD number) {
    // Unit 0 stands for "no chunk" and gets its own error; a unit inside the header area or past
    // the allocated space points to a damaged archive.
    if (unit == 0) return E_INVALIDARG;
    if (unit < kHeaderAreaUnits || unit >= AllocatedEnd()) return E_FAIL;
    BYTE bytes[kChunkHeaderSize];
    // The data of a small file lies right behind its first chunk header: one host read takes
    // both (a stored form a little longer than the data included).
    const DWORD size = number == 0 ? EntryOf(handle->entry).Size() : 0;
    // A file of 100 bytes rounds up to 112 and asks for 144 extra. Rounding adds at most 15 and
    // the margin 32, so a size up to kMaxReadAhead - 64 stays within the window. Later chunks and
    // empty files read the header alone.
    const DWORD ahead = size > 0 && size <= kMaxReadAhead - 64 ? static_cast<DWORD>(RoundUp16(size)) + 32 : 0;
    const HRESULT hr = ReadAtWithAhead(UnitOffset(unit), bytes, kChunkHeaderSize, ahead);
    if (FAILED(hr)) return hr;
    const CoCFSChunkHeader header = DecodeChunkHeader(bytes);
    // The extent must lie in allocated space and hold the header and the padded stored bytes.
    const CoCFSExtent extent{header.units, unit};
    // For a stored length of 100, the padded 112 bytes and the header must fit in the units the
    // chunk claims. Checking this here lets later code use the record's lengths as they are.
    if (header.units == 0 || extent.End() > AllocatedEnd() || header.storedLength > kMaxStoredLength ||
        RoundUp16(header.storedLength) + kChunkHeaderSize > UnitOffset(header.units)) {
        return E_FAIL;
    }
    try {
        handle->chunks.insert_or_assign(number, CoCFSChunkRecord{extent, header, false, false});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CCoCFSLite::ReleaseFileData(const CoCFSEntryRef& entry) {
    const DWORD first = entry.FirstUnit();
    std::vector<CoCFSExtent> extents;
    if (first != 0) {
        if (IsCompact()) {
            BYTE bytes[kCompactRecordSize];
            if (first < kHeaderAreaUnits) return E_FAIL;
            HRESULT hr = ReadAt(UnitOffset(first), bytes, kCompactRecordSize);
            if (FAILED(hr)) return hr;
            const CoCFSCompactRecord record = DecodeCompactRecord(bytes);
            const CoCFSExtent extent{record.units, first};
            // The record must be large enough for its length, lie in allocated space and touch no
            // free extent; otherwise freeing it would hand out space twice.
            if (record.units < CompactUnits(record.length) || extent.End() > AllocatedEnd() || OverlapsFree(extent)) {
                return E_FAIL;
            }
            extents.push_back(extent);
        } else {
            // The whole chain is read and checked first: a damaged one refuses the release
            // before anything is freed.
            const HRESULT hr = CollectChain(first, 0, &extents);
            if (FAILED(hr)) return hr;
        }
        for (const CoCFSExtent& e : extents) {
            const HRESULT hr = Free(e);
            if (FAILED(hr)) return hr;
        }
    }
    // The entry is cleared only after the space was freed, so a refused release leaves it still
    // describing its data. A first unit of 0 means there was nothing to free.
    entry.SetSize(0);
    entry.SetFirstUnit(0);
    return S_OK;
}

}  // namespace velmora::cfs
