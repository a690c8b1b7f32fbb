// The archive engine's file data against the libraries doing the same work on the same 4 MB:
// - an encrypted file written and read through the engine (our hardware and portable AES paths)
//   against libcrypto's EVP AES-256-CBC over the same bytes in 65520-byte chunks, each restarted
//   from the vector as the engine does (reference "libcrypto"); the engine also copies each chunk
//   to and from its host file and checksums what it writes, so the writes have a second
//   reference, "libcrypto + crc32", with the checksum the format requires;
// - a compressed file (text-like data, level 9) read through the engine against zlib's uncompress
//   of the same chunks, packed by the same compress2 call (reference "zlib");
// - a plain file read from an archive in a host file against read(2) of the same bytes from a
//   host file in the same 65520-byte pieces (reference "read"). Both files are in the page cache.
// Archives of the encryption and compression cases live in memory files. Every case checks once,
// outside the timing, that it reads back the bytes it started from.
#include <benchmark/benchmark.h>

#include "bench/bench_data.h"
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/base/aes.h"
#include "framework/storage/cfs_test_support.h"
#include "framework/storage/std_file.h"
#include "platform/win32/wstr.h"

namespace {

using bench_data::RandomBytes;
using bench_data::TextBytes;

using plat::com::ComPtr;
using velmora::Aes256;
using velmora::cfs::CCoCFSFileHandler;
using velmora::cfs::CCoCFSLite;
namespace cfs = velmora::cfs;

constexpr size_t kFileSize = 4u << 20;
constexpr size_t kChunk = 65520;  // the engine's chunk of file data
constexpr INT kLevel = 9;
constexpr const WCHAR* kName = u"\\data.bin";

const std::vector<BYTE>& Key() {
    static const std::vector<BYTE> key = RandomBytes(32, 1);
    return key;
}

// The bytes of the archive's vector for Key(): the MD5 of the key.
std::vector<BYTE> KeyIv() {
    std::vector<BYTE> iv(16);
    velmora::ArchiveIv(Key().data(), Key().size(), iv.data());
    return iv;
}

// What a file's settings are when it is made.
struct FileMode {
    INT level = 0;          // 0: not compressed
    bool encrypted = false;
    Aes256::Path path = Aes256::Path::kAuto;
};

// Gives the file's key to a handle: SetKey on a new file, SetReadKey on an existing one; then
// forces the AES path. False when the engine refuses or another path would run.
bool GiveKey(CCoCFSLite& engine, CCoCFSFileHandler* handle, bool newFile, Aes256::Path path) {
    const HRESULT hr = newFile ? engine.SetKey(handle, Key().data(), static_cast<DWORD>(Key().size()))
                               : engine.SetReadKey(handle, Key().data(), static_cast<DWORD>(Key().size()));
    if (FAILED(hr)) return false;
    handle->cipher.ForcePath(path);
    return path == Aes256::Path::kAuto || handle->cipher.ActivePath() == path;
}

// Makes kName in `engine` with `mode` and writes `data` to it; S_OK once it is closed.
HRESULT WriteFile(CCoCFSLite& engine, const std::vector<BYTE>& data, const FileMode& mode) {
    CCoCFSFileHandler* handle = nullptr;
    HRESULT hr = engine.OpenFile(&handle, kName, cfs::kGenericWrite, cfs::kCreateNew);
    if (FAILED(hr)) return hr;
    if (mode.level != 0) hr = engine.SetCompression(handle, mode.level);
    if (SUCCEEDED(hr) && mode.encrypted && !GiveKey(engine, handle, true, mode.path)) hr = E_FAIL;
    DWORD done = 0;
    if (SUCCEEDED(hr)) hr = engine.Write(handle, data.data(), static_cast<DWORD>(data.size()), &done);
    const HRESULT closed = engine.CloseFile(handle);
    if (SUCCEEDED(hr) && done != data.size()) hr = E_FAIL;
    return FAILED(hr) ? hr : closed;
}

// Reads all of kName into `out` (sized already); S_OK when the whole size came and it is closed.
HRESULT ReadFile(CCoCFSLite& engine, std::vector<BYTE>& out, const FileMode& mode) {
    CCoCFSFileHandler* handle = nullptr;
    HRESULT hr = engine.OpenFile(&handle, kName, cfs::kGenericRead, cfs::kOpenExisting);
    if (FAILED(hr)) return hr;
    if (mode.encrypted && !GiveKey(engine, handle, false, mode.path)) hr = E_FAIL;
    DWORD done = 0;
    if (SUCCEEDED(hr)) hr = engine.Read(handle, out.data(), static_cast<DWORD>(out.size()), &done);
    const HRESULT closed = engine.CloseFile(handle);
    if (SUCCEEDED(hr) && done != out.size()) hr = E_FAIL;
    return FAILED(hr) ? hr : closed;
}

// A new archive on a new, growing memory file (null engine when it cannot be made).
struct MemArchive {
    ComPtr<ICoFile> host = cfs::testing::NewMemFile();
    std::unique_ptr<CCoCFSLite> engine = cfs::testing::CreateArchive(host.Get());
};

// Stops the run with an error unless `path` can run here (the hardware path needs AES-NI).
bool PathRuns(benchmark::State& state, Aes256::Path path) {
    if (path == Aes256::Path::kHardware && !Aes256::HardwareAvailable()) {
        state.SkipWithError("the processor has no AES instructions");
        return false;
    }
    return true;
}

void Check(benchmark::State& state, HRESULT hr, const char* what) {
    if (FAILED(hr)) state.SkipWithError(what);
}

// Times whole reads (open, key, read, close) of kName in `engine`, once the file was checked to
// hold `data`. Nothing runs when the state has an error already.
void TimeReads(benchmark::State& state, CCoCFSLite& engine, const std::vector<BYTE>& data, const FileMode& mode) {
    std::vector<BYTE> out(data.size());
    if (!state.error_occurred() && (FAILED(ReadFile(engine, out, mode)) || out != data)) {
        state.SkipWithError("the file does not read back as written");
    }
    if (state.error_occurred()) return;
    for (auto _ : state) {
        const HRESULT hr = ReadFile(engine, out, mode);
        benchmark::DoNotOptimize(out.data());
        if (FAILED(hr)) {
            state.SkipWithError("the read failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Writes `data` with `mode` to an archive on a memory file and times reads of it.
void TimeMemArchiveReads(benchmark::State& state, const std::vector<BYTE>& data, const FileMode& mode) {
    MemArchive archive;
    if (!archive.engine) return state.SkipWithError("no archive");
    Check(state, WriteFile(*archive.engine, data, mode), "the write failed");
    TimeReads(state, *archive.engine, data, mode);
}

// --- Encrypted write and read -------------------------------------------------------------------

void EncryptedWrite(benchmark::State& state, Aes256::Path path) {
    if (!PathRuns(state, path)) return;
    const auto data = RandomBytes(kFileSize, 3);
    const FileMode mode{0, true, path};
    MemArchive archive;
    if (!archive.engine) return state.SkipWithError("no archive");
    for (auto _ : state) {
        // Each run writes a new file into the space the one before gave back; the last file
        // written stays for the check below.
        state.PauseTiming();
        const HRESULT deleted = archive.engine->Exists(kName) ? archive.engine->DeleteFile(kName) : S_OK;
        state.ResumeTiming();
        const HRESULT hr = FAILED(deleted) ? deleted : WriteFile(*archive.engine, data, mode);
        if (FAILED(hr)) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    std::vector<BYTE> back(data.size());
    if (state.error_occurred()) return;
    if (FAILED(ReadFile(*archive.engine, back, mode)) || back != data) {
        return state.SkipWithError("the file does not read back as written");
    }
    // The writes reused the space: the host did not grow (and reallocate) on every run.
    ULONGLONG hostSize = 0;
    if (FAILED(archive.host->GetSize(&hostSize)) || hostSize > 2 * kFileSize) {
        return state.SkipWithError("the host file grew with every write");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void EncryptedRead(benchmark::State& state, Aes256::Path path) {
    if (!PathRuns(state, path)) return;
    TimeMemArchiveReads(state, RandomBytes(kFileSize, 3), FileMode{0, true, path});
}

// libcrypto over the same bytes, one chunk at a time from the same vector, keyed once. With
// kChecksum each encrypted chunk also gets zlib's CRC-32, as every stored chunk must: the least
// work the archive format asks of a writer.
template <bool kEncrypt, bool kChecksum = false>
void Libcrypto(benchmark::State& state) {
    const auto in = RandomBytes(kFileSize, 3);
    const auto iv = KeyIv();
    std::vector<BYTE> out(in.size() + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, Key().data(), iv.data(), kEncrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    for (auto _ : state) {
        for (size_t at = 0; at < in.size(); at += kChunk) {
            const int n = static_cast<int>(std::min(kChunk, in.size() - at));
            int written = 0;
            EVP_CipherInit_ex(context.get(), nullptr, nullptr, nullptr, iv.data(), -1);
            EVP_CipherUpdate(context.get(), out.data() + at, &written, in.data() + at, n);
            benchmark::DoNotOptimize(written);
            if (kChecksum) benchmark::DoNotOptimize(crc32(0, out.data() + at, static_cast<uInt>(n)));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void EncryptedWriteHardware(benchmark::State& state) { EncryptedWrite(state, Aes256::Path::kHardware); }
void EncryptedWritePortable(benchmark::State& state) { EncryptedWrite(state, Aes256::Path::kPortable); }
void EncryptedWriteLibcrypto(benchmark::State& state) { Libcrypto<true>(state); }
void EncryptedWriteLibcryptoCrc32(benchmark::State& state) { Libcrypto<true, true>(state); }
void EncryptedReadHardware(benchmark::State& state) { EncryptedRead(state, Aes256::Path::kHardware); }
void EncryptedReadPortable(benchmark::State& state) { EncryptedRead(state, Aes256::Path::kPortable); }
void EncryptedReadLibcrypto(benchmark::State& state) { Libcrypto<false>(state); }

BENCHMARK(EncryptedWriteHardware)->Unit(benchmark::kMillisecond);
BENCHMARK(EncryptedWritePortable)->Unit(benchmark::kMillisecond);
BENCHMARK(EncryptedWriteLibcrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(EncryptedWriteLibcryptoCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(EncryptedReadHardware)->Unit(benchmark::kMillisecond);
BENCHMARK(EncryptedReadPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(EncryptedReadLibcrypto)->Unit(benchmark::kMillisecond);

// --- Compressed read ----------------------------------------------------------------------------

void CompressedReadArchive(benchmark::State& state) {
    TimeMemArchiveReads(state, TextBytes(kFileSize), FileMode{kLevel, false});
}

void CompressedReadZlib(benchmark::State& state) {
    const auto data = TextBytes(kFileSize);
    // The chunks as the engine stores them: each 65520-byte piece packed on its own.
    std::vector<std::vector<BYTE>> packed;
    for (size_t at = 0; at < data.size(); at += kChunk) {
        const uLong n = static_cast<uLong>(std::min(kChunk, data.size() - at));
        std::vector<BYTE> chunk(compressBound(n));
        uLongf length = chunk.size();
        if (compress2(chunk.data(), &length, data.data() + at, n, kLevel) != Z_OK) {
            return state.SkipWithError("compress2 failed");
        }
        chunk.resize(length);
        packed.push_back(std::move(chunk));
    }
    std::vector<BYTE> out(data.size());
    for (auto _ : state) {
        size_t at = 0;
        for (const auto& chunk : packed) {
            uLongf length = static_cast<uLongf>(std::min(kChunk, out.size() - at));
            if (uncompress(out.data() + at, &length, chunk.data(), chunk.size()) != Z_OK) {
                state.SkipWithError("uncompress failed");
                break;
            }
            at += length;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (!state.error_occurred() && out != data) state.SkipWithError("the chunks do not inflate to the data");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(CompressedReadArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(CompressedReadZlib)->Unit(benchmark::kMillisecond);

// --- Plain read from a host file ----------------------------------------------------------------

// A directory of its own under $TMPDIR (or /tmp), removed with the files named in it.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/archive_bench.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        for (const std::string& name : names_) unlink(name.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    // The host path of `name` in the directory, removed with it.
    std::string File(const std::string& name) {
        names_.push_back(path_ + "/" + name);
        return names_.back();
    }

private:
    std::string path_;
    std::vector<std::string> names_;
};

void PlainHostReadArchive(benchmark::State& state) {
    const auto data = RandomBytes(kFileSize, 5);
    const FileMode mode;
    TempDir dir;
    if (!dir.ok()) return state.SkipWithError("no temporary directory");
    ComPtr<ICoFile> host;
    const std::u16string path = plat::FromUtf8(dir.File("bench.cfs"));
    Check(state, velmora::OpenStdFile(host.ReleaseAndGetAddressOf(), path.c_str(), cfs::kGenericRead | cfs::kGenericWrite,
                                      cfs::kCreateAlways),
          "the host file cannot be made");
    if (state.error_occurred()) return;
    {
        auto engine = cfs::testing::CreateArchive(host.Get());
        if (!engine) return state.SkipWithError("no archive");
        Check(state, WriteFile(*engine, data, mode), "the write failed");
        if (!state.error_occurred()) Check(state, engine->Commit(), "the commit failed");
        if (state.error_occurred()) return;
    }
    // The archive as a reader finds it: opened again, read-only.
    auto engine = cfs::testing::OpenArchive(host.Get(), true);
    if (!engine) return state.SkipWithError("the archive does not open");
    TimeReads(state, *engine, data, mode);
}

// Reads the whole file at `fd` from its start into `out` in 65520-byte pieces; false on a short
// or failed read.
bool ReadPieces(int fd, std::vector<BYTE>& out) {
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    for (size_t at = 0; at < out.size();) {
        const ssize_t n = read(fd, out.data() + at, std::min(kChunk, out.size() - at));
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

void PlainHostReadRead(benchmark::State& state) {
    const auto data = RandomBytes(kFileSize, 5);
    TempDir dir;
    if (!dir.ok()) return state.SkipWithError("no temporary directory");
    const std::string path = dir.File("bench.bin");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return state.SkipWithError("the host file cannot be made");
    std::vector<BYTE> out(data.size());
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || !ReadPieces(fd, out) ||
        out != data) {
        state.SkipWithError("the host file does not read back as written");
    }
    for (auto _ : state) {
        const bool ok = ReadPieces(fd, out);
        benchmark::DoNotOptimize(out.data());
        if (!ok) {
            state.SkipWithError("the read failed");
            break;
        }
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(PlainHostReadArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainHostReadRead)->Unit(benchmark::kMillisecond);

}  // namespace
