// The file data of the archive engine: chunk buffers from the engine's cache, the lazily followed
// chunk chain, zlib compression at the handle's level, AES-256-CBC with the handle's key, CRC-32,
// growth with the shared zero chunk, cutting, and the one-piece files of compact archives.
// Every chunk is written as soon as it is full (or at a flush), and the header of its predecessor
// is rewritten at once when the chunk gets its first or a new extent, so the stored chain is
// always whole and agrees with the handle's chunk records.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "framework/base/checksum.h"
#include "framework/storage/cfs_lite.h"
#include "platform/win32/time.h"

namespace velmora::cfs {

namespace {

constexpr ULONGLONG kMaxPosition = 0xFFFFFFFFull;
// Data up to this many bytes is written together with the unit-sized header before it (see
// WriteUnitWithHeader).
constexpr DWORD kFramedDataLimit = 16384;

bool ValidLevel(INT level) { return level == 0 || level == 1 || level == 9 || level == -1; }

// Bytes of data chunk `number` holds in a file of `size` bytes.
DWORD DataLength(DWORD size, DWORD number) {
    const ULONGLONG begin = static_cast<ULONGLONG>(number) * kChunkSize;
    return size > begin ? static_cast<DWORD>(std::min<ULONGLONG>(kChunkSize, size - begin)) : 0;
}

static_assert(kChunkHeaderSize == kUnitSize && kCompactRecordSize == kUnitSize,
              "chunk headers and compact records fill exactly the unit before their data");

}  // namespace

// --- Buffer cache -------------------------------------------------------------------------------

BYTE* CCoCFSCacheAllocator::Acquire(DWORD size) {
    for (Buffer& buffer : buffers_) {
        if (!buffer.inUse && buffer.size == size) {
            buffer.inUse = true;
            return buffer.bytes.get();
        }
    }
    try {
        Buffer made;
        made.bytes.reset(new BYTE[size == 0 ? 1 : size]);
        made.size = size;
        made.inUse = true;
        buffers_.push_back(std::move(made));
        return buffers_.back().bytes.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CCoCFSCacheAllocator::Return(BYTE* buffer) {
    if (buffer == nullptr) return;
    for (Buffer& listed : buffers_) {
        if (listed.bytes.get() == buffer) {
            listed.inUse = false;
            return;
        }
    }
}

// --- Zero chunk ---------------------------------------------------------------------------------

HRESULT CCoCFSLite::PrepareZeroChunk() {
    if (zeroRaw_ != nullptr) return S_OK;
    BYTE* raw = cache_.Acquire(kChunkSize);
    BYTE* scratch = cache_.Acquire(kMaxStoredLength);
    CCoCFSAutoCache scratchGuard(&cache_, scratch);
    if (raw == nullptr || scratch == nullptr) {
        cache_.Return(raw);
        return E_OUTOFMEMORY;
    }
    std::memset(raw, 0, kChunkSize);
    uLongf packed = kMaxStoredLength;
    if (compress2(scratch, &packed, raw, kChunkSize, 9) != Z_OK) {
        cache_.Return(raw);
        return E_OUTOFMEMORY;
    }
    const DWORD padded = static_cast<DWORD>(RoundUp16(packed));
    BYTE* stream = cache_.Acquire(padded);
    if (stream == nullptr) {
        cache_.Return(raw);
        return E_OUTOFMEMORY;
    }
    std::memset(stream, 0, padded);
    std::memcpy(stream, scratch, packed);
    zeroRaw_ = raw;
    zeroPacked_ = stream;
    zeroPackedLength_ = static_cast<DWORD>(packed);
    zeroRawCrc_ = Crc32(raw, kChunkSize);
    zeroPackedCrc_ = Crc32(stream, padded);
    return S_OK;
}

// --- Chunk records and buffers ------------------------------------------------------------------

HRESULT CCoCFSLite::FindRecord(CCoCFSFileHandler* handle, DWORD number, CoCFSChunkRecord** out) {
    *out = nullptr;
    auto it = handle->chunks.find(number);
    if (it != handle->chunks.end() && it->second.extent.start != 0) {
        *out = &it->second;
        return S_OK;
    }
    // Follow the stored chain from the highest chunk below `number` that has an extent.
    auto below = handle->chunks.lower_bound(number);
    while (below != handle->chunks.begin()) {
        --below;
        if (below->second.extent.start != 0) break;
    }
    if (below == handle->chunks.end() || below->first >= number || below->second.extent.start == 0) {
        if (it != handle->chunks.end()) *out = &it->second;
        return S_FALSE;
    }
    for (DWORD k = below->first; k < number; ++k) {
        const CoCFSChunkRecord& record = handle->chunks[k];
        const DWORD next = record.header.next;
        if (next == 0) break;
        auto following = handle->chunks.find(k + 1);
        if (following != handle->chunks.end() && following->second.extent.start != 0) continue;
        if (following != handle->chunks.end()) break;  // a new chunk not stored yet
        const HRESULT hr = ReadChunkHeader(handle, next, k + 1);
        if (FAILED(hr)) return hr;
    }
    it = handle->chunks.find(number);
    if (it == handle->chunks.end()) return S_FALSE;
    *out = &it->second;
    return it->second.extent.start != 0 ? S_OK : S_FALSE;
}

bool CCoCFSLite::IsPlainZeroChunk(const CoCFSChunkRecord& record, bool compressed, const BYTE* stored) {
    if (FAILED(PrepareZeroChunk())) return false;
    const DWORD length = record.header.storedLength;
    if (!compressed) {
        return length == kChunkSize && record.header.crc == zeroRawCrc_ && std::memcmp(stored, zeroRaw_, kChunkSize) == 0;
    }
    return length == zeroPackedLength_ && record.header.crc == zeroPackedCrc_ &&
           std::memcmp(stored, zeroPacked_, static_cast<size_t>(RoundUp16(length))) == 0;
}

HRESULT CCoCFSLite::LoadChunk(CCoCFSFileHandler* handle, const CoCFSChunkRecord& record, DWORD length,
                              BYTE* buffer) {
    const CoCFSEntryRef entry = EntryOf(handle->entry);
    const bool compressed = (entry.Flags() & kEntryCompressed) != 0;
    const bool encrypted = (entry.Flags() & kEntryEncrypted) != 0;
    const DWORD stored = record.header.storedLength;
    const ULONGLONG at = UnitOffset(static_cast<ULONGLONG>(record.extent.start) + 1);
    if (encrypted && !handle->cipher.IsSet()) return E_ACCESSDENIED;
    if (!compressed && stored > kChunkSize) return E_OUTOFMEMORY;
    if (!compressed && !encrypted) {
        if (stored < length) return E_OUTOFMEMORY;
        return stored == 0 ? S_OK : (SUCCEEDED(ReadAt(at, buffer, stored)) ? S_OK : E_OUTOFMEMORY);
    }
    if (stored == 0) return length == 0 ? S_OK : E_OUTOFMEMORY;
    const DWORD padded = static_cast<DWORD>(RoundUp16(stored));
    BYTE* scratch = cache_.Acquire(kMaxStoredLength);
    CCoCFSAutoCache guard(&cache_, scratch);
    if (scratch == nullptr || padded > kMaxStoredLength) return E_OUTOFMEMORY;
    if (FAILED(ReadAt(at, scratch, padded))) return E_OUTOFMEMORY;
    if (encrypted) {
        // A writer that did not encrypt its zero-fill chunks stored the plain shared zero chunk;
        // such a chunk reads as zeros (the buffer is zeroed already).
        if (IsPlainZeroChunk(record, compressed, scratch)) return length <= kChunkSize ? S_OK : E_OUTOFMEMORY;
        if (!compressed) {
            // An uncompressed chunk decrypts straight into the chunk buffer (its padded length
            // never passes the chunk size); the padding behind the data is cleared again.
            if (stored < length) return E_OUTOFMEMORY;
            if (!handle->cipher.DecryptCbc(handle->iv, scratch, buffer, padded)) return E_OUTOFMEMORY;
            std::memset(buffer + stored, 0, padded - stored);
            return S_OK;
        }
        if (!handle->cipher.DecryptCbc(handle->iv, scratch, scratch, padded)) return E_OUTOFMEMORY;
    }
    if (!compressed) {
        if (stored < length) return E_OUTOFMEMORY;
        std::memcpy(buffer, scratch, stored);
        return S_OK;
    }
    uLongf inflated = kChunkSize;
    if (uncompress(buffer, &inflated, scratch, stored) != Z_OK || inflated < length) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT CCoCFSLite::LoadChunkInto(CCoCFSFileHandler* handle, DWORD number, DWORD length, BYTE* out) {
    if (length == 0 || handle->loaded.find(number) != handle->loaded.end()) return S_FALSE;
    CoCFSChunkRecord* record = nullptr;
    if (FindRecord(handle, number, &record) != S_OK || record == nullptr || record->extent.start == 0) return S_FALSE;
    const CoCFSEntryRef entry = EntryOf(handle->entry);
    const bool compressed = (entry.Flags() & kEntryCompressed) != 0;
    const bool encrypted = (entry.Flags() & kEntryEncrypted) != 0;
    const DWORD stored = record->header.storedLength;
    const ULONGLONG at = UnitOffset(static_cast<ULONGLONG>(record->extent.start) + 1);
    if (encrypted && !handle->cipher.IsSet()) return S_FALSE;
    // Uncompressed data reads straight through only when the chunk holds exactly what is asked.
    if (!compressed && stored != length) return S_FALSE;
    if (!compressed && !encrypted) return SUCCEEDED(ReadAt(at, out, length)) ? S_OK : S_FALSE;
    const DWORD padded = static_cast<DWORD>(RoundUp16(stored));
    if (padded > kMaxStoredLength) return S_FALSE;
    BYTE* scratch = cache_.Acquire(kMaxStoredLength);
    CCoCFSAutoCache guard(&cache_, scratch);
    if (scratch == nullptr || FAILED(ReadAt(at, scratch, padded))) return S_FALSE;
    if (encrypted) {
        // The plain shared zero chunk of a writer that did not encrypt zero fills reads as zeros.
        if (IsPlainZeroChunk(*record, compressed, scratch)) {
            std::memset(out, 0, length);
            return S_OK;
        }
        if (!compressed) {
            // Whole blocks decrypt into the caller's buffer; a last partial block is decrypted on
            // its own (chained on the block before it) and only its data bytes are kept.
            const DWORD whole = length / 16 * 16;
            if (whole > 0 && !handle->cipher.DecryptCbc(handle->iv, scratch, out, whole)) return S_FALSE;
            if (whole < length) {
                BYTE last[16];
                const BYTE* chain = whole == 0 ? handle->iv : scratch + whole - 16;
                if (!handle->cipher.DecryptCbc(chain, scratch + whole, last, sizeof last)) return S_FALSE;
                std::memcpy(out + whole, last, length - whole);
            }
            return S_OK;
        }
        if (!handle->cipher.DecryptCbc(handle->iv, scratch, scratch, padded)) return S_FALSE;
    }
    uLongf inflated = length;
    if (uncompress(out, &inflated, scratch, stored) != Z_OK || inflated != length) return S_FALSE;
    return S_OK;
}

HRESULT CCoCFSLite::GetChunk(CCoCFSFileHandler* handle, DWORD number, BYTE** out, bool filledFromStart) {
    *out = nullptr;
    auto loaded = handle->loaded.find(number);
    if (loaded != handle->loaded.end()) {
        *out = loaded->second;
        return S_OK;
    }
    const CoCFSEntryRef entry = EntryOf(handle->entry);
    const DWORD length = DataLength(entry.Size(), number);
    CoCFSChunkRecord* record = nullptr;
    HRESULT hr = FindRecord(handle, number, &record);
    if (FAILED(hr)) return hr;
    // A chunk the size requires must be stored: a chain that ends early is damage, and the read
    // fails rather than hand out a buffer's old bytes.
    if (hr == S_FALSE && length > 0) return E_FAIL;
    BYTE* buffer = cache_.Acquire(kChunkSize);
    if (buffer == nullptr) return E_OUTOFMEMORY;
    // A new chunk of a file written from its start (each small file of a save) needs no 64 KB
    // of zeros: the write covers every byte the chunk's data will hold.
    if (!(filledFromStart && length == 0)) std::memset(buffer, 0, kChunkSize);
    try {
        if (record == nullptr) record = &handle->chunks[number];
        if (record->extent.start != 0) hr = LoadChunk(handle, *record, length, buffer);
        if (SUCCEEDED(hr)) handle->loaded[number] = buffer;
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        cache_.Return(buffer);
        return hr;
    }
    *out = buffer;
    return S_OK;
}

void CCoCFSLite::UnloadChunk(CCoCFSFileHandler* handle, DWORD number) {
    auto it = handle->loaded.find(number);
    if (it == handle->loaded.end()) return;
    cache_.Return(it->second);
    handle->loaded.erase(it);
}

// --- Writing chunks -----------------------------------------------------------------------------

HRESULT CCoCFSLite::WriteChunkHeader(const CoCFSChunkRecord& record) {
    BYTE bytes[kChunkHeaderSize];
    EncodeChunkHeader(record.header, bytes);
    return WriteAt(UnitOffset(record.extent.start), bytes, kChunkHeaderSize);
}

HRESULT CCoCFSLite::WriteUnitWithHeader(DWORD unit, const BYTE header[kUnitSize], const void* data, DWORD length) {
    // The data starts at the unit after the header, so a small piece goes out with its header in
    // one host write: a file of a few KB costs one write instead of two. A large piece is not
    // worth the copy and keeps its two writes.
    if (length > 0 && length <= kFramedDataLimit) {
        BYTE* framed = cache_.Acquire(kUnitSize + kFramedDataLimit);
        CCoCFSAutoCache guard(&cache_, framed);
        if (framed != nullptr) {
            std::memcpy(framed, header, kUnitSize);
            std::memcpy(framed + kUnitSize, data, length);
            return WriteAt(UnitOffset(unit), framed, kUnitSize + length);
        }
    }
    HRESULT hr = WriteAt(UnitOffset(unit), header, kUnitSize);
    if (SUCCEEDED(hr) && length > 0) hr = WriteAt(UnitOffset(static_cast<ULONGLONG>(unit) + 1), data, length);
    return hr;
}

HRESULT CCoCFSLite::PlaceChunk(CCoCFSFileHandler* handle, DWORD number, const BYTE* bytes, DWORD stored,
                               DWORD padded) {
    const CoCFSEntryRef entry = EntryOf(handle->entry);
    const DWORD block = header_.blockSize;
    const DWORD blocks = std::max<DWORD>(1, (padded + kChunkHeaderSize + block - 1) / block);
    const DWORD units = blocks * (block / kUnitSize);
    CoCFSChunkRecord* record = nullptr;
    try {
        record = &handle->chunks[number];
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const DWORD oldStart = record->extent.start;
    CoCFSExtent extent = record->extent;
    HRESULT hr = S_OK;
    if (extent.start == 0) {
        hr = Alloc(&extent, units);
        if (FAILED(hr)) return hr;
        record->header.next = 0;
    } else if (extent.count != units) {
        hr = Realloc(&extent, units);
        if (FAILED(hr)) return hr;
    }
    record->extent = extent;
    auto following = handle->chunks.find(number + 1);
    if (following != handle->chunks.end() && following->second.extent.start != 0) {
        record->header.next = following->second.extent.start;
    }
    record->header.units = units;
    record->header.storedLength = stored;
    record->header.crc = Crc32(bytes, padded);
    BYTE header[kChunkHeaderSize];
    EncodeChunkHeader(record->header, header);
    hr = WriteUnitWithHeader(extent.start, header, bytes, padded);
    if (FAILED(hr)) return hr;
    record->dirty = false;
    record->zeroFill = false;
    if (extent.start != oldStart) {
        if (number == 0) {
            entry.SetFirstUnit(extent.start);
        } else {
            auto previous = handle->chunks.find(number - 1);
            if (previous == handle->chunks.end() || previous->second.extent.start == 0) return E_FAIL;
            previous->second.header.next = extent.start;
            hr = WriteChunkHeader(previous->second);
        }
    }
    return hr;
}

HRESULT CCoCFSLite::StoreChunk(CCoCFSFileHandler* handle, DWORD number) {
    const CoCFSEntryRef entry = EntryOf(handle->entry);
    const bool compressed = (entry.Flags() & kEntryCompressed) != 0;
    const bool encrypted = (entry.Flags() & kEntryEncrypted) != 0;
    auto loaded = handle->loaded.find(number);
    if (loaded == handle->loaded.end()) return S_OK;
    BYTE* buffer = loaded->second;
    const DWORD length = DataLength(entry.Size(), number);
    BYTE* scratch = nullptr;
    if (compressed || encrypted) {
        scratch = cache_.Acquire(kMaxStoredLength);
        if (scratch == nullptr) return E_OUTOFMEMORY;
    }
    CCoCFSAutoCache guard(&cache_, scratch);
    const BYTE* bytes = buffer;
    DWORD stored = length;
    if (compressed) {
        uLongf packed = kMaxStoredLength;
        if (compress2(scratch, &packed, buffer, length, handle->compression) != Z_OK) return E_OUTOFMEMORY;
        stored = static_cast<DWORD>(packed);
    } else if (encrypted) {
        std::memcpy(scratch, buffer, length);
    } else {
        // The bytes up to the next 16 behind the data are padding and are written: zero them
        // (the buffer may hold bytes cut off earlier). Bytes further on are never written, and
        // a file that grows clears the gap it opens (Extend).
        std::memset(buffer + length, 0, RoundUp16(length) - length);
    }
    const DWORD padded = static_cast<DWORD>(RoundUp16(stored));
    if (scratch != nullptr) {
        std::memset(scratch + stored, 0, padded - stored);
        bytes = scratch;
    }
    if (encrypted && !handle->cipher.EncryptCbc(handle->iv, scratch, scratch, padded)) return E_ACCESSDENIED;
    const HRESULT hr = PlaceChunk(handle, number, bytes, stored, padded);
    if (SUCCEEDED(hr)) UnloadChunk(handle, number);
    return hr;
}

HRESULT CCoCFSLite::StoreZeroChunk(CCoCFSFileHandler* handle, DWORD number) {
    HRESULT hr = PrepareZeroChunk();
    if (FAILED(hr)) return hr;
    const CoCFSEntryRef entry = EntryOf(handle->entry);
    const bool compressed = (entry.Flags() & kEntryCompressed) != 0;
    const DWORD stored = compressed ? zeroPackedLength_ : kChunkSize;
    const DWORD padded = static_cast<DWORD>(RoundUp16(stored));
    const BYTE* bytes = compressed ? zeroPacked_ : zeroRaw_;
    if ((entry.Flags() & kEntryEncrypted) == 0) return PlaceChunk(handle, number, bytes, stored, padded);
    // An encrypted file's zero-fill chunk is encrypted like any other chunk.
    BYTE* scratch = cache_.Acquire(kMaxStoredLength);
    CCoCFSAutoCache guard(&cache_, scratch);
    if (scratch == nullptr) return E_OUTOFMEMORY;
    if (!handle->cipher.EncryptCbc(handle->iv, bytes, scratch, padded)) return E_ACCESSDENIED;
    return PlaceChunk(handle, number, scratch, stored, padded);
}

HRESULT CCoCFSLite::FlushChunks(CCoCFSFileHandler* handle, bool final) {
    if (!handle->write) return S_OK;
    if (IsCompact()) return E_ACCESSDENIED;
    // Storing or unloading a chunk removes only its own buffer from `loaded`, so the walk keeps
    // the position after it.
    for (auto at = handle->loaded.begin(); at != handle->loaded.end();) {
        const DWORD number = at->first;
        ++at;
        const auto record = handle->chunks.find(number);
        if (record != handle->chunks.end() && record->second.dirty) {
            const HRESULT hr = StoreChunk(handle, number);
            if (FAILED(hr)) return hr;
        } else {
            UnloadChunk(handle, number);
        }
    }
    if (final && handle->changed && !handle->timeSet) {
        const CoCFSEntryRef entry = EntryOf(handle->entry);
        if (entry) entry.SetTime(static_cast<ULONGLONG>(_time64(nullptr)));
    }
    return S_OK;
}

HRESULT CCoCFSLite::CollectChain(DWORD first, DWORD maxLinks, std::vector<CoCFSExtent>* extents) {
    std::unordered_set<DWORD> seen;
    for (DWORD unit = first; unit != 0;) {
        if (maxLinks != 0 && extents->size() >= maxLinks) return E_FAIL;
        if (unit < kHeaderAreaUnits || unit >= AllocatedEnd() || !seen.insert(unit).second) return E_FAIL;
        BYTE bytes[kChunkHeaderSize];
        const HRESULT hr = ReadAt(UnitOffset(unit), bytes, kChunkHeaderSize);
        if (FAILED(hr)) return hr;
        const CoCFSChunkHeader header = DecodeChunkHeader(bytes);
        extents->push_back(CoCFSExtent{header.units, unit});
        unit = header.next;
    }
    std::vector<CoCFSExtent> sorted = *extents;
    std::sort(sorted.begin(), sorted.end(), [](const CoCFSExtent& a, const CoCFSExtent& b) { return a.start < b.start; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        const CoCFSExtent& e = sorted[i];
        const bool overlapsNext = i + 1 < sorted.size() && e.End() > sorted[i + 1].start;
        if (e.count == 0 || e.End() > AllocatedEnd() || overlapsNext || OverlapsFree(e)) return E_FAIL;
    }
    return S_OK;
}

// --- Operations ---------------------------------------------------------------------------------

HRESULT CCoCFSLite::Read(CCoCFSFileHandler* handle, void* buffer, DWORD length, DWORD* done) {
    if (done == nullptr) return E_POINTER;
    *done = 0;
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry || !handle->isFile) return E_HANDLE;
    if (IsCompact()) return ReadCompact(handle, entry, buffer, length, done);
    if ((entry.Flags() & kEntryEncrypted) != 0 && !handle->cipher.IsSet()) return E_ACCESSDENIED;
    if (length != 0 && buffer == nullptr) return E_POINTER;
    BYTE* out = static_cast<BYTE*>(buffer);
    while (*done < length && handle->position < entry.Size()) {
        const DWORD c = handle->position / kChunkSize;
        const DWORD o = handle->position % kChunkSize;
        const DWORD wanted = std::min(length - *done, kChunkSize);
        const DWORD n = std::min({wanted, kChunkSize - o, entry.Size() - handle->position});
        // A whole chunk that is not held in a buffer goes straight into the caller's memory;
        // anything else (and any chunk that cannot, damage included) takes the buffered path,
        // which gives the same bytes and the same failures.
        if (o == 0 && n == DataLength(entry.Size(), c) && LoadChunkInto(handle, c, n, out + *done) == S_OK) {
            handle->position += n;
            *done += n;
            continue;
        }
        BYTE* chunk = nullptr;
        const HRESULT hr = GetChunk(handle, c, &chunk);
        if (FAILED(hr)) return hr;
        std::memcpy(out + *done, chunk + o, n);
        handle->position += n;
        *done += n;
        // A reader that passed the chunk's end will not need it again soon.
        if (o + wanted >= kChunkSize && !handle->chunks[c].dirty) UnloadChunk(handle, c);
    }
    return S_OK;
}

HRESULT CCoCFSLite::Write(CCoCFSFileHandler* handle, const void* data, DWORD length, DWORD* done) {
    if (done != nullptr) *done = 0;
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry || !handle->isFile) return E_HANDLE;
    if (IsCompact()) return WriteCompact(handle, entry, data, length, done);
    if (readOnly_ || !handle->write) return E_ACCESSDENIED;
    if (length == 0) return S_OK;
    if (data == nullptr) return E_POINTER;
    if ((entry.Flags() & kEntryEncrypted) != 0 && !handle->cipher.IsSet()) return E_ACCESSDENIED;
    if (static_cast<ULONGLONG>(handle->position) + length > kMaxPosition) return E_FAIL;
    const BYTE* in = static_cast<const BYTE*>(data);
    DWORD written = 0;
    while (written < length) {
        const DWORD c = handle->position / kChunkSize;
        const DWORD o = handle->position % kChunkSize;
        const DWORD n = std::min(length - written, kChunkSize - o);
        BYTE* chunk = nullptr;
        HRESULT hr = GetChunk(handle, c, &chunk, o == 0);
        if (FAILED(hr)) return hr == E_ACCESSDENIED || hr == E_FAIL ? hr : E_OUTOFMEMORY;
        std::memcpy(chunk + o, in + written, n);
        if (handle->position + n > entry.Size()) entry.SetSize(handle->position + n);
        handle->chunks[c].dirty = true;
        handle->changed = true;
        handle->position += n;
        written += n;
        if (done != nullptr) *done = written;
        if (o + n == kChunkSize) {
            hr = StoreChunk(handle, c);
            if (FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

HRESULT CCoCFSLite::Extend(CCoCFSFileHandler* handle, DWORD target) {
    const CoCFSEntryRef entry = EntryOf(handle->entry);
    const DWORD size = entry.Size();
    handle->changed = true;
    DWORD next = size / kChunkSize;
    if (size % kChunkSize != 0) {
        // The chunk holding the end is filled with zeros up to the target or to its end.
        const DWORD c = next;
        BYTE* chunk = nullptr;
        HRESULT hr = GetChunk(handle, c, &chunk);
        if (FAILED(hr)) return hr;
        const ULONGLONG chunkEnd = static_cast<ULONGLONG>(c + 1) * kChunkSize;
        const DWORD end = static_cast<DWORD>(std::min<ULONGLONG>(target, chunkEnd));
        std::memset(chunk + size % kChunkSize, 0, end - size);
        entry.SetSize(end);
        handle->chunks[c].dirty = true;
        if (end == target && end != chunkEnd) return S_OK;
        hr = StoreChunk(handle, c);
        if (FAILED(hr) || end == target) return hr;
        next = c + 1;
    } else if (next > 0) {
        // The first new chunk is linked from the last stored one, whose record is read only when
        // the chain is followed that far (a handle opens with chunk 0's alone).
        CoCFSChunkRecord* last = nullptr;
        const HRESULT hr = FindRecord(handle, next - 1, &last);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) return E_FAIL;  // the chain ends before the size says
    }
    // Whole chunks of zeros are copies of the shared zero chunk.
    for (DWORD k = next; static_cast<ULONGLONG>(k + 1) * kChunkSize <= target; ++k) {
        const HRESULT hr = StoreZeroChunk(handle, k);
        if (FAILED(hr)) return hr;
        entry.SetSize(static_cast<DWORD>(std::min<ULONGLONG>(static_cast<ULONGLONG>(k + 1) * kChunkSize, kMaxPosition)));
    }
    if (target % kChunkSize != 0) {
        BYTE* chunk = nullptr;
        const HRESULT hr = GetChunk(handle, target / kChunkSize, &chunk);
        if (FAILED(hr)) return hr;
        entry.SetSize(target);
        handle->chunks[target / kChunkSize].dirty = true;
        return StoreChunk(handle, target / kChunkSize);
    }
    return S_OK;
}

HRESULT CCoCFSLite::GrowTo(CCoCFSFileHandler* handle, const CoCFSEntryRef& entry, DWORD target) {
    if (IsCompact()) return E_FAIL;
    if (readOnly_ || !handle->write) return E_ACCESSDENIED;
    if ((entry.Flags() & kEntryEncrypted) != 0 && !handle->cipher.IsSet()) return E_ACCESSDENIED;
    const HRESULT hr = Extend(handle, target);
    return FAILED(hr) && hr != E_FAIL && hr != E_ACCESSDENIED ? E_OUTOFMEMORY : hr;
}

LONGLONG CCoCFSLite::Seek(CCoCFSFileHandler* handle, LONG offset, DWORD origin) {
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry || !handle->isFile) return E_HANDLE;
    const LONGLONG base = origin == 1 ? handle->position : origin == 2 ? entry.Size() : 0;
    const LONGLONG target = base + offset;
    if (target < 0 || target > static_cast<LONGLONG>(kMaxPosition)) return E_FAIL;
    if (target > entry.Size()) {
        const HRESULT hr = GrowTo(handle, entry, static_cast<DWORD>(target));
        if (FAILED(hr)) return hr;
    }
    handle->position = static_cast<DWORD>(target);
    return target;
}

HRESULT CCoCFSLite::SetEndOfFile(CCoCFSFileHandler* handle) {
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry || !handle->isFile) return E_HANDLE;
    if (IsCompact()) return E_FAIL;
    if (readOnly_ || !handle->write) return E_ACCESSDENIED;
    const DWORD size = entry.Size();
    const DWORD position = handle->position;
    if (position >= size) return S_OK;
    const DWORD c = position / kChunkSize;
    const DWORD r = position % kChunkSize;
    // Cutting inside a chunk rewrites it, which needs the key of an encrypted file.
    if (r != 0 && (entry.Flags() & kEntryEncrypted) != 0 && !handle->cipher.IsSet()) return E_ACCESSDENIED;
    // The chunk that stays last, and the first stored chunk behind it.
    CoCFSChunkRecord* last = nullptr;
    DWORD dropFrom = entry.FirstUnit();
    if (r != 0 || c > 0) {
        const DWORD keep = r != 0 ? c : c - 1;
        BYTE* chunk = nullptr;
        HRESULT hr = r != 0 ? GetChunk(handle, keep, &chunk) : S_OK;
        if (SUCCEEDED(hr)) hr = FindRecord(handle, keep, &last);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE && r != 0) last = &handle->chunks[keep];
        if (last == nullptr) return E_FAIL;
        dropFrom = last->extent.start != 0 ? last->header.next : 0;
    }
    // The chain behind the cut is checked whole before anything changes; it can hold at most as
    // many chunks as the old size needs, and one trailing empty chunk.
    std::vector<CoCFSExtent> extents;
    const DWORD maxLinks = static_cast<DWORD>((static_cast<ULONGLONG>(size) + kChunkSize - 1) / kChunkSize) + 1;
    HRESULT hr = CollectChain(dropFrom, maxLinks, &extents);
    if (FAILED(hr)) return hr;
    entry.SetSize(position);
    handle->changed = true;
    if (position == 0) entry.SetFirstUnit(0);
    // Forget every chunk behind the cut.
    const DWORD firstDropped = r != 0 ? c + 1 : c;
    for (auto it = handle->chunks.lower_bound(firstDropped); it != handle->chunks.end();) {
        UnloadChunk(handle, it->first);
        it = handle->chunks.erase(it);
    }
    if (last != nullptr) {
        last->header.next = 0;
        if (r != 0) {
            last->dirty = true;
            hr = StoreChunk(handle, c);
        } else if (last->extent.start != 0) {
            hr = WriteChunkHeader(*last);
        }
        if (FAILED(hr)) return hr;
    }
    for (const CoCFSExtent& e : extents) {
        hr = Free(e);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CCoCFSLite::SetSize(CCoCFSFileHandler* handle, DWORD size) {
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry || !handle->isFile) return E_HANDLE;
    if (IsCompact()) return E_FAIL;
    if (readOnly_) return E_ACCESSDENIED;
    if (size > entry.Size()) {
        const HRESULT hr = GrowTo(handle, entry, size);
        if (FAILED(hr)) return hr;
    }
    handle->position = size;
    return SetEndOfFile(handle);
}

HRESULT CCoCFSLite::Flush(CCoCFSFileHandler* handle) {
    if (!HandleEntry(handle) || !handle->isFile) return E_HANDLE;
    if (readOnly_) return E_ACCESSDENIED;
    return FlushChunks(handle, true);
}

HRESULT CCoCFSLite::SetCompression(CCoCFSFileHandler* handle, INT level) {
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry || !handle->isFile) return E_HANDLE;
    if (readOnly_ || !handle->write) return E_ACCESSDENIED;
    // Compact archives store files raw: a compressed flag there would be a lie.
    if (IsCompact() || entry.Size() != 0) return E_FAIL;
    if (!ValidLevel(level)) return E_INVALIDARG;
    const BYTE flags = entry.Flags();
    entry.SetFlags(static_cast<BYTE>(level == 0 ? flags & ~kEntryCompressed : flags | kEntryCompressed));
    handle->compression = level;
    return S_OK;
}

HRESULT CCoCFSLite::SetKey(CCoCFSFileHandler* handle, const BYTE* key, DWORD length) {
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry || !handle->isFile) return E_HANDLE;
    if (readOnly_ || !handle->write) return E_ACCESSDENIED;
    if (IsCompact() || key == nullptr || length == 0 || length > 32) return E_FAIL;
    if (entry.Size() != 0 || (entry.Flags() & kEntryEncrypted) != 0) return E_FAIL;
    if (!handle->cipher.SetKeyBytes(key, length)) return E_FAIL;
    ArchiveIv(key, length, handle->iv);
    handle->readKey = true;
    entry.SetFlags(static_cast<BYTE>(entry.Flags() | kEntryEncrypted));
    return S_OK;
}

HRESULT CCoCFSLite::SetReadKey(CCoCFSFileHandler* handle, const BYTE* key, DWORD length) {
    const CoCFSEntryRef entry = HandleEntry(handle);
    if (!entry || !handle->isFile) return E_HANDLE;
    if (key == nullptr || length == 0 || length > 32) return E_FAIL;
    if ((entry.Flags() & kEntryEncrypted) == 0 || handle->readKey) return E_FAIL;
    // One key object serves both directions, so a writer given the key can also change the file.
    if (!handle->cipher.SetKeyBytes(key, length)) return E_FAIL;
    ArchiveIv(key, length, handle->iv);
    handle->readKey = true;
    return S_OK;
}

// --- Compact archives ---------------------------------------------------------------------------

HRESULT CCoCFSLite::ReadCompact(CCoCFSFileHandler* handle, const CoCFSEntryRef& entry, void* buffer, DWORD length,
                                DWORD* done) {
    if (length == 0 || handle->position >= entry.Size()) return S_OK;
    if (buffer == nullptr) return E_POINTER;
    const DWORD n = std::min(length, entry.Size() - handle->position);
    // The record must hold the entry's size, so that no read reaches past the file's own extent.
    if (entry.FirstUnit() < kHeaderAreaUnits) return E_FAIL;
    BYTE bytes[kCompactRecordSize];
    HRESULT hr = ReadAt(UnitOffset(entry.FirstUnit()), bytes, kCompactRecordSize);
    if (FAILED(hr)) return hr;
    const CoCFSCompactRecord record = DecodeCompactRecord(bytes);
    if (record.length != entry.Size() || record.units < CompactUnits(record.length) ||
        static_cast<ULONGLONG>(entry.FirstUnit()) + record.units > AllocatedEnd()) {
        return E_FAIL;
    }
    const ULONGLONG at = UnitOffset(static_cast<ULONGLONG>(entry.FirstUnit()) + 1) + handle->position;
    hr = ReadAt(at, buffer, n);
    if (FAILED(hr)) return hr;
    handle->position += n;
    *done = n;
    return S_OK;
}

HRESULT CCoCFSLite::WriteCompact(CCoCFSFileHandler* handle, const CoCFSEntryRef& entry, const void* data,
                                 DWORD length, DWORD* done) {
    if (readOnly_ || !handle->write) return E_ACCESSDENIED;
    if (length != 0 && data == nullptr) return E_POINTER;
    const ULONGLONG units = CompactUnits(length);
    if (units > kNoLimit) return E_FAIL;
    CoCFSExtent extent;
    HRESULT hr = Alloc(&extent, static_cast<DWORD>(units));
    if (FAILED(hr)) return E_OUTOFMEMORY;
    // The old content goes only once the new extent is in hand; the record is checked first.
    std::vector<CoCFSExtent> old;
    if (entry.FirstUnit() != 0) {
        BYTE bytes[kCompactRecordSize];
        hr = entry.FirstUnit() < kHeaderAreaUnits ? E_FAIL : ReadAt(UnitOffset(entry.FirstUnit()), bytes, kCompactRecordSize);
        if (SUCCEEDED(hr)) {
            const CoCFSCompactRecord record = DecodeCompactRecord(bytes);
            const CoCFSExtent previous{record.units, entry.FirstUnit()};
            if (record.units < CompactUnits(record.length) || previous.End() > AllocatedEnd() || OverlapsFree(previous)) {
                hr = E_FAIL;
            }
            old.push_back(previous);
        }
    }
    BYTE bytes[kCompactRecordSize];
    EncodeCompactRecord(CoCFSCompactRecord{0, static_cast<DWORD>(units), length, Crc32(data, length)}, bytes);
    if (SUCCEEDED(hr)) hr = WriteUnitWithHeader(extent.start, bytes, data, length);
    if (SUCCEEDED(hr) && !old.empty()) hr = Free(old.front());
    if (FAILED(hr)) {
        Free(extent);
        return hr;
    }
    entry.SetFirstUnit(extent.start);
    entry.SetSize(length);
    if (!handle->timeSet) entry.SetTime(static_cast<ULONGLONG>(_time64(nullptr)));
    handle->position = length;
    handle->changed = true;
    if (done != nullptr) *done = length;
    return S_OK;
}

}  // namespace velmora::cfs
