// File data inside archives: chunks written, committed, reopened and read back in every storage
// mode, their stored bytes checked against the chunk format, and the growth, cutting, key,
// compression and compact rules.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/aes.h"
#include "framework/base/checksum.h"
#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_test_support.h"

namespace velmora::cfs {
namespace {

using plat::com::ComPtr;
using testing::CreateArchive;
using testing::FileBytes;
using testing::GetU32;
using testing::OpenArchive;
using testing::PutU32;
using Bytes = std::vector<BYTE>;

// Thirteen bytes with no closing zero, since a key is passed as an address and a length. Being
// shorter than 32 bytes, the longest length the key test shows accepted, it also puts the handling
// of short keys under test wherever an encrypted mode runs.
const BYTE kKey[] = {'s', 'e', 'c', 'r', 'e', 't', '-', 'k', 'e', 'y', '-', '1', '9'};
constexpr DWORD kKeyLength = sizeof kKey;

// Data that compresses somewhat but not to nothing: runs mixed with noise.
Bytes Pattern(size_t size, DWORD seed = 1) {
    // The generator steps once per byte, also inside the runs, so a byte depends only on the seed
    // and its index, and a shorter pattern is a prefix of a longer one with the same seed. The
    // arithmetic wraps at 32 bits by design of the generator.
    Bytes bytes(size);
    DWORD x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345;
        // Groups of 64 bytes go in threes: one run, then two of noise. Bytes 0 to 63 are all 0,
        // bytes 64 to 191 are noise, bytes 192 to 255 are all 3. The runs give zlib something to
        // pack, while the noise keeps a mix-up of offsets or chunks from going unnoticed.
        bytes[i] = (i / 64) % 3 == 0 ? static_cast<BYTE>(i / 64) : static_cast<BYTE>(x >> 16);
    }
    return bytes;
}

// One way of storing a file. `level` counts only when `compressed` is set. `name` becomes part of
// a test name, so it must stay unique within the table and free of spaces and punctuation.
struct Mode {
    const char* name;
    bool compressed;
    INT level;
    bool encrypted;
};
// Tests pick rows by position as well as running over the whole table: 0 is plain, 1 is level 9, 3
// is encrypted and 4 is both. A new row belongs at the end, or those tests silently run in another
// mode.
const Mode kModes[] = {
    {"Plain", false, 0, false},      {"Level9", true, 9, false},          {"LevelDefault", true, -1, false},
    {"Encrypted", false, 0, true}, {"CompressedEncrypted", true, 9, true},
};

// Opens `path` for writing (creating it) and applies the mode.
CCoCFSFileHandler* OpenForWriting(CCoCFSLite& engine, const WCHAR* path, const Mode& mode) {
    // The handle is null when the open failed, and several callers pass it on unchecked. A handle
    // returned here is closed through the engine, or left open until the engine goes.
    CCoCFSFileHandler* handle = nullptr;
    EXPECT_EQ(engine.OpenFile(&handle, path, kGenericWrite, kCreateNew), S_OK);
    if (handle == nullptr) return nullptr;
    // Compression and key are set before the first write because both are refused once the file
    // holds data; the key and level tests below check that.
    if (mode.compressed) {
        EXPECT_EQ(engine.SetCompression(handle, mode.level), S_OK);
    }
    if (mode.encrypted) {
        EXPECT_EQ(engine.SetKey(handle, kKey, kKeyLength), S_OK);
    }
    return handle;
}

// Writes `data` in pieces that do not line up with chunks.
void WriteAll(CCoCFSLite& engine, CCoCFSFileHandler* handle, const Bytes& data, DWORD piece = 7777) {
    // A piece of 7777 bytes makes the ninth write run from 62216 to 69993, across the chunk
    // boundary at 65520, so one call has to fill one chunk and begin the next. Empty data makes no
    // call at all, and the file stays empty.
    for (size_t at = 0; at < data.size(); at += piece) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(piece, data.size() - at));
        DWORD done = 0;
        // A failed ASSERT leaves only this helper, not the test that called it, so a test goes on
        // after a failed write and reports further mismatches.
        ASSERT_EQ(engine.Write(handle, data.data() + at, n, &done), S_OK);
        ASSERT_EQ(done, n);
    }
}

// A new archive (chunk extents in blocks of `blockSize`) holding the file `path` with `data`,
// written in the mode and committed.
ComPtr<ICoFile> ArchiveWith(const WCHAR* path, const Mode& mode, const Bytes& data, DWORD piece = 7777,
                            DWORD blockSize = 512) {
    // Nothing here calls Commit: the engine is a local, and its going at the return is what
    // completes the archive in `host`. A caller can therefore read the bytes or open a new engine
    // on the result at once.
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = CreateArchive(host.Get(), 0, blockSize);
    EXPECT_NE(engine, nullptr);
    if (engine == nullptr) return host;
    CCoCFSFileHandler* handle = OpenForWriting(*engine, path, mode);
    if (handle != nullptr) {
        WriteAll(*engine, handle, data, piece);
        EXPECT_EQ(engine->CloseFile(handle), S_OK);
    }
    return host;
}

// Every byte of `path` through a new handle (given the key when asked).
Bytes ReadAll(CCoCFSLite& engine, const WCHAR* path, bool withKey, HRESULT* result = nullptr) {
    // Failures are passed on through `result` rather than asserted, because some tests expect
    // them. Each step runs only if the one before it succeeded, and the handle is closed on both
    // outcomes.
    CCoCFSFileHandler* handle = nullptr;
    Bytes bytes;
    HRESULT hr = engine.OpenFile(&handle, path, kGenericRead, kOpenExisting);
    if (SUCCEEDED(hr) && withKey) hr = engine.SetReadKey(handle, kKey, kKeyLength);
    if (SUCCEEDED(hr)) {
        const DWORD size = engine.GetSize(handle);
        bytes.resize(size + 10);  // room past the end: the read stops at the size
        DWORD done = 0;
        hr = engine.Read(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &done);
        // Cut to what was delivered also when the read failed, so a caller can see how far it got.
        // The test of a chain that ends early counts on this to find two whole chunks next to an
        // error.
        bytes.resize(done);
    }
    if (handle != nullptr) engine.CloseFile(handle);
    if (result != nullptr) *result = hr;
    return bytes;
}

// The first file made in a new archive has its entry right after the root's (slots 2..6).
constexpr DWORD kFirstFileSlot = 7;
// The tests add fixed offsets to this result: 2 for the byte with the compressed and encrypted
// flags, 16 for the file size and 20 for the unit of the first chunk. It only fits archives where
// the file under test was the first one created.
size_t FirstFileEntry(const Bytes& archive) { return testing::EntryOffset(GetU32(archive, 40), kFirstFileSlot); }

// A chunk as it lies in the archive. `unit` is its position in steps of 16 bytes; the four header
// fields follow in the order in which they are stored. `stored` is the length before padding, so
// it can be smaller than the size of `padded`.
struct StoredChunk {
    DWORD unit;
    DWORD next, units, stored, crc;
    Bytes padded;  // the bytes behind the header
};

// The chunk chain of the first file, read from the archive bytes along the format tables.
std::vector<StoredChunk> Chain(const Bytes& archive) {
    std::vector<StoredChunk> chunks;
    // Unit 0 means that no chunk follows, which is also what the entry of an empty file says, so
    // the result is then empty. The cap on the count ends the walk if the links form a loop.
    for (DWORD unit = GetU32(archive, FirstFileEntry(archive) + 20); unit != 0 && chunks.size() < 100000;) {
        StoredChunk c;
        // The 64-bit factor keeps the product from wrapping: a 32-bit unit times 16 can go beyond
        // 4 GiB.
        const size_t at = unit * 16ull;
        c.unit = unit;
        c.next = GetU32(archive, at);
        c.units = GetU32(archive, at + 4);
        c.stored = GetU32(archive, at + 8);
        c.crc = GetU32(archive, at + 12);
        // Rounds up to whole 16-byte blocks: 15 gives 16, 16 stays 16 and 17 gives 32.
        const size_t padded = (c.stored + 15) & ~size_t{15};
        // A body that would run past the end of the archive ends the walk with the chunks found so
        // far. Tests notice through the length of the chain, which they check before using its
        // members.
        if (at + 16 + padded > archive.size()) break;
        c.padded.assign(archive.begin() + at + 16, archive.begin() + at + 16 + padded);
        chunks.push_back(std::move(c));
        unit = chunks.back().next;
    }
    return chunks;
}

