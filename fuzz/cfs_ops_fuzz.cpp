// Model-checks the file data of the archive engine. The input is decoded into at most 64
// operations on four files of an archive on a memory file (opens with every disposition, levels,
// keys, writes, reads, sizing, cuts, growth by seeking, flushes, deletes, moves, commits and
// reopens); each is mirrored in a model held in memory, and every result the model can predict
// must be the engine's. After every commit (live, and on a copy of the host opened anew) and every
// reopen, each file's existence, flags, size and contents must equal the model. A difference
// prints the step and aborts.
//
// Input: byte 0 chooses the archive (bits 0-1 the block size, bits 6-7 both set: compact). Then
// one operation per opcode byte: low 4 bits the operation (see Runner::Step), bits 4-5 the file
// (a, b, d\c, d\e), followed by its parameters. An offset is a byte with bit 7 set (a chunk
// boundary: bits 0-4 chunks, then a signed byte) or three bytes (a number taken modulo the
// allowed range); a length is a byte whose top bits choose 0..63, 65520 + signed byte, a 16-bit
// or a doubled 16-bit number; data is a kind byte (zeros, one value, noise, runs) and a seed.
// Missing bytes read as 0; the run ends when the input does.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_test_support.h"

namespace {

using velmora::cfs::CCoCFSFileHandler;
using velmora::cfs::CCoCFSLite;
using velmora::cfs::kChunkSize;
using velmora::cfs::kGenericRead;
using velmora::cfs::kGenericWrite;
using plat::com::ComPtr;
using Bytes = std::vector<BYTE>;
namespace support = velmora::cfs::testing;

constexpr DWORD kMaxFileSize = 1 << 20;  // every file stays at or below 1 MB
constexpr DWORD kMaxWrite = 131071;      // two chunks and a little per write
constexpr DWORD kMaxGrowth = 200000;     // how far past the end a write or a sizing reaches
constexpr int kMaxSteps = 64;
constexpr int kFiles = 4;
const WCHAR* const kPaths[kFiles] = {u"a", u"b", u"d\\c", u"d\\e"};
const char* const kPathTexts[kFiles] = {"a", "b", "d\\c", "d\\e"};
const DWORD kBlockSizes[4] = {256, 512, 1024, 4096};
const DWORD kCompactBlockSizes[4] = {16, 32, 64, 256};
const INT kLevels[5] = {0, 1, 9, -1, 5};  // 5 is not a level the engine takes

// Keys 0..2 are good (1, 13 and 32 bytes); key 3 is 33 bytes, one too many.
constexpr int kKeys = 4;
constexpr DWORD kKeyLengths[kKeys] = {1, 13, 32, 33};
const BYTE* KeyBytes(int key) {
    static const auto table = [] {
        std::vector<Bytes> keys(kKeys);
        for (int k = 0; k < kKeys; ++k) {
            for (DWORD i = 0; i < kKeyLengths[k]; ++i) keys[k].push_back(static_cast<BYTE>(0x41 + 7 * k + 3 * i));
        }
        return keys;
    }();
    return table[key].data();
}

// The operation bytes, read front to back; bytes past the end read as 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t U16() { return (static_cast<uint32_t>(Byte()) << 8) | Byte(); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// One file: what it holds, and the fuzzer's own handle on it (if any) with the handle's state.
struct FileModel {
    bool exists = false;
    Bytes data;
    bool compressed = false;
    bool encrypted = false;
    int key = -1;  // the key the file is encrypted with
    CCoCFSFileHandler* handle = nullptr;
    bool write = false;  // the handle was opened for writing
    bool keyed = false;  // the handle was given the key
    INT level = 0;       // the handle's compression level
    DWORD position = 0;

    void Forget() { *this = FileModel(); }
    void DropHandle() {
        handle = nullptr;
        write = keyed = false;
        level = 0;
        position = 0;
    }
    // An encrypted file is read and changed only through a handle given its key.
    bool Locked() const { return encrypted && !keyed; }
};

class Runner {
public:
    Runner(const uint8_t* data, size_t size) : in_(data, size) {}

