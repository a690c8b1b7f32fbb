// Reading archive files through the framework as a client reaches it (VelmoraCreate, the
// utility's archive factory, host paths as "com:" paths), each beside the outside tools or
// libraries that do the same job on the same bytes in the same run:
// - compressed: a 100 MB text-like "main.vmo" written with SetCompression(9) and (-1), read as the
//   player does (OpenArchive read-only, OpenFile, GetLength, LoadData of the whole), against
//   `gzip -dc` of the same bytes gzipped and `unzip -p` of a deflated zip of them, both into
//   /dev/null; MB/s count plain bytes, "ratio" is plain bytes / stored bytes;
// - encrypted: the same file written with a 32-byte SetKey and read with SetReadKey and LoadData,
//   against `openssl enc -d -aes-256-cbc -nopad` of the raw CBC ciphertext of the same bytes (made
//   with libcrypto, same key, the archive's vector) into /dev/null, against libcrypto decrypting
//   the ciphertext held in memory, and against read(2) of the ciphertext file plus that decrypt,
//   into a new block and into a block touched before the runs (no page faults);
// - random access: 10000 reads of 4 KB at random offsets (Seek + Read) of a 256 MB file of an
//   uncompressed archive, on one handle and (the first 1000 of them) on a new OpenFile per read,
//   against pread(2) of the host file with the same bytes, on one descriptor and with open and
//   close per read; reads per second compare across the cases.
// Tools run as child processes inside the timed loop, so every case is timed on the wall clock
// (UseRealTime). The inputs are made once per process in a directory under $TMPDIR (or /tmp)
// removed at exit; they stay in the page cache, so these are warm-cache figures. Every archive is
// checked once after it is written (it reads back as the bytes it was made of) and every random
// read of ours once against pread, all outside the timing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/archive_bench_support.h"
#include "bench/bench_data.h"