// The plain data of one stored chunk, undone by hand: AES-256-CBC with the MD5 of the key as the
// vector, then zlib.
Bytes Unpack(const StoredChunk& c, const Mode& mode) {
    // Works on a copy, so that the caller can still compare the stored bytes. The steps run in the
    // reverse order of storing: data is packed first, padded next and encrypted last, so
    // decryption has to come before zlib.
    Bytes bytes = c.padded;
    if (mode.encrypted) {
        Aes256 aes;
        EXPECT_TRUE(aes.SetKeyBytes(kKey, kKeyLength));
        BYTE iv[16];
        Md5Digest(kKey, kKeyLength, iv);
        // The whole padded body is decrypted, not just `stored` bytes, because CBC works on full
        // 16-byte blocks. Output goes over the input. The vector is derived from the key alone, so
        // each chunk can be decrypted without the ones before it.
        EXPECT_TRUE(aes.DecryptCbc(iv, bytes.data(), bytes.data(), bytes.size()));
    }
    if (!mode.compressed) {
        if (!mode.encrypted) {
            // Checked for plain chunks only. In an encrypted chunk the padding was encrypted
            // together with the data.
            for (size_t i = c.stored; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << "padding is zero";
        }
        bytes.resize(c.stored);
        return bytes;
    }
    Bytes out(kChunkSize);
    // zlib takes this as the room in `out` and replaces it with the number of bytes produced. A
    // chunk never unpacks to more than kChunkSize, so one that did would fail here instead of
    // overrunning the buffer.
    uLongf length = kChunkSize;
    // The input length is `stored`, without the padding, which is not part of the zlib stream.
    EXPECT_EQ(uncompress(out.data(), &length, bytes.data(), c.stored), Z_OK);
    out.resize(length);
    return out;
}

// --- The size x mode matrix ---------------------------------------------------------------------

struct MatrixCase {
    size_t size;
    Mode mode;
};

// Two checks per case: the file must come back through the engine after a reopen, and its raw
// chunks must decode by hand. The second catches a writer and a reader that agree with each other
// but not with the format.
class CfsDataMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(CfsDataMatrix, RoundTripsThroughCommitAndReopenInTheStoredForm) {
    const auto& [size, mode] = GetParam();
    const Bytes data = Pattern(size);
    // The engine that wrote the file is gone when this returns, so the reads below can take
    // nothing from its memory.
    ComPtr<ICoFile> host = ArchiveWith(u"file.bin", mode, data);
    {
        auto engine = OpenArchive(host.Get(), true);
        ASSERT_NE(engine, nullptr);
        HRESULT hr = E_FAIL;
        const Bytes back = ReadAll(*engine, u"file.bin", mode.encrypted, &hr);
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(back == data) << "content differs after reopen";
    }
    // The stored chain, against the format: one chunk per 65520 bytes, forward links, extents of
    // whole 512-byte blocks that hold header and padded bytes, CRC-32 of the bytes as written.
    const Bytes archive = FileBytes(host.Get());
    EXPECT_EQ(GetU32(archive, FirstFileEntry(archive) + 16), size);
    const std::vector<StoredChunk> chain = Chain(archive);
    // Division rounded up: 65520 bytes give 1 chunk, 65521 give 2, and 0 bytes give an empty
    // chain, for which the loop below does not run.
    ASSERT_EQ(chain.size(), (size + kChunkSize - 1) / kChunkSize);
    for (size_t i = 0; i < chain.size(); ++i) {
        const StoredChunk& c = chain[i];
        SCOPED_TRACE("chunk " + std::to_string(i));
        if (i + 1 < chain.size()) {
            EXPECT_GT(c.next, c.unit) << "sequential writes link forward";
        } else {
            EXPECT_EQ(c.next, 0u);
        }
        // Header and padded body, rounded up to whole blocks. A full plain chunk has 65520 + 16 =
        // 65536 bytes, which is 128 blocks; a 1-byte chunk has 16 + 16 = 32 bytes and still takes
        // one. A block is 32 units of 16 bytes, which is where the next line gets its factor.
        const DWORD blocks = std::max<DWORD>(1, static_cast<DWORD>((c.padded.size() + 16 + 511) / 512));
        EXPECT_EQ(c.units, blocks * 32);
        // The sum covers the padding and, in an encrypted file, the ciphertext. It can therefore
        // be checked without the key, but it cannot tell a wrong key from the right one.
        EXPECT_EQ(c.crc, Crc32(c.padded.data(), c.padded.size()));
        // Only an uncompressed chunk has a length that follows from the file size. For a file of
        // 65521 bytes the two chunks store 65520 and 1.
        if (!mode.compressed) {
        EXPECT_EQ(c.stored, std::min<size_t>(kChunkSize, size - i * kChunkSize));
    }
        const Bytes plain = Unpack(c, mode);
        const Bytes expected(data.begin() + i * kChunkSize,
                             data.begin() + std::min<size_t>(size, (i + 1) * kChunkSize));
        EXPECT_TRUE(plain == expected) << "stored bytes do not decode to the data";
    }
    // Without compression or a key the data must lie in the archive byte for byte, directly behind
    // the header. This compares it without going through Unpack.
    if (!mode.compressed && !mode.encrypted && !chain.empty()) {
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + chain[0].stored, chain[0].padded.begin()));
    }
}

std::vector<MatrixCase> MatrixCases() {
    std::vector<MatrixCase> cases;
    // The sizes sit on the edges of the format: 15 and 16 around the padding step, 65519 to 65521
    // around one chunk, 131040 for exactly two. 200000 is three full chunks and 3440 bytes; the
    // last size makes 49 chunks, of which the last holds 775 bytes.
    for (size_t size : {0u, 1u, 15u, 16u, 65519u, 65520u, 65521u, 131040u, 200000u, 3u * 1024 * 1024 + 7}) {
        for (const Mode& mode : kModes) cases.push_back({size, mode});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SizesAndModes, CfsDataMatrix, ::testing::ValuesIn(MatrixCases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                             // Gives names such as Level9_65520. Sizes and mode names are both
                             // unique, so the joined names are too, which the test framework
                             // demands.
                             return std::string(info.param.mode.name) + "_" + std::to_string(info.param.size);
                         });

// --- Writing inside a file, partial chunks, the extents of a chunk ------------------------------

TEST(CfsData, OverwritesInsideKeepTheSizeAndWritesAtTheEndGrowIt) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = CreateArchive(host.Get());
    CCoCFSFileHandler* handle = OpenForWriting(*engine, u"a", kModes[0]);
    Bytes data = Pattern(100);
    WriteAll(*engine, handle, data);
    const Bytes ten(10, 0xEE);
    // The last argument of Seek is the origin: 0 counts from the start, 1 from the current
    // position and 2 from the end.
    ASSERT_EQ(engine->Seek(handle, 0, 0), 0);
    ASSERT_EQ(engine->Write(handle, ten.data(), 10, nullptr), S_OK);
    EXPECT_EQ(engine->GetSize(handle), 100u);
    ASSERT_EQ(engine->Seek(handle, 95, 0), 95);
    // Half inside, half outside: bytes 95 to 99 are overwritten and 100 to 104 are added, so the
    // size grows by 5 and not by the 10 written. The expected data is built the same way below, by
    // cutting at 95 and appending all ten.
    ASSERT_EQ(engine->Write(handle, ten.data(), 10, nullptr), S_OK);
    EXPECT_EQ(engine->GetSize(handle), 105u);
    EXPECT_EQ(engine->GetPosition(handle), 105u);
    engine->CloseFile(handle);
    std::copy(ten.begin(), ten.end(), data.begin());
    data.resize(95);
    data.insert(data.end(), ten.begin(), ten.end());
    EXPECT_TRUE(ReadAll(*engine, u"a", false) == data);
}