    void Run() {
        const uint8_t setup = in_.Byte();
        compact_ = (setup & 0xC0) == 0xC0;
        const DWORD blockSize = compact_ ? kCompactBlockSizes[setup & 3] : kBlockSizes[setup & 3];
        host_ = support::NewMemFile();
        HRESULT hr = E_FAIL;
        engine_ = support::CreateArchive(host_.Get(), 0, blockSize, compact_, &hr);
        if (engine_ == nullptr) Fail("Create gave 0x%08X", static_cast<unsigned>(hr));
        Expect(engine_->CreateDirectory(u"d"), S_OK, "CreateDirectory");
        for (step_ = 0; step_ < kMaxSteps && !in_.Empty(); ++step_) Step();
        // Whatever the sequence, it ends with every handle closed and one more reopen.
        what_ = "final reopen";
        Reopen(true);
    }

private:
    // --- Reporting ---

    [[noreturn]] __attribute__((format(printf, 2, 3))) void Fail(const char* format, ...) {
        std::fprintf(stderr, "cfs_ops_fuzz: step %d (%s)%s%s%s: ", step_, what_, path_ != nullptr ? " on " : "",
                     path_ != nullptr ? path_ : "", compact_ ? ", compact archive" : "");
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
        std::abort();
    }

    void Expect(HRESULT got, HRESULT want, const char* call) {
        if (got != want) {
            Fail("%s gave 0x%08X, the model expects 0x%08X", call, static_cast<unsigned>(got),
                 static_cast<unsigned>(want));
        }
    }

    // --- Decoding ---

    // A value up to `bound`: near a chunk boundary, or anywhere.
    DWORD Offset(DWORD bound) {
        const uint8_t s = in_.Byte();
        if ((s & 0x80) != 0) {
            const int64_t v = static_cast<int64_t>(s & 0x1F) * kChunkSize + static_cast<int8_t>(in_.Byte());
            return static_cast<DWORD>(std::clamp<int64_t>(v, 0, bound));
        }
        const uint32_t v = (static_cast<uint32_t>(s & 0x7F) << 16) | in_.U16();
        return v % (bound + 1);
    }

    // A length up to `room`.
    DWORD Length(DWORD room) {
        const uint8_t s = in_.Byte();
        DWORD n = 0;
        switch (s >> 6) {
            case 0: n = s & 0x3F; break;
            case 1: n = static_cast<DWORD>(static_cast<int64_t>(kChunkSize) + static_cast<int8_t>(in_.Byte())); break;
            case 2: n = in_.U16(); break;
            default: n = in_.U16() * 2 + (s & 1); break;
        }
        return std::min(n, room);
    }

    // A signed distance: a run of whole chunks and a little, or a short step either way.
    int64_t Delta() {
        const uint8_t s = in_.Byte();
        if ((s & 0x80) != 0) return static_cast<int64_t>(s & 0x1F) * kChunkSize + static_cast<int8_t>(in_.Byte());
        return static_cast<int16_t>(in_.U16());
    }

    // `length` bytes of one of four kinds: zeros, one value, noise, or runs mixed with noise.
    Bytes Data(DWORD length) {
        const uint8_t kind = in_.Byte() & 3;
        const uint8_t seed = in_.Byte();
        Bytes bytes(length, kind == 1 ? seed : 0);
        uint32_t x = (seed + 1u) * 2654435761u + static_cast<uint32_t>(step_);
        if (kind >= 2) {
            for (DWORD i = 0; i < length; ++i) {
                x = x * 1103515245u + 12345;
                bytes[i] = kind == 3 && (i / 64) % 3 == 0 ? static_cast<BYTE>(i / 64) : static_cast<BYTE>(x >> 16);
            }
        }
        return bytes;
    }

    // --- Operations ---