namespace {

using archive_bench::FactoryPath;
using archive_bench::Framework;
using archive_bench::HostFileSize;
using archive_bench::KeyedPlayerRead;
using archive_bench::PlayerRead;
using archive_bench::ReadAll;
using archive_bench::RunTool;
using archive_bench::WriteHostFile;
using plat::com::ComPtr;

constexpr size_t kMB = 1u << 20;
constexpr size_t kGameBytes = 100 * kMB;
constexpr size_t kRandomFileBytes = 256 * kMB;
constexpr size_t kReadBytes = 4096;
constexpr int kRandomReads = 10000;
// A new handle starts without the file's chunk chain and follows it from the first chunk to the
// offset, about 4 ms a read at 256 MB: that case reads the first 1000 offsets only, so the whole
// run stays within two minutes. Its reads per second compare with the others'.
constexpr int kHandlePerReadReads = 1000;
constexpr const WCHAR* kGameName = u"main.vmo";

// The process's scratch directory, made on first use and removed at exit.
const std::string& Root() {
    static const archive_bench::ScratchDir dir("archive_read_bench");
    return dir.path();
}

// The game file's bytes: text-like, kept for the whole run (the encrypted cases need them again).
const std::vector<BYTE>& GameBytes() {
    static const std::vector<BYTE> bytes = bench_data::TextBytes(kGameBytes);
    return bytes;
}

// Writes `data` as the file `name` of a new archive at the host path `archive` (block 512), as an
// archive tool does: OpenFile CREATE_ALWAYS, SetCompression(level) unless it is 0, SetKey when
// `key` is not null, Write in 1 MB pieces, Flush, Commit. The first failure, else S_OK.
HRESULT WriteArchive(const std::string& archive, const WCHAR* name, const std::vector<BYTE>& data, INT level,
                     const std::vector<BYTE>* key) {
    ComPtr<ICoStorage> storage;
    HRESULT hr = Framework::Get().Factory()->CreateArchive(storage.ReleaseAndGetAddressOf(),
                                                           FactoryPath(archive).c_str(), 0, 512);
    if (FAILED(hr)) return hr;
    {
        ComPtr<ICoFile> file;
        hr = storage->OpenFile(file.ReleaseAndGetAddressOf(), name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
        if (SUCCEEDED(hr) && level != 0) hr = file->SetCompression(level);
        if (SUCCEEDED(hr) && key != nullptr) hr = file->SetKey(key->data(), static_cast<DWORD>(key->size()));
        for (size_t at = 0; SUCCEEDED(hr) && at < data.size(); at += kMB) {
            const DWORD n = static_cast<DWORD>(std::min(kMB, data.size() - at));
            DWORD written = 0;
            hr = file->Write(data.data() + at, n, &written);
            if (SUCCEEDED(hr) && written != n) hr = E_FAIL;
        }
        if (SUCCEEDED(hr)) hr = file->Flush();
    }
    const HRESULT committed = storage->Commit();
    return FAILED(hr) ? hr : committed;
}

// Empty when the archive at `archive`, read through the player path (with `key` when not null),
// holds exactly `data` as `name`; else what is wrong.
std::string CheckArchive(const std::string& archive, const WCHAR* name, const std::vector<BYTE>& data,
                         const std::vector<BYTE>* key) {
    bool same = false;
    const HRESULT hr = KeyedPlayerRead(archive, name, key != nullptr ? key->data() : nullptr,
                                       key != nullptr ? static_cast<DWORD>(key->size()) : 0,
                                       [&](const BYTE* bytes, DWORD length) {
                                           same = length == data.size() &&
                                                  (length == 0 || std::memcmp(bytes, data.data(), length) == 0);
                                       });
    if (FAILED(hr)) return "the archive file does not read back";
    return same ? std::string() : "the archive file reads back different bytes";
}

// Makes an archive of `data` (see WriteArchive) and checks it; empty on success, else what failed.
std::string MakeArchive(const std::string& archive, const std::vector<BYTE>& data, INT level,
                        const std::vector<BYTE>* key) {
    if (FAILED(WriteArchive(archive, kGameName, data, level, key))) return "the archive cannot be written";
    return CheckArchive(archive, kGameName, data, key);
}

double Ratio(int64_t plain, int64_t stored) {
    return stored > 0 ? static_cast<double>(plain) / static_cast<double>(stored) : 0.0;
}

// Times `once`(), one whole read that is true when it succeeded, after `error` (set by the
// inputs' setup) is found empty. Counts `bytes` per read and puts `ratio` in the counters.
template <typename Once>
void TimeReads(benchmark::State& state, const std::string& error, int64_t bytes, double ratio, const char* failure,
               Once&& once) {
    if (!error.empty()) return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        if (!once()) {
            state.SkipWithError(failure);
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    if (ratio > 0) state.counters["ratio"] = ratio;
}

// Times the player's read of the whole game file of `archive` (with `key` when not null).
void TimePlayerReads(benchmark::State& state, const std::string& error, const std::string& archive, double ratio,
                     const std::vector<BYTE>* key) {
    TimeReads(state, error, static_cast<int64_t>(kGameBytes), ratio, "the player path failed", [&] {
        const HRESULT hr = KeyedPlayerRead(archive, kGameName, key != nullptr ? key->data() : nullptr,
                                           key != nullptr ? static_cast<DWORD>(key->size()) : 0,
                                           [](const BYTE* data, DWORD length) {
                                               benchmark::DoNotOptimize(data);
                                               benchmark::DoNotOptimize(length);
                                           });
        return SUCCEEDED(hr);
    });
}

// The inputs of one group of cases, made by `make` on first use; what failed is kept in their
// `error` (empty on success). One set per type of inputs.
template <typename Inputs>
const Inputs& MadeOnce(std::string (*make)(Inputs&)) {
    static const Inputs made = [make] {
        Inputs inputs;
        inputs.error = make(inputs);
        return inputs;
    }();
    return made;
}

// --- Compressed read ----------------------------------------------------------------------------

// The game file as a host file, gzipped beside it (gzip's default level), in a deflated zip
// (zip's default level) and in archives written at levels 9 and -1.
struct Compressed {
    std::string error;  // empty when everything below was made
    std::string folder;
    std::string gzip;
    std::string zip;
    std::string level9;
    std::string levelDefault;
};

// Makes the inputs of the compressed cases; empty on success, else what failed.
std::string MakeCompressed(Compressed& c) {
    if (Root().empty()) return "no scratch directory";
    if (!Framework::Get().ok()) return "the framework does not start";
    c.folder = Root() + "/game";
    const std::string file = c.folder + "/main.vmo";
    c.gzip = file + ".gz";
    c.zip = Root() + "/game.zip";
    c.level9 = Root() + "/level9.vma";
    c.levelDefault = Root() + "/level-1.vma";
    if (mkdir(c.folder.c_str(), 0700) != 0 || !WriteHostFile(file, GameBytes())) {
        return "the game file cannot be written";
    }
    if (!RunTool({"gzip", "-k", "-f", "main.vmo"}, c.folder)) return "`gzip -k` failed";
    if (!RunTool({"zip", "-q", "-6", c.zip, "main.vmo"}, c.folder)) return "`zip -6` failed";
    const std::string error = MakeArchive(c.level9, GameBytes(), 9, nullptr);
    return error.empty() ? MakeArchive(c.levelDefault, GameBytes(), -1, nullptr) : error;
}

const Compressed& GetCompressed() { return MadeOnce(MakeCompressed); }

void CompressedArchive(benchmark::State& state, INT level) {
    const Compressed& c = GetCompressed();
    const std::string& archive = level == 9 ? c.level9 : c.levelDefault;
    TimePlayerReads(state, c.error, archive, Ratio(kGameBytes, HostFileSize(archive)), nullptr);
}

void CompressedGzip(benchmark::State& state) {
    const Compressed& c = GetCompressed();
    TimeReads(state, c.error, kGameBytes, Ratio(kGameBytes, HostFileSize(c.gzip)), "`gzip -dc` failed",
              [&] { return RunTool({"gzip", "-dc", c.gzip}, c.folder); });
}

void CompressedUnzip(benchmark::State& state) {
    const Compressed& c = GetCompressed();
    TimeReads(state, c.error, kGameBytes, Ratio(kGameBytes, HostFileSize(c.zip)), "`unzip -p` failed",
              [&] { return RunTool({"unzip", "-p", c.zip, "main.vmo"}, c.folder); });
}

// --- Encrypted read -----------------------------------------------------------------------------

// The game file in an archive written with a 32-byte key, and the same bytes (padded with zeros
// to a multiple of 16) as raw AES-256-CBC ciphertext under that key and the archive's vector
// (the MD5 of the key), in memory and in a host file.
struct Encrypted {
    std::string error;
    std::vector<BYTE> key = bench_data::RandomBytes(32, 1);
    std::vector<BYTE> iv = std::vector<BYTE>(16);
    std::vector<BYTE> ciphertext;
    std::string cipherFile;
    std::string archive;
};

std::string Hex(const std::vector<BYTE>& bytes) {
    std::string text;
    char digits[3];
    for (BYTE b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", b);
        text += digits;
    }
    return text;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CBC without padding over `length` bytes (a multiple of 16) of `in` into `out` (which may
// be `in`); `encrypt` chooses the direction. False when libcrypto fails.
bool Cbc(const Encrypted& e, bool encrypt, const BYTE* in, BYTE* out, size_t length) {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int written = 0;
    int last = 0;
    return context != nullptr &&
           EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, e.key.data(), e.iv.data(),
                             encrypt ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
           EVP_CipherUpdate(context.get(), out, &written, in, static_cast<int>(length)) == 1 &&
           EVP_CipherFinal_ex(context.get(), out + written, &last) == 1 &&
           static_cast<size_t>(written + last) == length;
}

std::vector<std::string> OpensslDecrypt(const Encrypted& e, const std::string& out) {
    return {"openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", Hex(e.key), "-iv", Hex(e.iv),
            "-in", e.cipherFile, "-out", out};
}

// Makes the inputs of the encrypted cases; empty on success, else what failed.
std::string MakeEncrypted(Encrypted& e) {
    if (Root().empty()) return "no scratch directory";
    if (!Framework::Get().ok()) return "the framework does not start";
    unsigned int digest = 0;
    if (EVP_Digest(e.key.data(), e.key.size(), e.iv.data(), &digest, EVP_md5(), nullptr) != 1) {
        return "MD5 failed";
    }
    const std::vector<BYTE>& plain = GameBytes();
    e.ciphertext.assign((plain.size() + 15) / 16 * 16, 0);
    std::copy(plain.begin(), plain.end(), e.ciphertext.begin());
    if (!Cbc(e, true, e.ciphertext.data(), e.ciphertext.data(), e.ciphertext.size())) {
        return "libcrypto does not encrypt";
    }
    e.cipherFile = Root() + "/game.cbc";
    if (!WriteHostFile(e.cipherFile, e.ciphertext)) return "the ciphertext cannot be written";
    // The reference's command line must give back the plain bytes (and their padding).
    const std::string decrypted = Root() + "/game.cbc.plain";
    std::vector<BYTE> expected = plain;
    expected.resize(e.ciphertext.size(), 0);
    const bool same = RunTool(OpensslDecrypt(e, decrypted), Root()) &&
                      archive_bench::ReadHostFile(decrypted) == expected;
    unlink(decrypted.c_str());
    if (!same) return "`openssl enc -d` does not give back the plain bytes";
    e.archive = Root() + "/keyed.vma";
    return MakeArchive(e.archive, plain, 0, &e.key);
}

const Encrypted& GetEncrypted() { return MadeOnce(MakeEncrypted); }

void EncryptedArchive(benchmark::State& state) {
    const Encrypted& e = GetEncrypted();
    TimePlayerReads(state, e.error, e.archive, 0, &e.key);
}

void EncryptedOpenssl(benchmark::State& state) {
    const Encrypted& e = GetEncrypted();
    TimeReads(state, e.error, kGameBytes, 0, "`openssl enc -d` failed",
              [&] { return RunTool(OpensslDecrypt(e, "/dev/null"), Root()); });
}

// libcrypto decrypting the ciphertext held in memory into a new block.
void EncryptedEvp(benchmark::State& state) {
    const Encrypted& e = GetEncrypted();
    TimeReads(state, e.error, kGameBytes, 0, "libcrypto does not decrypt", [&] {
        std::unique_ptr<BYTE[]> out(new BYTE[e.ciphertext.size()]);
        const bool ok = Cbc(e, false, e.ciphertext.data(), out.get(), e.ciphertext.size());
        benchmark::DoNotOptimize(out.get());
        return ok;
    });
}

// The player's work by hand: open the ciphertext file, read(2) it into a new block, decrypt it
// there with libcrypto.
void EncryptedReadEvp(benchmark::State& state) {
    const Encrypted& e = GetEncrypted();
    TimeReads(state, e.error, kGameBytes, 0, "the ciphertext file does not read and decrypt", [&] {
        const int fd = open(e.cipherFile.c_str(), O_RDONLY);
        if (fd < 0) return false;
        const size_t size = e.ciphertext.size();
        std::unique_ptr<BYTE[]> data(new BYTE[size]);
        const bool ok = ReadAll(fd, data.get(), size) && Cbc(e, false, data.get(), data.get(), size);
        close(fd);
        benchmark::DoNotOptimize(data.get());
        return ok;
    });
}

// The same by hand into one block that stays allocated and was written once before the runs:
// the read and the decryption without the first touch of new memory.
void EncryptedReadEvpTouched(benchmark::State& state) {
    const Encrypted& e = GetEncrypted();
    const size_t size = e.ciphertext.size();
    std::unique_ptr<BYTE[]> data(new BYTE[size > 0 ? size : 1]);
    std::memset(data.get(), 0x5A, size);
    TimeReads(state, e.error, kGameBytes, 0, "the ciphertext file does not read and decrypt", [&] {
        const int fd = open(e.cipherFile.c_str(), O_RDONLY);
        if (fd < 0) return false;
        const bool ok = ReadAll(fd, data.get(), size) && Cbc(e, false, data.get(), data.get(), size);
        close(fd);
        benchmark::DoNotOptimize(data.get());
        return ok;
    });
}

// --- Random access ------------------------------------------------------------------------------

// A 256 MB file of random bytes as a host file and as the file of an uncompressed archive, and
// the offsets of the reads (fixed seed, anywhere a whole 4 KB read fits).
struct RandomAccess {
    std::string error;
    std::string file;
    std::string archive;
    std::vector<ULONGLONG> offsets;
};

// One 4 KB read at `offset` of an archive file: Seek from the start, then Read.
bool ReadAt(ICoFile* file, ULONGLONG offset, BYTE* buffer) {
    DWORD done = 0;
    return SUCCEEDED(file->Seek(static_cast<LONGLONG>(offset), 0)) &&
           SUCCEEDED(file->Read(buffer, static_cast<DWORD>(kReadBytes), &done)) && done == kReadBytes;
}

bool PreadAt(int fd, ULONGLONG offset, BYTE* buffer) {
    return pread(fd, buffer, kReadBytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(kReadBytes);
}

// The archive of the random-access file, opened read-only, and its file opened for reading; both
// null when either fails.
struct OpenedArchive {
    ComPtr<ICoStorage> storage;
    ComPtr<ICoFile> file;

    explicit OpenedArchive(const std::string& archive) {
        if (FAILED(Framework::Get().Factory()->OpenArchive(storage.ReleaseAndGetAddressOf(),
                                                           FactoryPath(archive).c_str(), TRUE)) ||
            FAILED(storage->OpenFile(file.ReleaseAndGetAddressOf(), kGameName, GENERIC_READ, OPEN_EXISTING))) {
            file.Reset();
            storage.Reset();
        }
    }
    ~OpenedArchive() {
        file.Reset();  // a file goes before its storage
        storage.Reset();
    }
};

// Empty when every read of `r.offsets` through one handle of the archive equals pread(2) of the
// host file at the same offset; else what differs.
std::string CheckRandomReads(const RandomAccess& r) {
    OpenedArchive opened(r.archive);
    if (opened.file == nullptr) return "the archive file does not open";
    const int fd = open(r.file.c_str(), O_RDONLY);
    if (fd < 0) return "the host file does not open";
    std::vector<BYTE> ours(kReadBytes);
    std::vector<BYTE> theirs(kReadBytes);
    std::string error;
    for (ULONGLONG offset : r.offsets) {
        if (!ReadAt(opened.file.Get(), offset, ours.data()) || !PreadAt(fd, offset, theirs.data())) {
            error = "a random read failed";
        } else if (ours != theirs) {
            error = "a random read of the archive differs from pread";
        }
        if (!error.empty()) break;
    }
    close(fd);
    return error;
}

// Makes the inputs of the random-access cases; empty on success, else what failed.
std::string MakeRandomAccess(RandomAccess& r) {
    if (Root().empty()) return "no scratch directory";
    if (!Framework::Get().ok()) return "the framework does not start";
    r.file = Root() + "/random.bin";
    r.archive = Root() + "/random.vma";
    {
        const std::vector<BYTE> data = bench_data::RandomBytes(kRandomFileBytes, 13);
        if (!WriteHostFile(r.file, data)) return "the host file cannot be written";
        if (FAILED(WriteArchive(r.archive, kGameName, data, 0, nullptr))) {
            return "the archive cannot be written";
        }
    }
    std::mt19937_64 random(17);
    std::uniform_int_distribution<ULONGLONG> offset(0, kRandomFileBytes - kReadBytes);
    for (int i = 0; i < kRandomReads; ++i) r.offsets.push_back(offset(random));
    return CheckRandomReads(r);
}

const RandomAccess& GetRandomAccess() { return MadeOnce(MakeRandomAccess); }

// Times `once`(offset, buffer), one 4 KB read that is true when it succeeded, over the first
// `reads` offsets.
template <typename Once>
void TimeRandomReads(benchmark::State& state, const RandomAccess& r, Once&& once, int reads = kRandomReads) {
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    std::vector<BYTE> buffer(kReadBytes);
    for (auto _ : state) {
        for (int i = 0; i < reads; ++i) {
            if (!once(r.offsets[static_cast<size_t>(i)], buffer.data())) {
                state.SkipWithError("a random read failed");
                break;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
        if (state.error_occurred()) break;
    }
    state.SetItemsProcessed(state.iterations() * reads);
    state.SetBytesProcessed(state.iterations() * reads * static_cast<int64_t>(kReadBytes));
}

void RandomArchiveOneHandle(benchmark::State& state) {
    const RandomAccess& r = GetRandomAccess();
    OpenedArchive opened(r.archive);
    if (r.error.empty() && opened.file == nullptr) return state.SkipWithError("the archive file does not open");
    TimeRandomReads(state, r,
                    [&](ULONGLONG offset, BYTE* buffer) { return ReadAt(opened.file.Get(), offset, buffer); });
}

void RandomArchiveHandlePerRead(benchmark::State& state) {
    const RandomAccess& r = GetRandomAccess();
    OpenedArchive opened(r.archive);
    if (r.error.empty() && opened.storage == nullptr) return state.SkipWithError("the archive does not open");
    TimeRandomReads(
        state, r,
        [&](ULONGLONG offset, BYTE* buffer) {
            ComPtr<ICoFile> file;
            return SUCCEEDED(opened.storage->OpenFile(file.ReleaseAndGetAddressOf(), kGameName, GENERIC_READ,
                                                      OPEN_EXISTING)) &&
                   ReadAt(file.Get(), offset, buffer);
        },
        kHandlePerReadReads);
}

void RandomPread(benchmark::State& state) {
    const RandomAccess& r = GetRandomAccess();
    const int fd = r.error.empty() ? open(r.file.c_str(), O_RDONLY) : -1;
    if (r.error.empty() && fd < 0) return state.SkipWithError("the host file does not open");
    TimeRandomReads(state, r, [&](ULONGLONG offset, BYTE* buffer) { return PreadAt(fd, offset, buffer); });
    if (fd >= 0) close(fd);
}

void RandomOpenPreadClose(benchmark::State& state) {
    const RandomAccess& r = GetRandomAccess();
    TimeRandomReads(state, r, [&](ULONGLONG offset, BYTE* buffer) {
        const int fd = open(r.file.c_str(), O_RDONLY);
        if (fd < 0) return false;
        const bool ok = PreadAt(fd, offset, buffer);
        close(fd);
        return ok;
    });
}

// --- Registration -------------------------------------------------------------------------------

template <typename Function>
void Register(const char* name, Function function) {
    benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->UseRealTime();
}

[[maybe_unused]] const bool kRegistered = [] {
    Register("CompressedRead/PlayerPath-level9", [](benchmark::State& s) { CompressedArchive(s, 9); });
    Register("CompressedRead/PlayerPath-level-1", [](benchmark::State& s) { CompressedArchive(s, -1); });
    Register("CompressedRead/gzip-dc", CompressedGzip);
    Register("CompressedRead/unzip-p", CompressedUnzip);
    Register("EncryptedRead/PlayerPath", EncryptedArchive);
    Register("EncryptedRead/openssl-enc-d", EncryptedOpenssl);
    Register("EncryptedRead/EVP", EncryptedEvp);
    Register("EncryptedRead/read+EVP", EncryptedReadEvp);
    Register("EncryptedRead/read+EVP-touched", EncryptedReadEvpTouched);
    Register("RandomRead/OneHandle", RandomArchiveOneHandle);
    Register("RandomRead/HandlePerRead", RandomArchiveHandlePerRead);
    Register("RandomRead/pread", RandomPread);
    Register("RandomRead/open+pread+close", RandomOpenPreadClose);
    return true;
}();

}  // namespace