TEST(CfsData, A65521ByteFileTakesAFullBlockRunAndOneBlock) {
    // The piece size equals the file size, so a single write has to split itself over two chunks.
    ComPtr<ICoFile> host = ArchiveWith(u"a", kModes[0], Pattern(65521), 65521);
    const std::vector<StoredChunk> chain = Chain(FileBytes(host.Get()));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].units, 4096u);  // 65536 bytes: 128 blocks of 32 units
    // One byte padded to 16 plus the header needs 32 bytes, yet the extent is a whole 512-byte
    // block, 32 units.
    EXPECT_EQ(chain[1].units, 32u);
}

TEST(CfsData, AFileOpenForWritingWhenTheEngineGoesIsComplete) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    const Bytes data = Pattern(1000);
    {
        // The scope matters: the engine has to be gone before the host is opened again below. With
        // no CloseFile and no Commit, its going is the only thing that can store the 1000 buffered
        // bytes.
        auto engine = CreateArchive(host.Get());
        CCoCFSFileHandler* handle = OpenForWriting(*engine, u"open", kModes[1]);
        WriteAll(*engine, handle, data);
        // The engine goes with the handle still open.
    }
    auto engine = OpenArchive(host.Get(), true);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(ReadAll(*engine, u"open", false) == data);
}

TEST(CfsData, ACommitWithAWriterOpenRecordsWhatItWrote) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    const Bytes data = Pattern(70000);
    auto engine = CreateArchive(host.Get());
    CCoCFSFileHandler* handle = OpenForWriting(*engine, u"w", kModes[0]);
    WriteAll(*engine, handle, data);
    // 70000 bytes are one full chunk and 4480 bytes of a second. The second is not full, so the
    // commit itself has to store it although the writer is still open and may go on changing it.
    ASSERT_EQ(engine->Commit(), S_OK);
    // A copy of the host as committed reads whole.
    ComPtr<ICoFile> copy = testing::MemFileWith(FileBytes(host.Get()));
    // Reading from the copy proves the point: it was taken before the writer was closed, so
    // nothing stored at the close can make up for something the commit left out.
    auto reader = OpenArchive(copy.Get(), true);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(ReadAll(*reader, u"w", false) == data);
    engine->CloseFile(handle);
}

// --- Growth past the end --------------------------------------------------------------------------

class CfsDataGrowth : public ::testing::TestWithParam<Mode> {};

// A seek behind the end changes the size at once, without a write. The file becomes four chunks:
// the first with three data bytes and zeros, two made wholly of zeros, and a last one of 3440
// bytes.
TEST_P(CfsDataGrowth, SeekingPastTheEndAddsZeroChunksThatReadBackAsZeros) {
    const Mode mode = GetParam();
    ComPtr<ICoFile> host = testing::NewMemFile();
    {
        auto engine = CreateArchive(host.Get());
        CCoCFSFileHandler* handle = OpenForWriting(*engine, u"sparse", mode);
        const BYTE head[3] = {1, 2, 3};
        ASSERT_EQ(engine->Write(handle, head, 3, nullptr), S_OK);
        EXPECT_EQ(engine->Seek(handle, 200000, 0), 200000);
        EXPECT_EQ(engine->GetSize(handle), 200000u);
        EXPECT_EQ(engine->GetPosition(handle), 200000u);
        engine->CloseFile(handle);
    }
    auto engine = OpenArchive(host.Get(), true);
    Bytes expected(200000, 0);
    expected[0] = 1, expected[1] = 2, expected[2] = 3;
    EXPECT_TRUE(ReadAll(*engine, u"sparse", mode.encrypted) == expected);
    const std::vector<StoredChunk> chain = Chain(FileBytes(host.Get()));
    ASSERT_EQ(chain.size(), 4u);
    // Chunks 1 and 2 are the shared zero chunk (the packed form for a compressed file).
    for (int i : {1, 2}) {
        // The limit is loose because the packed length depends on zlib and the level. It only has
        // to show that 65520 zeros were not stored at full length.
        if (mode.compressed) {
        EXPECT_LT(chain[i].stored, 200u);
    }
        EXPECT_TRUE(Unpack(chain[i], mode) == Bytes(kChunkSize, 0));
    }
    EXPECT_TRUE(Unpack(chain[3], mode) == Bytes(200000 - 3 * kChunkSize, 0));
}

INSTANTIATE_TEST_SUITE_P(Modes, CfsDataGrowth, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// A handle opens knowing only the first chunk; growing a file that ends exactly on a chunk
// boundary must still link the new chunk behind the stored last one.
TEST(CfsData, AFileEndingOnAChunkBoundaryGrowsAfterAReopen) {
    ComPtr<ICoFile> host = ArchiveWith(u"g", kModes[0], Pattern(2 * kChunkSize));
    auto engine = OpenArchive(host.Get(), false);
    CCoCFSFileHandler* handle = nullptr;
    ASSERT_EQ(engine->OpenFile(&handle, u"g", kGenericWrite, kOpenExisting), S_OK);
    // The target is 196565: a third chunk full of zeros and a fourth with 5 bytes. Both have to be
    // linked behind the second chunk, which this handle has not visited yet.
    EXPECT_EQ(engine->Seek(handle, 3 * kChunkSize + 5, 0), 3 * kChunkSize + 5);
    engine->CloseFile(handle);
    // Dropping the old engine first is essential. A bare assignment would open the new engine
    // while the old one still lived, so it would read the host before the old one had finished
    // writing.
    engine.reset();
    engine = OpenArchive(host.Get(), true);
    Bytes expected = Pattern(2 * kChunkSize);
    expected.resize(3 * kChunkSize + 5, 0);
    EXPECT_TRUE(ReadAll(*engine, u"g", false) == expected);
}

TEST(CfsData, GrowingToAChunkBoundaryAndWithinTheLastChunk) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = CreateArchive(host.Get());
    CCoCFSFileHandler* handle = OpenForWriting(*engine, u"g", kModes[0]);
    // Exactly two chunks, so the growth ends on a boundary. The relative seek after it then starts
    // a third chunk and leaves the position 100 bytes into it, where the single byte lands, making
    // the size 131141.
    EXPECT_EQ(engine->Seek(handle, 131040, 0), 131040);
    EXPECT_EQ(engine->Seek(handle, 100, 1), 131140);  // within the new last chunk
    const BYTE x = 7;
    ASSERT_EQ(engine->Write(handle, &x, 1, nullptr), S_OK);
    engine->CloseFile(handle);
    Bytes expected(131141, 0);
    expected[131140] = 7;
    EXPECT_TRUE(ReadAll(*engine, u"g", false) == expected);
}