    void Step() {
        const uint8_t op = in_.Byte();
        const int slot = (op >> 4) & 3;
        path_ = kPathTexts[slot];
        FileModel& f = files_[slot];
        switch (op & 0x0F) {
            case 0: what_ = "open"; Open(slot, in_.Byte()); break;
            case 1: what_ = "close"; Close(f); break;
            case 2: what_ = "set compression"; SetCompression(slot, kLevels[in_.Byte() % 5]); break;
            case 3: what_ = "set key"; SetKey(slot, in_.Byte() % kKeys); break;
            case 4: what_ = "set read key"; SetReadKey(slot, in_.Byte()); break;
            case 5: what_ = "write"; Write(slot); break;
            case 6: what_ = "read"; Read(slot, true); break;
            case 7: what_ = "set size"; SetSize(slot); break;
            case 8: what_ = "cut"; Cut(slot); break;
            case 9: what_ = "seek"; SeekBy(slot, in_.Byte()); break;
            case 10: what_ = "flush"; Flush(slot); break;
            case 11: what_ = "delete"; Delete(f); break;
            case 12: what_ = "move"; Move(slot, in_.Byte() % kFiles); break;
            case 13: what_ = "commit"; path_ = nullptr; Commit(); break;
            case 14: what_ = "reopen"; path_ = nullptr; Reopen((in_.Byte() & 1) != 0); break;
            default: what_ = "read on"; Read(slot, false); break;
        }
        if (f.handle != nullptr) CheckHandle(f);
    }

    // What OpenFile must answer; *created / *emptied tell how the file changes on success.
    HRESULT PredictOpen(const FileModel& f, bool write, DWORD disposition, bool* created, bool* emptied) const {
        *created = *emptied = false;
        const bool open = f.handle != nullptr;
        switch (disposition) {
            case velmora::cfs::kCreateNew:
                if (f.exists) return E_ACCESSDENIED;
                *created = true;
                return S_OK;
            case velmora::cfs::kCreateAlways:
                if (open) return E_ACCESSDENIED;
                if (!f.exists) {
                    *created = true;
                    return S_OK;
                }
                if (!write) return E_ACCESSDENIED;
                *emptied = true;
                return S_OK;
            case velmora::cfs::kOpenExisting:
                if (!f.exists) return E_FAIL;
                break;
            default:  // kOpenAlways
                if (!f.exists) {
                    *created = true;
                    return S_OK;
                }
                break;
        }
        return open && (f.write || write) ? E_ACCESSDENIED : S_OK;
    }

    void Open(int slot, uint8_t p) {
        FileModel& f = files_[slot];
        const bool write = (p & 4) != 0;
        const DWORD disposition = 1 + (p & 3);
        bool created = false, emptied = false;
        const HRESULT want = PredictOpen(f, write, disposition, &created, &emptied);
        CCoCFSFileHandler* handle = nullptr;
        Expect(engine_->OpenFile(&handle, kPaths[slot], write ? kGenericWrite : kGenericRead, disposition), want,
               "OpenFile");
        if (FAILED(want)) {
            if (handle != nullptr) Fail("a failed OpenFile handed out a handle");
            return;
        }
        if (f.handle != nullptr) {
            // A second reader beside the fuzzer's own one sees the same data.
            CheckFreshReader(*engine_, handle, f);
            Expect(engine_->CloseFile(handle), S_OK, "CloseFile");
            return;
        }
        if (created || emptied) {
            f.Forget();
            f.exists = true;
        }
        f.handle = handle;
        f.write = write;
    }

    void Close(FileModel& f) {
        if (f.handle == nullptr) return;
        Expect(engine_->CloseFile(f.handle), S_OK, "CloseFile");
        f.DropHandle();
    }

    // Operations on a handle use the fuzzer's handle on the file, opening one for writing (the
    // file made if need be) when there is none.
    FileModel& Handle(int slot) {
        FileModel& f = files_[slot];
        if (f.handle == nullptr) {
            bool created = false, emptied = false;
            const HRESULT want = PredictOpen(f, true, velmora::cfs::kOpenAlways, &created, &emptied);
            Expect(engine_->OpenFile(&f.handle, kPaths[slot], kGenericWrite, velmora::cfs::kOpenAlways), want,
                   "OpenFile for writing");
            if (created) f.exists = true;
            f.write = true;
        }
        return f;
    }

