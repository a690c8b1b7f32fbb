// Damaged archives: one good archive, changed in one place at a time. Each must be refused at
// open, or open and then fail the operation that meets the damage, cleanly: no crash, no hang,
// and a refused writable open writes nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_test_support.h"

namespace velmora::cfs {
namespace {

using plat::com::ComPtr;
using testing::EntryOffset;
using testing::FileBytes;
using testing::GetU32;
using testing::PutU32;
using Bytes = std::vector<BYTE>;

std::u16string Name(const char* prefix, int i) {
    const std::string text = prefix + std::to_string(100 + i).substr(1);
    return std::u16string(text.begin(), text.end());
}

// The good archive:
//   first block (unit 32): root (slot 2), a (7), b (12), f.txt (17), b\c (22), p00..p19 (27..126)
//   units 96..159: free (a released block); the link at unit 96 names the highest free extent
//   third block (unit 160): r
//   units 224..227: the two chunks of f.txt (15 bytes), at 224 and 226
//   units from 228: the highest free extent
constexpr DWORD kChunkA = 224;
constexpr DWORD kChunkB = 226;
constexpr size_t kRoot = EntryOffset(32, 2);
constexpr size_t kA = EntryOffset(32, 7);
constexpr size_t kF = EntryOffset(32, 17);
constexpr size_t kC = EntryOffset(32, 22);
constexpr size_t kP19 = EntryOffset(32, 122);

const Bytes& GoodArchive() {
    static const Bytes archive = [] {
        ComPtr<ICoFile> host = testing::NewMemFile();
        {
            auto engine = testing::CreateArchive(host.Get());
            engine->CreateDirectory(u"a");
            engine->CreateDirectory(u"b");
            testing::MakeFile(*engine, u"f.txt");
            engine->CreateDirectory(u"b/c");
            for (int i = 0; i < 20; ++i) engine->CreateDirectory(Name("p", i).c_str());
            for (int i = 0; i < 25; ++i) engine->CreateDirectory(Name("q", i).c_str());
            engine->CreateDirectory(u"r");
        }
        Bytes raw = FileBytes(host.Get());
        Bytes chunks(64, 0);
        PutU32(chunks, 0, kChunkB);
        PutU32(chunks, 4, 2);
        PutU32(chunks, 8, 10);
        PutU32(chunks, 36, 2);  // the second chunk's header is at unit 226, byte 32 of the four units
        PutU32(chunks, 40, 5);
        testing::AppendAllocated(raw, chunks);
        PutU32(raw, kF + 16, 15);
        PutU32(raw, kF + 20, kChunkA);
        host = testing::MemFileWith(raw);
        {
            auto engine = testing::OpenArchive(host.Get(), false);
            for (int i = 0; i < 25; ++i) engine->RemoveDirectory(Name("q", i).c_str());
        }
        return FileBytes(host.Get());
    }();
    return archive;
}

std::u16string GoodTree() {
    std::u16string tree = u"\\a/\n\\b/\n\\b\\c/\n\\f.txt 15\n";
    for (int i = 0; i < 20; ++i) tree += u"\\" + Name("p", i) + u"/\n";
    return tree + u"\\r/\n";
}

TEST(CfsDamage, TheGoodArchiveIsAsDescribed) {
    const Bytes& raw = GoodArchive();
    ASSERT_EQ(raw.size(), 228u * 16);
    EXPECT_EQ(GetU32(raw, 44), 64u);  // lowest free extent {64, 96}
    EXPECT_EQ(GetU32(raw, 48), 96u);
    EXPECT_EQ(GetU32(raw, 96 * 16), 228u);  // its link to the highest
    EXPECT_EQ(raw[kP19 + 28], 'p');
    EXPECT_EQ(GetU32(raw, 32 * 16), 160u);  // first block: next is the third
    for (bool readOnly : {true, false}) {
        ComPtr<ICoFile> host = testing::MemFileWith(raw);
        auto engine = testing::OpenArchive(host.Get(), readOnly);
        ASSERT_TRUE(engine);
        EXPECT_EQ(testing::Tree(*engine), GoodTree());
    }
    ComPtr<ICoFile> host = testing::MemFileWith(raw);
    auto engine = testing::OpenArchive(host.Get(), false);
    ASSERT_EQ(engine->DeleteFile(u"f.txt"), S_OK);
    ASSERT_EQ(engine->CreateDirectory(u"zzz"), S_OK);
}

struct Damage {
    const char* what;
    std::function<void(Bytes&)> mutate;
    HRESULT open;                                // the result of a writable open
    std::function<void(CCoCFSLite&)> probe = {};  // run when the open succeeds
};

void Set32(Bytes& b, size_t at, DWORD v) { PutU32(b, at, v); }

// Probes: the operation that meets the damage fails, and walking the tree ends.
void LookupFails(CCoCFSLite& e, const char16_t* path) {
    EXPECT_EQ(e.Exists(path), 0);
    EXPECT_EQ(e.CreateDirectory(u"zzz"), E_FAIL);
}

// Makes directories until one is refused: the refusal is E_FAIL, and comes after some were made
// (there is room in the third block) but long before the names run out.
void FillUntilRefused(CCoCFSLite& e) {
    HRESULT hr = S_OK;
    int made = 0;
    while (made < 100 && (hr = e.CreateDirectory(Name("z", made).c_str())) == S_OK) ++made;
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_GT(made, 0);
    EXPECT_LT(made, 100);
    EXPECT_TRUE(e.IsDirectory(Name("z", 0).c_str()));
}

const Damage kDamages[] = {
    {"forty bytes", [](Bytes& b) { b.resize(40); }, E_FAIL},
    {"empty file", [](Bytes& b) { b.clear(); }, E_FAIL},
    {"wrong magic", [](Bytes& b) { b[3] = 'f'; }, kNotAnArchive},
    {"chunk size 4096", [](Bytes& b) { Set32(b, 16, 4096); }, E_FAIL},
    {"block size 0", [](Bytes& b) { Set32(b, 20, 0); }, E_FAIL},
    {"block size 24", [](Bytes& b) { Set32(b, 20, 24); }, E_FAIL},
    {"unit size 8", [](Bytes& b) { Set32(b, 12, 8); }, E_FAIL},
    {"first block of 63 units", [](Bytes& b) { Set32(b, 36, 63); }, E_FAIL},
    {"first block in the header area", [](Bytes& b) { Set32(b, 40, 16); }, E_FAIL},
    {"first block past the allocated space", [](Bytes& b) { Set32(b, 40, 200); }, E_FAIL},
    {"first block in free space", [](Bytes& b) { Set32(b, 40, 64); }, E_FAIL},
    {"first block past the file", [](Bytes& b) { b.resize(40 * 16); }, E_FAIL},
    {"highest free extent wraps", [](Bytes& b) { Set32(b, 52, 0xFFFFFFFF); }, E_FAIL},
    {"highest free extent above 4 GiB", [](Bytes& b) { Set32(b, 56, 0x10000001); Set32(b, 52, 5); }, E_FAIL},
    {"lowest free extent in the header area", [](Bytes& b) { Set32(b, 48, 16); }, E_FAIL},
    {"lowest free extent above the highest", [](Bytes& b) { Set32(b, 48, 300); }, E_FAIL},
    {"lowest free extent without units", [](Bytes& b) { Set32(b, 44, 0); }, E_FAIL},
    {"lowest free extent runs into the highest", [](Bytes& b) { Set32(b, 44, 200); }, E_FAIL},
    {"free link back to itself", [](Bytes& b) { Set32(b, 96 * 16, 96); Set32(b, 96 * 16 + 4, 64); }, E_FAIL},
    {"free link into used space", [](Bytes& b) { Set32(b, 96 * 16, 100); Set32(b, 96 * 16 + 4, 8); }, E_FAIL},
    {"free link past the highest", [](Bytes& b) { Set32(b, 96 * 16, 230); Set32(b, 96 * 16 + 4, 5); }, E_FAIL},
    {"free link cut off by the file's end",
     [](Bytes& b) { Set32(b, 48, 300); Set32(b, 56, 400); Set32(b, 52, 0xFFFFFFFF - 400); }, E_FAIL},
    {"free link over the third block",
     [](Bytes& b) { Set32(b, 96 * 16, 170); Set32(b, 96 * 16 + 4, 10); Set32(b, 170 * 16, 228); },
     S_OK, [](CCoCFSLite& e) { EXPECT_EQ(e.Exists(u"r"), 0); }},
    {"root's own slot wrong", [](Bytes& b) { b[kRoot + 6] = 3; }, E_FAIL},
    {"root not a directory", [](Bytes& b) { b[kRoot + 2] = 0; }, E_FAIL},
    {"root without a name", [](Bytes& b) { b[kRoot] = 0; }, E_FAIL},
    {"free run past the block", [](Bytes& b) { Set32(b, 32 * 16 + 8, 5); Set32(b, 32 * 16 + 12, 200); }, E_FAIL},
    {"free run over live entries", [](Bytes& b) { Set32(b, 32 * 16 + 8, 10); Set32(b, 32 * 16 + 12, 7); }, E_FAIL},
    {"first child in slot 200", [](Bytes& b) { b[kRoot + 5] = 200; }, S_OK,
     [](CCoCFSLite& e) { LookupFails(e, u"a"); }},
    {"first child in the header area", [](Bytes& b) { Set32(b, kRoot + 20, 5); }, S_OK,
     [](CCoCFSLite& e) { LookupFails(e, u"a"); }},
    {"first child far past the file", [](Bytes& b) { Set32(b, kRoot + 20, 0x0FFFFFF0); }, S_OK,
     [](CCoCFSLite& e) { LookupFails(e, u"a"); }},
    {"name past the block", [](Bytes& b) { b[kP19] = 20; }, S_OK, [](CCoCFSLite& e) { LookupFails(e, u"r"); }},
    {"sibling loop", [](Bytes& b) { b[kF + 7] = 7; }, S_OK, [](CCoCFSLite& e) { LookupFails(e, u"r"); }},
    // The list that loops gets no name index: names before the loop are found by walking it, in
    // any case of A to Z, as through an index.
    {"sibling loop, names before it in another case", [](Bytes& b) { b[kF + 7] = 7; }, S_OK,
     [](CCoCFSLite& e) {
         EXPECT_EQ(e.IsDirectory(u"A"), 1);
         EXPECT_EQ(e.IsDirectory(u"B"), 1);
         EXPECT_EQ(e.Exists(u"F.Txt"), 1);
         EXPECT_EQ(e.Exists(u"\\B\\C"), 1);
         EXPECT_EQ(e.RemoveDirectory(u"A"), S_OK);
         EXPECT_EQ(e.Exists(u"a"), 0);
     }},
    {"sibling is itself", [](Bytes& b) { b[kA + 7] = 7; }, S_OK, [](CCoCFSLite& e) { LookupFails(e, u"r"); }},
    {"sibling inside another entry", [](Bytes& b) { b[kA + 7] = 3; }, S_OK,
     [](CCoCFSLite& e) { LookupFails(e, u"r"); }},
    {"sibling in a block over the first", [](Bytes& b) { Set32(b, kP19 + 24, 40); }, S_OK,
     [](CCoCFSLite& e) { LookupFails(e, u"r"); }},
    {"directory below itself",
     [](Bytes& b) { b[kC + 4] = 12; b[kC + 5] = 12; Set32(b, kC + 16, 32); Set32(b, kC + 20, 32); }, S_OK,
     [](CCoCFSLite& e) {
         EXPECT_EQ(e.IsDirectory(u"b/c/b/c/b"), 1);
         EXPECT_EQ(e.MoveFile(u"b", u"b/c/b2"), E_FAIL);
         EXPECT_EQ(e.RemoveDirectory(u"b/c"), E_ACCESSDENIED);
     }},
    {"last child that is not the last", [](Bytes& b) { b[kRoot + 4] = 7; }, S_OK,
     [](CCoCFSLite& e) { EXPECT_EQ(e.CreateDirectory(u"zzz"), E_FAIL); }},
    {"chunk of 70000 stored bytes", [](Bytes& b) { Set32(b, kChunkA * 16 + 8, 70000); }, S_OK,
     [](CCoCFSLite& e) {
         CCoCFSFileHandler* h = nullptr;
         EXPECT_EQ(e.OpenFile(&h, u"f.txt", kGenericRead, kOpenExisting), E_FAIL);
         EXPECT_EQ(h, nullptr);
     }},
    {"chunk without units", [](Bytes& b) { Set32(b, kChunkA * 16 + 4, 0); }, S_OK,
     [](CCoCFSLite& e) {
         CCoCFSFileHandler* h = nullptr;
         EXPECT_EQ(e.OpenFile(&h, u"f.txt", kGenericRead, kOpenExisting), E_FAIL);
         EXPECT_EQ(e.DeleteFile(u"f.txt"), E_FAIL);
     }},
    {"chunk past the allocated space", [](Bytes& b) { Set32(b, kChunkA * 16 + 4, 1000); }, S_OK,
     [](CCoCFSLite& e) {
         CCoCFSFileHandler* h = nullptr;
         EXPECT_EQ(e.OpenFile(&h, u"f.txt", kGenericRead, kOpenExisting), E_FAIL);
     }},
    {"chunk chain loop", [](Bytes& b) { Set32(b, kChunkB * 16, kChunkA); }, S_OK,
     [](CCoCFSLite& e) {
         EXPECT_EQ(e.DeleteFile(u"f.txt"), E_FAIL);
         EXPECT_EQ(e.Exists(u"f.txt"), 1);  // nothing was freed, nothing removed
     }},
    {"chunk chain into free space", [](Bytes& b) { Set32(b, kChunkB * 16, 100); }, S_OK,
     [](CCoCFSLite& e) { EXPECT_EQ(e.DeleteFile(u"f.txt"), E_FAIL); }},
    {"file data in an index block", [](Bytes& b) { Set32(b, kF + 20, 32); }, S_OK,
     [](CCoCFSLite& e) {
         CCoCFSFileHandler* h = nullptr;
         EXPECT_EQ(e.OpenFile(&h, u"f.txt", kGenericRead, kOpenExisting), E_FAIL);
         EXPECT_EQ(e.DeleteFile(u"f.txt"), E_FAIL);
     }},
    {"block chain loop", [](Bytes& b) { Set32(b, 32 * 16, 32); }, S_OK,
     [](CCoCFSLite& e) { EXPECT_EQ(e.CreateDirectory(u"zzz"), E_FAIL); }},
    {"block chain back link wrong", [](Bytes& b) { Set32(b, 160 * 16 + 4, 96); }, S_OK,
     [](CCoCFSLite& e) { EXPECT_EQ(e.CreateDirectory(u"zzz"), E_FAIL); }},
    // Loops behind the first block: met once the third block is full, whichever block the
    // search for room starts from; creating stops there instead of going round.
    {"block chain loop at the third block", [](Bytes& b) { Set32(b, 160 * 16, 160); }, S_OK, FillUntilRefused},
    // A ring whose every block names the one before it: only meeting the block the search
    // started from again tells that it went round.
    {"block chain ring of the first and third blocks",
     [](Bytes& b) {
         Set32(b, 160 * 16, 32);
         Set32(b, 32 * 16 + 4, 160);
     },
     S_OK, FillUntilRefused},
};

class CfsDamaged : public ::testing::TestWithParam<size_t> {};

TEST_P(CfsDamaged, IsRefusedOrFailsCleanly) {
    const Damage& d = kDamages[GetParam()];
    SCOPED_TRACE(d.what);
    Bytes raw = GoodArchive();
    d.mutate(raw);
    {
        ComPtr<ICoFile> host = testing::MemFileWith(raw);
        HRESULT hr = S_OK;
        auto engine = testing::OpenArchive(host.Get(), false, &hr);
        EXPECT_EQ(hr, d.open);
        if (engine) {
            if (d.probe) d.probe(*engine);
            // Whatever else is there can be walked, changed and committed without harm.
            testing::Tree(*engine);
            engine->CreateDirectory(u"later");
            engine->DeleteFile(u"f.txt");
            engine.reset();
            auto again = testing::OpenArchive(host.Get(), true);
            if (again) testing::Tree(*again);
        } else {
            EXPECT_EQ(FileBytes(host.Get()), raw);  // a refused open writes nothing
        }
    }
    // Read-only, the same archive opens or is refused, and reads end.
    ComPtr<ICoFile> host = testing::MemFileWith(raw);
    auto engine = testing::OpenArchive(host.Get(), true);
    if (engine) testing::Tree(*engine);
}

INSTANTIATE_TEST_SUITE_P(Mutations, CfsDamaged, ::testing::Range<size_t>(0, std::size(kDamages)),
                         [](const auto& info) {
                             std::string name = kDamages[info.param].what;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace velmora::cfs