TEST(CfsData, PositionsAndSizesStayBelow4GiB) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = CreateArchive(host.Get(), 0, 256);
    CCoCFSFileHandler* handle = OpenForWriting(*engine, u"big", kModes[1]);
    // An error comes back as the result code widened to 64 bits. That is a negative number, so it
    // cannot be mistaken for a position, even one near 4 GiB.
    EXPECT_EQ(engine->Seek(handle, -1, 0), static_cast<LONGLONG>(E_FAIL));
    EXPECT_EQ(engine->Seek(handle, -1, 2), static_cast<LONGLONG>(E_FAIL));
    // A compressed file grows cheaply with packed zero chunks, up to 4 GiB - 2.
    ASSERT_EQ(engine->Seek(handle, 0x7FFFFFFF, 0), 0x7FFFFFFF);
    // The offset is a signed 32-bit number, so the top is reached in two steps: 0x7FFFFFFF twice
    // is 0xFFFFFFFE. Two more would make 4 GiB, which the next line expects to be refused.
    ASSERT_EQ(engine->Seek(handle, 0x7FFFFFFF, 1), 0xFFFFFFFEll);
    EXPECT_EQ(engine->Seek(handle, 2, 1), static_cast<LONGLONG>(E_FAIL));
    const BYTE two[2] = {9, 9};
    // Set to a value that a refused write must replace: the count has to come back as 0 and not
    // stay as it was.
    DWORD done = 5;
    EXPECT_EQ(engine->Write(handle, two, 2, &done), E_FAIL);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(engine->GetSize(handle), 0xFFFFFFFEu);
    // One byte is still allowed and brings the size to 0xFFFFFFFF, the largest a 32-bit size can
    // hold. The write of two bytes before it had to fail whole, without storing the one byte that
    // fits.
    EXPECT_EQ(engine->Write(handle, two, 1, &done), S_OK);
    EXPECT_EQ(engine->GetSize(handle), 0xFFFFFFFFu);
    EXPECT_EQ(engine->Seek(handle, 0, 2), 0xFFFFFFFFll);
    EXPECT_EQ(engine->Seek(handle, 1, 2), static_cast<LONGLONG>(E_FAIL));
    ASSERT_EQ(engine->Seek(handle, -1, 2), 0xFFFFFFFEll);
    BYTE back[4] = {};
    // Asks for four bytes where a single one is left. A short read at the end is a success, with
    // the count telling how much arrived.
    EXPECT_EQ(engine->Read(handle, back, 4, &done), S_OK);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(back[0], 9);
    engine->CloseFile(handle);
}

// --- Cutting ------------------------------------------------------------------------------------

TEST(CfsData, CuttingAtAChunkBoundaryFreesTheChunksBehind) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    const Bytes data = Pattern(200000);
    ULONGLONG fullSize = 0;
    {
        auto engine = CreateArchive(host.Get());
        CCoCFSFileHandler* handle = OpenForWriting(*engine, u"cut", kModes[0]);
        WriteAll(*engine, handle, data);
        engine->CloseFile(handle);
        ASSERT_EQ(engine->Commit(), S_OK);
        // Measured after the commit and before the cut, so that it includes all four chunks.
        host->GetSize(&fullSize);
        ASSERT_EQ(engine->OpenFile(&handle, u"cut", kGenericWrite, kOpenExisting), S_OK);
        // The boundary leaves the first chunk as it is apart from its link, which must become 0.
        // The three chunks behind it are given back whole.
        ASSERT_EQ(engine->Seek(handle, 65520, 0), 65520);
        EXPECT_EQ(engine->SetEndOfFile(handle), S_OK);
        EXPECT_EQ(engine->GetSize(handle), 65520u);
        engine->CloseFile(handle);
    }
    const Bytes archive = FileBytes(host.Get());
    const std::vector<StoredChunk> chain = Chain(archive);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].next, 0u);
    // Two full extents of 65536 bytes and a last one of at least 3456 make 134528 bytes freed.
    // Asking for 130000 leaves some room for changes in the size of the metadata.
    EXPECT_LT(archive.size(), fullSize - 130000) << "the freed extents were at the end and are cut off";
    auto engine = OpenArchive(host.Get(), false);
    EXPECT_TRUE(ReadAll(*engine, u"cut", false) == Bytes(data.begin(), data.begin() + 65520));
}

class CfsDataCut : public ::testing::TestWithParam<Mode> {};