    void SetCompression(int slot, INT level) {
        FileModel& f = Handle(slot);
        HRESULT want = S_OK;
        if (!f.write) {
            want = E_ACCESSDENIED;
        } else if (compact_ || !f.data.empty()) {
            want = E_FAIL;
        } else if (level == 5) {
            want = E_INVALIDARG;
        }
        Expect(engine_->SetCompression(f.handle, level), want, "SetCompression");
        if (SUCCEEDED(want)) {
            f.compressed = level != 0;
            f.level = level;
        }
    }

    void SetKey(int slot, int key) {
        FileModel& f = Handle(slot);
        HRESULT want = S_OK;
        if (!f.write) {
            want = E_ACCESSDENIED;
        } else if (compact_ || key == 3 || !f.data.empty() || f.encrypted) {
            want = E_FAIL;
        }
        Expect(engine_->SetKey(f.handle, KeyBytes(key), kKeyLengths[key]), want, "SetKey");
        if (SUCCEEDED(want)) {
            f.encrypted = f.keyed = true;
            f.key = key;
        }
    }

    // The file's own key (a wrong one cannot be told from garbage for an uncompressed file), a
    // key of a plain file, or one that is too long.
    void SetReadKey(int slot, uint8_t p) {
        FileModel& f = Handle(slot);
        const int key = p % 8 == 7 ? 3 : f.encrypted ? f.key : p % 3;
        const HRESULT want = key == 3 || !f.encrypted || f.keyed ? E_FAIL : S_OK;
        Expect(engine_->SetReadKey(f.handle, KeyBytes(key), kKeyLengths[key]), want, "SetReadKey");
        if (SUCCEEDED(want)) f.keyed = true;
    }

    // What growing the file to `target` must answer.
    HRESULT PredictGrowth(const FileModel& f) const {
        if (compact_) return E_FAIL;
        if (!f.write || f.Locked()) return E_ACCESSDENIED;
        return S_OK;
    }

    // Seek from the start; a target past the end grows the file with zeros. True on success.
    bool SeekTo(FileModel& f, int64_t target, DWORD origin, LONG offset) {
        HRESULT want = S_OK;
        if (target < 0 || target > 0xFFFFFFFFll) {
            want = E_FAIL;
        } else if (target > static_cast<int64_t>(f.data.size())) {
            want = PredictGrowth(f);
        }
        const LONGLONG got = engine_->Seek(f.handle, offset, origin);
        const LONGLONG expected = SUCCEEDED(want) ? target : static_cast<LONGLONG>(want);
        if (got != expected) {
            Fail("Seek(%d, %u) gave %lld, the model expects %lld", static_cast<int>(offset), static_cast<unsigned>(origin),
                 static_cast<long long>(got), static_cast<long long>(expected));
        }
        if (FAILED(want)) return false;
        if (target > static_cast<int64_t>(f.data.size())) f.data.resize(static_cast<size_t>(target), 0);
        f.position = static_cast<DWORD>(target);
        return true;
    }

    void Write(int slot) {
        FileModel& f = Handle(slot);
        const DWORD size = static_cast<DWORD>(f.data.size());
        const DWORD at = Offset(std::min(size + kMaxGrowth, kMaxFileSize));
        const DWORD length = Length(std::min(kMaxFileSize - at, kMaxWrite));
        const Bytes data = Data(length);
        if (!SeekTo(f, at, 0, static_cast<LONG>(at))) return;
        HRESULT want = S_OK;
        if (!f.write || (!compact_ && length != 0 && f.Locked())) want = E_ACCESSDENIED;
        DWORD done = 0xDEAD;
        Expect(engine_->Write(f.handle, data.data(), length, &done), want, "Write");
        if (FAILED(want)) {
            if (done != 0) Fail("a refused Write reports %u bytes written", static_cast<unsigned>(done));
            return;
        }
        if (done != length) Fail("Write of %u bytes reports %u", static_cast<unsigned>(length), static_cast<unsigned>(done));
        if (compact_) {
            // Each write of a compact archive's file replaces its whole content.
            f.data = data;
            f.position = length;
            return;
        }
        if (f.data.size() < at + length) f.data.resize(at + length, 0);
        std::copy(data.begin(), data.end(), f.data.begin() + at);
        f.position = at + length;
    }

    // Reads at a chosen offset inside the file, or at the handle's position, and compares.
    void Read(int slot, bool seek) {
        FileModel& f = Handle(slot);
        if (seek) {
            const DWORD at = Offset(static_cast<DWORD>(f.data.size()));
            SeekTo(f, at, 0, static_cast<LONG>(at));
        }
        const DWORD length = Length(kMaxFileSize);
        Bytes buffer(length);
        DWORD done = 0xDEAD;
        const HRESULT want = !compact_ && f.Locked() ? E_ACCESSDENIED : S_OK;
        Expect(engine_->Read(f.handle, buffer.data(), length, &done), want, "Read");
        if (FAILED(want)) {
            if (done != 0) Fail("a refused Read reports %u bytes", static_cast<unsigned>(done));
            return;
        }
        const DWORD from = std::min<DWORD>(f.position, static_cast<DWORD>(f.data.size()));
        const DWORD expected = std::min<DWORD>(length, static_cast<DWORD>(f.data.size()) - from);
        if (done != expected) {
            Fail("Read of %u bytes at %u gave %u, the model has %u", static_cast<unsigned>(length),
                 static_cast<unsigned>(f.position), static_cast<unsigned>(done), static_cast<unsigned>(expected));
        }
        CompareRange(f.data, from, buffer.data(), done, "Read");
        f.position = from + done;
    }

    // What SetEndOfFile at the handle's position must answer (the model cut on success).
    HRESULT CutAtPosition(FileModel& f) {
        HRESULT want = S_OK;
        if (compact_) {
            want = E_FAIL;
        } else if (!f.write) {
            want = E_ACCESSDENIED;
        } else if (f.position < f.data.size() && f.position % kChunkSize != 0 && f.Locked()) {
            want = E_ACCESSDENIED;  // a cut inside a chunk rewrites it
        }
        if (SUCCEEDED(want) && f.position < f.data.size()) f.data.resize(f.position);
        return want;
    }

    void SetSize(int slot) {
        FileModel& f = Handle(slot);
        const DWORD size = static_cast<DWORD>(f.data.size());
        const DWORD target = Offset(std::min(size + kMaxGrowth, kMaxFileSize));
        HRESULT want = S_OK;
        if (compact_) {
            want = E_FAIL;
        } else if (target > size) {
            want = PredictGrowth(f);
            if (SUCCEEDED(want)) f.data.resize(target, 0);
        }
        if (SUCCEEDED(want)) {
            // Sizing is a seek to the size and a cut there: the position moves even when the cut
            // is then refused.
            f.position = target;
            want = CutAtPosition(f);
        }
        Expect(engine_->SetSize(f.handle, target), want, "SetSize");
    }

    void Cut(int slot) {
        FileModel& f = Handle(slot);
        const DWORD at = Offset(static_cast<DWORD>(f.data.size()));
        if (!SeekTo(f, at, 0, static_cast<LONG>(at))) return;
        const HRESULT want = CutAtPosition(f);
        Expect(engine_->SetEndOfFile(f.handle), want, "SetEndOfFile");
    }

    // A seek from the position or from the end, possibly past the end (growth) or below 0.
    void SeekBy(int slot, uint8_t p) {
        FileModel& f = Handle(slot);
        const DWORD origin = (p & 1) != 0 ? 1 : 2;
        const int64_t base = origin == 1 ? f.position : static_cast<int64_t>(f.data.size());
        const int64_t delta = std::min<int64_t>(Delta(), kMaxFileSize - base);
        SeekTo(f, base + delta, origin, static_cast<LONG>(delta));
    }