TEST_P(CfsDataCut, CuttingInsideAChunkAndGrowingAgainGivesZeros) {
    const Mode mode = GetParam();
    ComPtr<ICoFile> host = testing::NewMemFile();
    const Bytes data = Pattern(150000);
    {
        auto engine = CreateArchive(host.Get());
        CCoCFSFileHandler* handle = OpenForWriting(*engine, u"c", mode);
        WriteAll(*engine, handle, data);
        // The cut falls 4480 bytes into the second chunk, and the growth to 80000 stays in that
        // same chunk. The bytes of the old content between the two sizes must be cleared, or they
        // would show up again as file data.
        ASSERT_EQ(engine->SetSize(handle, 70000), S_OK);
        EXPECT_EQ(engine->GetSize(handle), 70000u);
        ASSERT_EQ(engine->SetSize(handle, 80000), S_OK);
        engine->CloseFile(handle);
    }
    auto engine = OpenArchive(host.Get(), false);
    Bytes expected(data.begin(), data.begin() + 70000);
    expected.resize(80000, 0);
    EXPECT_TRUE(ReadAll(*engine, u"c", mode.encrypted) == expected) << "no cut-off byte comes back";
    CCoCFSFileHandler* handle = nullptr;
    // This time the file is emptied by an engine that did not write it, so the chunks to be freed
    // have to be found from the archive.
    ASSERT_EQ(engine->OpenFile(&handle, u"c", kGenericWrite, kOpenExisting), S_OK);
    if (mode.encrypted) {
        ASSERT_EQ(engine->SetReadKey(handle, kKey, kKeyLength), S_OK);
    }
    EXPECT_EQ(engine->SetSize(handle, 0), S_OK);
    engine->CloseFile(handle);
    EXPECT_TRUE(ReadAll(*engine, u"c", mode.encrypted).empty());
    engine.reset();
    // An empty file has no chunk at all: its entry must hold unit 0 and not point to an empty
    // extent.
    EXPECT_EQ(GetU32(FileBytes(host.Get()), FirstFileEntry(FileBytes(host.Get())) + 20), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CfsDataCut, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// A new chunk written from its start reuses a buffer of the cache as it is (another file's
// bytes behind the write). Whatever grows the file later must still read as zeros: a seek
// inside the chunk, a size past it, and a read while the chunk is still in memory.
class CfsDataReusedBuffer : public ::testing::TestWithParam<Mode> {};

TEST_P(CfsDataReusedBuffer, GrowingAFileWrittenFromItsStartGivesZerosNotOldBytes) {
    const Mode mode = GetParam();
    ComPtr<ICoFile> host = testing::NewMemFile();
    const BYTE head[5] = {1, 2, 3, 4, 5};
    const BYTE tail[2] = {6, 7};
    // Zeros everywhere but in two places: 5 bytes at the start and 2 at offset 3000. The gap
    // between them and the long stretch behind are where old buffer content would show.
    Bytes expected(70000, 0);
    std::copy(head, head + 5, expected.begin());
    std::copy(tail, tail + 2, expected.begin() + 3000);
    {
        auto engine = CreateArchive(host.Get());
        ASSERT_NE(engine, nullptr);
        // Two whole chunks of 0xEE go through the cache's buffers first.
        CCoCFSFileHandler* filler = OpenForWriting(*engine, u"filler", mode);
        ASSERT_NE(filler, nullptr);
        // The filler is written in whole chunks of a value that appears nowhere in the expected
        // data, so a leftover byte is recognised at once.
        WriteAll(*engine, filler, Bytes(2 * kChunkSize, 0xEE), kChunkSize);
        ASSERT_EQ(engine->CloseFile(filler), S_OK);
        CCoCFSFileHandler* handle = OpenForWriting(*engine, u"grown", mode);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(engine->Write(handle, head, 5, nullptr), S_OK);
        // Grows the file from 5 to 3000 bytes inside a chunk that has not been stored yet. Bytes 5
        // to 2999 have to be cleared in the buffer itself.
        EXPECT_EQ(engine->Seek(handle, 3000, 0), 3000);
        ASSERT_EQ(engine->Write(handle, tail, 2, nullptr), S_OK);
        // 70000 lies in the second chunk, so the first has to be zeroed from byte 3002 to its end
        // and a new one of 4480 bytes added.
        ASSERT_EQ(engine->SetSize(handle, 70000), S_OK);
        ASSERT_EQ(engine->Seek(handle, 0, 0), 0);
        Bytes inMemory(70000 + 10);
        DWORD done = 0;
        // Read before the close on purpose: zeros that were only put in when a chunk is stored
        // would satisfy the check after the reopen but fail this one.
        ASSERT_EQ(engine->Read(handle, inMemory.data(), static_cast<DWORD>(inMemory.size()), &done), S_OK);
        inMemory.resize(done);
        EXPECT_TRUE(inMemory == expected) << "read back before the close";
        ASSERT_EQ(engine->CloseFile(handle), S_OK);
    }
    auto engine = OpenArchive(host.Get(), true);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(ReadAll(*engine, u"grown", mode.encrypted) == expected) << "read back after a reopen";
}

INSTANTIATE_TEST_SUITE_P(Modes, CfsDataReusedBuffer, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// --- Keys -----------------------------------------------------------------------------------------

TEST(CfsDataKeys, KeyRules) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = CreateArchive(host.Get());
    CCoCFSFileHandler* handle = nullptr;
    ASSERT_EQ(engine->OpenFile(&handle, u"k", kGenericWrite, kCreateNew), S_OK);
    const BYTE long33[33] = {};
    // A key has 1 to 32 bytes: 33, 0 and a null address are refused. The refusals must leave the
    // handle usable, since the same one takes a key of 32 bytes further down.
    EXPECT_EQ(engine->SetKey(handle, long33, 33), E_FAIL);
    EXPECT_EQ(engine->SetKey(handle, kKey, 0), E_FAIL);
    EXPECT_EQ(engine->SetKey(handle, nullptr, 4), E_FAIL);
    EXPECT_EQ(engine->SetReadKey(handle, kKey, kKeyLength), E_FAIL) << "not encrypted";
    EXPECT_EQ(engine->SetKey(handle, long33, 32), S_OK);
    EXPECT_TRUE(engine->IsEncrypted(handle));
    EXPECT_EQ(engine->SetKey(handle, kKey, kKeyLength), E_FAIL) << "encrypted already";
    engine->CloseFile(handle);
    ASSERT_EQ(engine->OpenFile(&handle, u"plain", kGenericWrite, kCreateNew), S_OK);
    // Four bytes are enough to close the door: a key can only be set while the file is empty,
    // because existing chunks would otherwise be stored in another form than the new ones.
    ASSERT_EQ(engine->Write(handle, kKey, 4, nullptr), S_OK);
    EXPECT_EQ(engine->SetKey(handle, kKey, kKeyLength), E_FAIL) << "not empty";
    engine->CloseFile(handle);
    // SetReadKey is the call for a file that is already encrypted. It works once per handle, and a
    // new handle needs the key again, because the engine does not keep it.
    ASSERT_EQ(engine->OpenFile(&handle, u"k", kGenericRead, kOpenExisting), S_OK);
    EXPECT_EQ(engine->SetReadKey(handle, long33, 32), S_OK);
    EXPECT_EQ(engine->SetReadKey(handle, long33, 32), E_FAIL) << "second key";
    engine->CloseFile(handle);
}

TEST(CfsDataKeys, NoKeyNoDataAndNoChange) {
    const Bytes data = Pattern(1000);
    ComPtr<ICoFile> host = ArchiveWith(u"secret", kModes[3], data);
    auto engine = OpenArchive(host.Get(), false);
    // Starts as success, so the refusal expected below can only come from the read.
    HRESULT hr = S_OK;
    EXPECT_TRUE(ReadAll(*engine, u"secret", false, &hr).empty());
    EXPECT_EQ(hr, E_ACCESSDENIED) << "never ciphertext as data";

    CCoCFSFileHandler* handle = nullptr;
    ASSERT_EQ(engine->OpenFile(&handle, u"secret", kGenericWrite, kOpenExisting), S_OK);
    const BYTE more[5] = {1, 2, 3, 4, 5};
    // Moving within the file needs no key, even to its very end. The steps that would change the
    // stored data are refused: a write, growth by a seek and a cut inside a chunk.
    ASSERT_EQ(engine->Seek(handle, 0, 2), 1000);
    EXPECT_EQ(engine->Write(handle, more, 5, nullptr), E_ACCESSDENIED);
    EXPECT_EQ(engine->Seek(handle, 5000, 0), static_cast<LONGLONG>(E_ACCESSDENIED));
    ASSERT_EQ(engine->Seek(handle, 10, 0), 10);
    EXPECT_EQ(engine->SetEndOfFile(handle), E_ACCESSDENIED);
    // With the read key, a writer changes the file in its stored form.
    ASSERT_EQ(engine->SetReadKey(handle, kKey, kKeyLength), S_OK);
    // The end is still at 1000, which shows that the refused write, seek and cut left the size
    // alone. The append then has to decrypt the only chunk, extend it to 1005 bytes and encrypt it
    // again.
    ASSERT_EQ(engine->Seek(handle, 0, 2), 1000);
    EXPECT_EQ(engine->Write(handle, more, 5, nullptr), S_OK);
    engine->CloseFile(handle);
    engine.reset();
    engine = OpenArchive(host.Get(), true);
    Bytes expected = data;
    expected.insert(expected.end(), more, more + 5);
    EXPECT_TRUE(ReadAll(*engine, u"secret", true) == expected);
}

TEST(CfsDataKeys, CreatingAnEncryptedCompressedFileAnewGivesAPlainEmptyFile) {
    ComPtr<ICoFile> host = ArchiveWith(u"s", kModes[4], Pattern(70000));
    auto engine = OpenArchive(host.Get(), false);
    CCoCFSFileHandler* handle = nullptr;
    // Creating over an existing file drops the data and the storage flags together. No key is
    // given, and none is needed, as nothing of the old content is read.
    ASSERT_EQ(engine->OpenFile(&handle, u"s", kGenericWrite, kCreateAlways), S_OK);
    EXPECT_FALSE(engine->IsEncrypted(handle));
    EXPECT_EQ(engine->GetSize(handle), 0u);
    ASSERT_EQ(engine->Write(handle, "plain", 5, nullptr), S_OK);
    engine->CloseFile(handle);
    engine.reset();
    const Bytes archive = FileBytes(host.Get());
    // Looks at the flag byte in the archive, because a flag left behind would make a later reader
    // try to decrypt or unpack the plain chunk.
    EXPECT_EQ(archive[FirstFileEntry(archive) + 2] & (kEntryCompressed | kEntryEncrypted), 0);
    const std::vector<StoredChunk> chain = Chain(archive);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(std::string(chain[0].padded.begin(), chain[0].padded.begin() + 5), "plain");
}

TEST(CfsDataKeys, AWrongKeyOnACompressedFileFailsTheRead) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = CreateArchive(host.Get());
    CCoCFSFileHandler* handle = OpenForWriting(*engine, u"s", kModes[4]);
    WriteAll(*engine, handle, Pattern(5000));
    engine->CloseFile(handle);
    ASSERT_EQ(engine->OpenFile(&handle, u"s", kGenericRead, kOpenExisting), S_OK);
    // One byte short of the real key. The call still succeeds, as nothing is compared at this
    // point.
    ASSERT_EQ(engine->SetReadKey(handle, kKey, kKeyLength - 1), S_OK);
    BYTE buffer[16];
    DWORD done = 0;
    // The mismatch shows only when the decrypted bytes turn out not to be a zlib stream. The
    // checksum cannot catch it, being taken over the encrypted bytes. No byte may be reported as
    // read.
    EXPECT_EQ(engine->Read(handle, buffer, sizeof buffer, &done), E_OUTOFMEMORY);
    EXPECT_EQ(done, 0u);
    engine->CloseFile(handle);
}

TEST(CfsDataKeys, APlainSharedZeroChunkInAnEncryptedFileReadsAsZeros) {
    // Another writer may have stored zero-fill chunks of an encrypted file unencrypted: a chunk
    // that is exactly the plain zero chunk is taken as zeros.
    ComPtr<ICoFile> host = testing::NewMemFile();
    {
        auto engine = CreateArchive(host.Get());
        CCoCFSFileHandler* handle = OpenForWriting(*engine, u"z", kModes[0]);
        // Exactly two whole chunks, so the file consists of zero-filled chunks and nothing else.
        ASSERT_EQ(engine->Seek(handle, 2 * 65520, 0), 2 * 65520);
        engine->CloseFile(handle);
    }
    Bytes archive = FileBytes(host.Get());
    // Only the flag is turned on; the chunks stay as they were stored, plain. A reader that
    // decrypted them without looking would return noise instead of zeros.
    archive[FirstFileEntry(archive) + 2] |= kEntryEncrypted;
    ComPtr<ICoFile> patched = testing::MemFileWith(archive);
    auto engine = OpenArchive(patched.Get(), true);
    EXPECT_TRUE(ReadAll(*engine, u"z", true) == Bytes(2 * 65520, 0));
}

// --- Compression ----------------------------------------------------------------------------------

TEST(CfsDataCompression, LevelRulesAndLevelsAreNotStored) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    const Bytes data = Pattern(3000);
    {
        auto engine = CreateArchive(host.Get());
        CCoCFSFileHandler* handle = nullptr;
        ASSERT_EQ(engine->OpenFile(&handle, u"z", kGenericWrite, kCreateNew), S_OK);
        // Levels are taken from a fixed choice, and 5 is not part of it. The modes above use 9 and
        // -1.
        EXPECT_EQ(engine->SetCompression(handle, 5), E_INVALIDARG);
        EXPECT_EQ(engine->SetCompression(handle, 9), S_OK);
        EXPECT_EQ(engine->GetCompression(handle), 9);
        WriteAll(*engine, handle, data);
        // The level is fixed once data is in the file, even on the handle that wrote the data.
        EXPECT_EQ(engine->SetCompression(handle, 1), E_FAIL);
        engine->CloseFile(handle);
        ASSERT_EQ(engine->OpenFile(&handle, u"z", kGenericRead, kOpenExisting), S_OK);
        EXPECT_EQ(engine->SetCompression(handle, 0), E_ACCESSDENIED) << "a reader changes nothing";
        engine->CloseFile(handle);
    }
    auto engine = OpenArchive(host.Get(), false);
    CCoCFSFileHandler* handle = nullptr;
    ASSERT_EQ(engine->OpenFile(&handle, u"z", kGenericWrite, kOpenExisting), S_OK);
    // The archive only records that the file is compressed, so after a reopen the level reads as
    // 0. That is no sign of an uncompressed file, which is why the flag is checked separately
    // below.
    EXPECT_EQ(engine->GetCompression(handle), 0);
    ASSERT_EQ(engine->Seek(handle, 0, 2), 3000);
    // Appending has to unpack the chunk of 3000 bytes, extend it to 3100 and pack it again,
    // although no level was set on this handle.
    ASSERT_EQ(engine->Write(handle, data.data(), 100, nullptr), S_OK);
    engine->CloseFile(handle);
    CoFindData record{};
    CCoCFSSearchHandle* search = nullptr;
    ASSERT_EQ(engine->FindFirst(&search, &record, u"z"), S_OK);
    engine->FindClose(search);
    EXPECT_EQ(record.flags & kEntryCompressed, kEntryCompressed);
    Bytes expected = data;
    expected.insert(expected.end(), data.begin(), data.begin() + 100);
    EXPECT_TRUE(ReadAll(*engine, u"z", false) == expected);
}

TEST(CfsDataCompression, ZerosOfAFullChunkPackSmall) {
    ComPtr<ICoFile> host = ArchiveWith(u"z", kModes[1], Bytes(kChunkSize, 0), kChunkSize);
    const std::vector<StoredChunk> chain = Chain(FileBytes(host.Get()));
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_LT(chain[0].stored, 100u);
    EXPECT_EQ(chain[0].padded.size() % 16, 0u);
}

// --- Damage -------------------------------------------------------------------------------------

TEST(CfsDataDamage, AChainThatEndsEarlyFailsTheReadInsteadOfGivingOldBytes) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    {
        auto engine = CreateArchive(host.Get());
        CCoCFSFileHandler* handle = OpenForWriting(*engine, u"d", kModes[0]);
        WriteAll(*engine, handle, Pattern(200000));
        engine->CloseFile(handle);
        // A second file, so the cache holds buffers with other data.
        handle = OpenForWriting(*engine, u"other", kModes[0]);
        WriteAll(*engine, handle, Pattern(200000, 7));
        engine->CloseFile(handle);
    }
    Bytes archive = FileBytes(host.Get());
    const std::vector<StoredChunk> chain = Chain(archive);
    ASSERT_EQ(chain.size(), 4u);
    // The link is the first field of the header. The body and its checksum remain valid and the
    // entry still says 200000 bytes, so the missing chunks are the only thing that can give the
    // damage away.
    PutU32(archive, chain[1].unit * 16ull, 0);  // chunk 1 claims to be the last
    ComPtr<ICoFile> damaged = testing::MemFileWith(archive);
    auto engine = OpenArchive(damaged.Get(), true);
    // Fills the buffers of this engine with the other file's bytes. If the read below carried on
    // past the end of the chain, those bytes would be there to be returned as data.
    ReadAll(*engine, u"other", false);
    HRESULT hr = S_OK;
    const Bytes back = ReadAll(*engine, u"d", false, &hr);
    // The two chunks that were reached are still delivered, with their count, and the call reports
    // the failure. Callers have to look at the result and not only at the count.
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(back.size(), 2u * kChunkSize);
}

TEST(CfsDataDamage, ALoopInTheChainBehindACutFailsCleanly) {
    ComPtr<ICoFile> host = ArchiveWith(u"d", kModes[0], Pattern(200000));
    Bytes archive = FileBytes(host.Get());
    const std::vector<StoredChunk> chain = Chain(archive);
    // The links now run 1, 2, 3 and back to 1. The chain never reaches unit 0, so following it to
    // the end would not finish.
    PutU32(archive, chain[3].unit * 16ull, chain[1].unit);  // the last chunk links back
    ComPtr<ICoFile> damaged = testing::MemFileWith(archive);
    auto engine = OpenArchive(damaged.Get(), false);
    CCoCFSFileHandler* handle = nullptr;
    ASSERT_EQ(engine->OpenFile(&handle, u"d", kGenericWrite, kOpenExisting), S_OK);
    ASSERT_EQ(engine->Seek(handle, 100, 0), 100);
    // The cut would keep chunk 0 and free the rest. The loop has to be found before anything is
    // freed or the size is lowered; a cut given up halfway would leave an entry pointing to freed
    // extents.
    EXPECT_EQ(engine->SetEndOfFile(handle), E_FAIL);
    EXPECT_EQ(engine->GetSize(handle), 200000u) << "nothing changed";
    engine->CloseFile(handle);
}

// --- Reads in pieces ------------------------------------------------------------------------------

// Whole chunks that a read covers go straight into the caller's memory, the rest through a chunk
// buffer: any mix of the two on one handle gives the file's bytes, in every mode.
class CfsDataPieces : public ::testing::TestWithParam<Mode> {};