    void Flush(int slot) {
        FileModel& f = Handle(slot);
        // A compact archive's writes reach the host at once; a flush of its writer is refused.
        Expect(engine_->Flush(f.handle), compact_ && f.write ? E_ACCESSDENIED : S_OK, "Flush");
    }

    void Delete(FileModel& f) {
        const HRESULT want = f.handle != nullptr ? E_ACCESSDENIED : !f.exists ? E_FAIL : S_OK;
        Expect(engine_->DeleteFile(kPaths[&f - files_]), want, "DeleteFile");
        if (SUCCEEDED(want)) f.Forget();
    }

    void Move(int from, int to) {
        FileModel& source = files_[from];
        FileModel& target = files_[to];
        HRESULT want = S_OK;
        if (from == to) {
            want = S_OK;
        } else if (!source.exists || target.exists) {
            want = E_FAIL;
        } else if (source.handle != nullptr) {
            want = E_ACCESSDENIED;
        }
        Expect(engine_->MoveFile(kPaths[from], kPaths[to]), want, "MoveFile");
        if (SUCCEEDED(want) && from != to) {
            target = std::move(source);
            source.Forget();
        }
    }

    void Commit() {
        Expect(engine_->Commit(), S_OK, "Commit");
        what_ = "commit, live";
        Verify(*engine_, true);
        // What reached the host is complete by itself: a copy opens and holds the same files.
        what_ = "commit, copy of the host";
        ComPtr<ICoFile> copy = support::MemFileWith(support::FileBytes(host_.Get()));
        HRESULT hr = E_FAIL;
        std::unique_ptr<CCoCFSLite> reader = support::OpenArchive(copy.Get(), true, &hr);
        if (reader == nullptr) Fail("the copy does not open: 0x%08X", static_cast<unsigned>(hr));
        Verify(*reader, false);
    }

    // Ends the engine (closing the handles first, or leaving them to the engine's end, which
    // flushes and commits) and opens the archive again.
    void Reopen(bool closeFirst) {
        for (FileModel& f : files_) {
            if (closeFirst) Close(f);
            f.DropHandle();
        }
        engine_.reset();
        HRESULT hr = E_FAIL;
        engine_ = support::OpenArchive(host_.Get(), false, &hr);
        if (engine_ == nullptr) Fail("the archive does not open again: 0x%08X", static_cast<unsigned>(hr));
        if ((engine_->IsCompact() != 0) != compact_) Fail("the archive's kind changed");
        Verify(*engine_, false);
    }

    // --- Checks ---

    void CompareRange(const Bytes& model, DWORD from, const BYTE* got, DWORD length, const char* how) {
        if (length == 0 || std::memcmp(got, model.data() + from, length) == 0) return;
        for (DWORD i = 0; i < length; ++i) {
            if (got[i] != model[from + i]) {
                Fail("%s: byte %u is 0x%02X, the model has 0x%02X (size %zu)", how, static_cast<unsigned>(from + i),
                     got[i], model[from + i], model.size());
            }
        }
    }

    // The handle's view after each operation: size, position, level and encryption.
    void CheckHandle(const FileModel& f) {
        const DWORD size = engine_->GetSize(f.handle);
        if (size != f.data.size()) Fail("GetSize gave %u, the model has %zu", static_cast<unsigned>(size), f.data.size());
        const DWORD position = engine_->GetPosition(f.handle);
        if (position != f.position) {
            Fail("GetPosition gave %u, the model has %u", static_cast<unsigned>(position), static_cast<unsigned>(f.position));
        }
        if (engine_->GetCompression(f.handle) != f.level) Fail("GetCompression differs from the level set");
        if ((engine_->IsEncrypted(f.handle) != 0) != f.encrypted) Fail("IsEncrypted differs from the model");
    }

    // Reads the whole file through `handle` from its start and compares.
    void CompareThrough(CCoCFSLite& engine, CCoCFSFileHandler* handle, const FileModel& f, const char* how) {
        if (engine.Seek(handle, 0, 0) != 0) Fail("%s: Seek to 0 failed", how);
        Bytes buffer(f.data.size() + 16);
        DWORD done = 0;
        Expect(engine.Read(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &done), S_OK, how);
        if (done != f.data.size()) Fail("%s: %u bytes, the model has %zu", how, static_cast<unsigned>(done), f.data.size());
        CompareRange(f.data, 0, buffer.data(), done, how);
    }