TEST_P(CfsDataPieces, ReadsOfAnySizesGiveTheFileBytes) {
    const Mode mode = GetParam();
    // Three full chunks and a short fourth of 101 bytes, so the direct path and the buffered path
    // are both needed to read it whole.
    const Bytes data = Pattern(3 * kChunkSize + 101);
    ComPtr<ICoFile> host = ArchiveWith(u"f", mode, data);
    auto engine = OpenArchive(host.Get(), true);
    ASSERT_NE(engine, nullptr);
    const std::vector<std::vector<DWORD>> patterns = {
        {kChunkSize},                         // chunk by chunk
        {1, kChunkSize},                      // never on a chunk start after the first byte
        {kChunkSize, 1, kChunkSize - 1},      // whole, then a chunk in two parts
        {2 * kChunkSize + 5},                 // two whole chunks and a bit of the third
        {1000},                               // small pieces only
        {kChunkSize - 1, 2, kChunkSize * 3},  // across a boundary, then the rest with the short last chunk
    };
    for (const std::vector<DWORD>& pattern : patterns) {
        SCOPED_TRACE("pattern starting " + std::to_string(pattern[0]));
        CCoCFSFileHandler* handle = nullptr;
        ASSERT_EQ(engine->OpenFile(&handle, u"f", kGenericRead, kOpenExisting), S_OK);
        if (mode.encrypted) {
            ASSERT_EQ(engine->SetReadKey(handle, kKey, kKeyLength), S_OK);
        }
        Bytes back(data.size() + 64, 0xCC);
        size_t at = 0;
        for (size_t step = 0; at < data.size(); ++step) {
            // The last entry of a pattern is repeated until the file ends. For the third pattern
            // the reads are 65520, 1 and 65519 bytes, two chunks so far, then 65519 again and the
            // remaining 102.
            const DWORD want = pattern[std::min(step, pattern.size() - 1)];
            DWORD done = 0;
            ASSERT_EQ(engine->Read(handle, back.data() + at, want, &done), S_OK);
            // A read may only come up short at the end of the file. Stopping early at a chunk
            // boundary counts as a failure here.
            ASSERT_EQ(done, std::min<size_t>(want, data.size() - at));
            at += done;
        }
        engine->CloseFile(handle);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << "bytes differ";
        // The 64 bytes behind the file's end must keep their filler. The request often asks for
        // more than is left, so a last chunk copied straight into the caller's memory with its
        // padding or at full length would be seen here.
        EXPECT_TRUE(std::all_of(back.begin() + data.size(), back.end(), [](BYTE b) { return b == 0xCC; }))
            << "a read wrote past what it returned";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CfsDataPieces, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// A handle that writes and reads sees what it wrote, whether its chunk is still in a buffer or
// stored already.
TEST(CfsData, AWriterReadsBackItsStoredAndItsBufferedChunks) {
    // A plain loop rather than a parameterised test; the trace names the mode in which a check
    // failed.
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        ComPtr<ICoFile> host = testing::NewMemFile();
        auto engine = CreateArchive(host.Get());
        CCoCFSFileHandler* handle = OpenForWriting(*engine, u"w", mode);
        ASSERT_NE(handle, nullptr);
        const Bytes data = Pattern(kChunkSize + 3000, 5);
        WriteAll(*engine, handle, data, static_cast<DWORD>(data.size()));  // chunk 0 stored, chunk 1 held
        ASSERT_EQ(engine->Seek(handle, 0, 0), 0);
        Bytes back(data.size());
        DWORD done = 0;
        // One read has to join a chunk that must be fetched back from the archive, and in some
        // modes decrypted and unpacked, with one still in memory. The key given for writing serves
        // for reading as well.
        ASSERT_EQ(engine->Read(handle, back.data(), static_cast<DWORD>(back.size()), &done), S_OK);
        EXPECT_EQ(done, data.size());
        EXPECT_TRUE(back == data);
        engine->CloseFile(handle);
    }
}

// An entry whose size is below what its one chunk stores (a damaged or hand-made archive) reads
// as many bytes as the entry says, as it always has, in every mode.
TEST(CfsDataDamage, AnEntrySmallerThanItsChunkReadsItsOwnSize) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const Bytes data = Pattern(5000, 3);
        Bytes archive = FileBytes(ArchiveWith(u"s", mode, data).Get());
        // Only the size in the entry is lowered. The chunk still stores all 5000 bytes with a
        // matching checksum, so the reader has to limit itself to the entry's 4000.
        PutU32(archive, FirstFileEntry(archive) + 16, 4000);
        ComPtr<ICoFile> damaged = testing::MemFileWith(archive);
        auto engine = OpenArchive(damaged.Get(), true);
        ASSERT_NE(engine, nullptr);
        HRESULT hr = E_FAIL;
        const Bytes back = ReadAll(*engine, u"s", mode.encrypted, &hr);
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(back == Bytes(data.begin(), data.begin() + 4000));
    }
}

// --- Time -----------------------------------------------------------------------------------------

TEST(CfsData, AChangeStampsTheTimeUnlessItWasSet) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = CreateArchive(host.Get());
    CCoCFSFileHandler* handle = OpenForWriting(*engine, u"t", kModes[0]);
    // The time is set before the data is written. The later write and the close must leave it
    // alone, so the setting holds for as long as this handle is open.
    ASSERT_EQ(engine->SetTime(handle, 5), S_OK);
    WriteAll(*engine, handle, Pattern(100));
    engine->CloseFile(handle);
    ULONGLONG time = 0;
    ASSERT_EQ(engine->OpenFile(&handle, u"t", kGenericWrite, kOpenExisting), S_OK);
    engine->GetTime(handle, &time);
    EXPECT_EQ(time, 5u) << "an explicit time is kept";
    engine->CloseFile(handle);  // no change: the time stays
    ASSERT_EQ(engine->OpenFile(&handle, u"t", kGenericWrite, kOpenExisting), S_OK);
    engine->GetTime(handle, &time);
    EXPECT_EQ(time, 5u);
    // The same file through another handle, where no time was set: the explicit time does not
    // protect the entry any more, and one byte is enough to replace it.
    ASSERT_EQ(engine->Write(handle, "x", 1, nullptr), S_OK);
    engine->CloseFile(handle);
    ASSERT_EQ(engine->OpenFile(&handle, u"t", kGenericRead, kOpenExisting), S_OK);
    engine->GetTime(handle, &time);
    EXPECT_GT(time, 5u) << "a change stamps the time";
    engine->CloseFile(handle);
}

// --- Random operation sequences against a model ----------------------------------------------------

// Seeded sequences of writes, seeks (growth included), cuts and sizings on two files, with a
// commit, reopen and full comparison every few steps; every mode on its own file pair.
class CfsDataModel : public ::testing::TestWithParam<Mode> {};

// Each operation is applied to the engine and to a byte vector alongside. The seed is fixed, so a
// failure can be repeated, and the round and step in the message tell where it happened.
TEST_P(CfsDataModel, ContentsAndSizesFollowTheModelThroughReopens) {
    const Mode mode = GetParam();
    ComPtr<ICoFile> host = testing::NewMemFile();
    std::unique_ptr<CCoCFSLite> engine = CreateArchive(host.Get(), 0, 256);
    const WCHAR* names[2] = {u"one", u"two"};
    Bytes model[2];
    size_t largest = 0;
    // Both files are created empty first, because compression and key can only be chosen then. The
    // rounds below open them as existing files.
    for (const WCHAR* name : names) {
        CCoCFSFileHandler* h = OpenForWriting(*engine, name, mode);
        engine->CloseFile(h);
    }
    DWORD x = 12345;
    auto next = [&x](DWORD bound) {
        x = x * 1103515245u + 12345;
        // Drops the low bits, which repeat with short periods in a generator of this kind. The
        // bound must not be 0.
        return (x >> 8) % bound;
    };
    for (int round = 0; round < 12; ++round) {
        for (int f = 0; f < 2; ++f) {
            CCoCFSFileHandler* h = nullptr;
            ASSERT_EQ(engine->OpenFile(&h, names[f], kGenericWrite, kOpenExisting), S_OK);
            if (mode.encrypted) {
                // Needed at every opening: the key belongs to the handle and is not stored with
                // the file.
                ASSERT_EQ(engine->SetReadKey(h, kKey, kKeyLength), S_OK);
            }
            Bytes& m = model[f];
            for (int step = 0; step < 6; ++step) {
                const DWORD op = next(10);
                const DWORD at = next(static_cast<DWORD>(m.size()) + 70000);
                if (op < 5) {  // write at a random place, possibly past the end
                    const Bytes data = Pattern(next(140000), x);
                    ASSERT_GE(engine->Seek(h, static_cast<LONG>(at), 0), 0);
                    ASSERT_EQ(engine->Write(h, data.data(), static_cast<DWORD>(data.size()), nullptr), S_OK);
                    // Mirrors the engine: if the write starts behind the old end, the gap becomes
                    // zeros. It also covers a write of no bytes, where the seek alone has made the
                    // file longer.
                    if (m.size() < at + data.size()) m.resize(at + data.size(), 0);
                    std::copy(data.begin(), data.end(), m.begin() + at);
                } else if (op < 7) {  // size
                    // `at` may be below or above the current size, so this both cuts and grows.
                    ASSERT_EQ(engine->SetSize(h, at), S_OK);
                    m.resize(at, 0);
                } else if (op < 9) {  // cut at a random position inside
                    // An empty file has no position inside, and drawing one would divide by zero.
                    const DWORD cut = m.empty() ? 0 : next(static_cast<DWORD>(m.size()));
                    ASSERT_EQ(engine->Seek(h, static_cast<LONG>(cut), 0), cut);
                    ASSERT_EQ(engine->SetEndOfFile(h), S_OK);
                    m.resize(cut);
                } else {  // grow by seeking
                    ASSERT_EQ(engine->Seek(h, static_cast<LONG>(m.size() + at % 200000), 0),
                              static_cast<LONGLONG>(m.size() + at % 200000));
                    m.resize(m.size() + at % 200000, 0);
                }
                // Checked after every step, so a wrong size is reported where it arises and not
                // only when the contents are compared at the end of the round.
                ASSERT_EQ(engine->GetSize(h), m.size()) << "round " << round << " step " << step;
                largest = std::max(largest, m.size());
            }
            engine->CloseFile(h);
        }
        // Reopens after rounds 2, 5, 8 and 11. In the other rounds the same engine stays alive, so
        // the comparison covers its state in memory as well as what a fresh engine loads.
        if (round % 3 == 2) {
            engine.reset();
            engine = OpenArchive(host.Get(), false);
            ASSERT_NE(engine, nullptr);
        }
        for (int f = 0; f < 2; ++f) {
            HRESULT hr = E_FAIL;
            ASSERT_TRUE(ReadAll(*engine, names[f], mode.encrypted, &hr) == model[f]) << "round " << round;
            ASSERT_EQ(hr, S_OK);
        }
    }
    // Guards the test itself: if the drawn sizes became small, the sequences would no longer touch
    // the handling of long chains and would still pass.
    EXPECT_GT(largest, 3u * kChunkSize) << "the sequences reach several chunks";
    // Deleting both files gives every unit back: the archive shrinks to its metadata.
    for (const WCHAR* name : names) ASSERT_EQ(engine->DeleteFile(name), S_OK);
    ASSERT_EQ(engine->Commit(), S_OK);
    ULONGLONG size = 0;
    host->GetSize(&size);
    // The contents have been far larger than this, so a single chunk extent that was not given
    // back, if it is a large one, pushes the archive over the limit.
    EXPECT_LE(size, 512u + 1024u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CfsDataModel, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// --- Compact archives -----------------------------------------------------------------------------

TEST(CfsDataCompact, EachWriteReplacesTheContent) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    {
        // The last argument asks for a compact archive, the one before it for blocks of 16 bytes.
        // A file here is one record rather than a chain of chunks, hence the refusals of key,
        // level, seek and resizing while writing.
        auto engine = CreateArchive(host.Get(), 0, 16, true);
        ASSERT_NE(engine, nullptr);
        CCoCFSFileHandler* handle = nullptr;
        ASSERT_EQ(engine->OpenFile(&handle, u"c", kGenericWrite, kCreateNew), S_OK);
        EXPECT_EQ(engine->SetKey(handle, kKey, kKeyLength), E_FAIL);
        EXPECT_EQ(engine->SetCompression(handle, 9), E_FAIL);
        DWORD done = 0;
        ASSERT_EQ(engine->Write(handle, "0123456789", 10, &done), S_OK);
        EXPECT_EQ(done, 10u);
        // Written with the position at 10, yet nothing is appended: size and position both become
        // 4, and none of the ten earlier bytes belongs to the file any more.
        ASSERT_EQ(engine->Write(handle, "abcd", 4, &done), S_OK);
        EXPECT_EQ(engine->GetSize(handle), 4u);
        EXPECT_EQ(engine->GetPosition(handle), 4u);
        EXPECT_EQ(engine->Seek(handle, 5, 0), static_cast<LONGLONG>(E_FAIL));
        EXPECT_EQ(engine->SetEndOfFile(handle), E_FAIL);
        EXPECT_EQ(engine->SetSize(handle, 2), E_FAIL);
        EXPECT_FALSE(engine->IsEncrypted(handle));
        engine->CloseFile(handle);
    }
    const Bytes archive = FileBytes(host.Get());
    const size_t record = GetU32(archive, FirstFileEntry(archive) + 20) * 16ull;
    EXPECT_EQ(GetU32(archive, record), 0u);
    EXPECT_EQ(std::string(archive.begin() + record + 16, archive.begin() + record + 20), "abcd");
    // Header, data and rounding up in one step: (4 + 31) / 16 is 2 units, 32 bytes, for a 16-byte
    // header and 4 bytes padded to 16.
    EXPECT_EQ(GetU32(archive, record + 4), (4u + 31) / 16);
    EXPECT_EQ(GetU32(archive, record + 8), 4u);
    // Taken over the four data bytes alone. In a chunk the sum includes the padding, so the two
    // forms cannot share one check.
    EXPECT_EQ(GetU32(archive, record + 12), Crc32("abcd", 4));
    auto engine = OpenArchive(host.Get(), true);
    CCoCFSFileHandler* handle = nullptr;
    ASSERT_EQ(engine->OpenFile(&handle, u"c", kGenericRead, kOpenExisting), S_OK);
    char back[8] = {};
    DWORD done = 0;
    // Seeking within the file is allowed on a reading handle. From position 1 a request for 8
    // bytes gives the 3 that are left, and the next one succeeds with none.
    ASSERT_EQ(engine->Seek(handle, 1, 0), 1);
    EXPECT_EQ(engine->Read(handle, back, 8, &done), S_OK);
    EXPECT_EQ(std::string(back, done), "bcd");
    EXPECT_EQ(engine->Read(handle, back, 8, &done), S_OK);
    EXPECT_EQ(done, 0u);
    engine->CloseFile(handle);
    // An entry that claims more than its record holds is refused, not read past the record.
    Bytes damaged = archive;
    // Raises the size in the entry from 4 to 400 while the record keeps saying 4. Opening still
    // works, and the contradiction has to be found by the read.
    PutU32(damaged, FirstFileEntry(damaged) + 16, 400);
    ComPtr<ICoFile> copy = testing::MemFileWith(damaged);
    auto reader = OpenArchive(copy.Get(), true);
    ASSERT_EQ(reader->OpenFile(&handle, u"c", kGenericRead, kOpenExisting), S_OK);
    EXPECT_EQ(reader->Read(handle, back, 8, &done), E_FAIL);
    reader->CloseFile(handle);
}

}  // namespace
}  // namespace velmora::cfs