    // A reader just opened on the file: locked without the key, then the file's whole content.
    void CheckFreshReader(CCoCFSLite& engine, CCoCFSFileHandler* handle, const FileModel& f) {
        if (engine.GetSize(handle) != f.data.size()) Fail("a new reader sees a size other than the model's");
        if ((engine.IsEncrypted(handle) != 0) != f.encrypted) Fail("a new reader sees other encryption");
        if (f.encrypted) {
            BYTE byte = 0;
            DWORD done = 0;
            Expect(engine.Read(handle, &byte, 1, &done), E_ACCESSDENIED, "Read without the key");
            Expect(engine.SetReadKey(handle, KeyBytes(f.key), kKeyLengths[f.key]), S_OK, "SetReadKey");
        }
        CompareThrough(engine, handle, f, "read by a new reader");
    }

    // Every file against the model: existence, listing, flags, size and content. With
    // `ownHandles`, a file the fuzzer holds open for writing is read through that handle (its
    // position kept), since no second handle may open it.
    void Verify(CCoCFSLite& engine, bool ownHandles) {
        std::vector<std::u16string> root = {u"d"}, inside;
        for (int slot = 0; slot < kFiles; ++slot) {
            const FileModel& f = files_[slot];
            path_ = kPathTexts[slot];
            if ((engine.Exists(kPaths[slot]) != 0) != f.exists) Fail("Exists differs from the model");
            CoFindData record{};
            velmora::cfs::CCoCFSSearchHandle* search = nullptr;
            const HRESULT found = engine.FindFirst(&search, &record, kPaths[slot]);
            if (SUCCEEDED(found)) engine.FindClose(search);
            if (SUCCEEDED(found) != f.exists) Fail("FindFirst differs from the model");
            if (!f.exists) continue;
            (slot < 2 ? root : inside).push_back(std::u16string(kPaths[slot] + (slot < 2 ? 0 : 2)));
            const BYTE flags = (f.compressed ? velmora::cfs::kEntryCompressed : 0) |
                               (f.encrypted ? velmora::cfs::kEntryEncrypted : 0);
            if (record.size != f.data.size()) Fail("the entry's size is %u, the model has %zu", record.size, f.data.size());
            if ((record.flags & 3) != flags) Fail("the entry's flags are %u, the model has %u", record.flags & 3u, static_cast<unsigned>(flags));
            if (ownHandles && f.handle != nullptr && f.write) {
                if (!f.Locked()) {
                    CompareThrough(engine, f.handle, f, "read through the writer");
                    if (engine.Seek(f.handle, static_cast<LONG>(f.position), 0) != f.position) Fail("Seek back failed");
                }
                continue;
            }
            CCoCFSFileHandler* reader = nullptr;
            Expect(engine.OpenFile(&reader, kPaths[slot], kGenericRead, velmora::cfs::kOpenExisting), S_OK,
                   "OpenFile for reading");
            CheckFreshReader(engine, reader, f);
            Expect(engine.CloseFile(reader), S_OK, "CloseFile");
        }
        path_ = nullptr;
        CheckListing(engine, u"*", root);
        CheckListing(engine, u"d\\*", inside);
    }

    void CheckListing(CCoCFSLite& engine, const WCHAR* pattern, std::vector<std::u16string> expected) {
        std::vector<std::u16string> names = support::List(engine, pattern);
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        if (names != expected) {
            Fail("the listing has %zu entries, the model %zu (or other names)", names.size(), expected.size());
        }
    }

    Input in_;
    bool compact_ = false;
    ComPtr<ICoFile> host_;
    std::unique_ptr<CCoCFSLite> engine_;
    FileModel files_[kFiles];
    int step_ = 0;
    const char* what_ = "create";
    const char* path_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Runner(data, size).Run();
    return 0;
}
