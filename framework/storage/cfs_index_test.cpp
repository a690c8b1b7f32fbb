// The engine's in-memory indexes (names per directory, where to look for free slots) against the
// archive itself: lookups after many creations, after mixed changes checked against a model, and
// placement that equals a search from the first block; and emptying a file of a compact archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framework/storage/cfs_key_map.h"
#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_test_support.h"

namespace velmora::cfs {
namespace {

using plat::com::ComPtr;
using testing::FileBytes;
using testing::GetU32;
using Bytes = std::vector<BYTE>;
using Names = std::vector<std::u16string>;

std::u16string Text(const char* format, int i) {
    char text[64];
    std::snprintf(text, sizeof text, format, i);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::u16string Upper(std::u16string s) {
    for (WCHAR& c : s) {
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - 32);
    }
    return s;
}

HRESULT WriteFile(CCoCFSLite& engine, const std::u16string& path, const std::string& data, DWORD disposition) {
    CCoCFSFileHandler* handle = nullptr;
    HRESULT hr = engine.OpenFile(&handle, path.c_str(), kGenericWrite, disposition);
    if (FAILED(hr)) return hr;
    DWORD done = 0;
    if (!data.empty()) hr = engine.Write(handle, data.data(), static_cast<DWORD>(data.size()), &done);
    engine.CloseFile(handle);
    return hr;
}

// The whole content of a file, or "<error>" when it cannot be opened or read.
std::string ReadFile(CCoCFSLite& engine, const std::u16string& path) {
    CCoCFSFileHandler* handle = nullptr;
    if (FAILED(engine.OpenFile(&handle, path.c_str(), kGenericRead, kOpenExisting))) return "<error>";
    std::string data(engine.GetSize(handle), '\0');
    DWORD done = 0;
    const HRESULT hr = data.empty() ? S_OK : engine.Read(handle, data.data(), static_cast<DWORD>(data.size()), &done);
    engine.CloseFile(handle);
    return SUCCEEDED(hr) && done == data.size() ? data : "<error>";
}

// Where each child of the root lives, read from the committed bytes by following the list.
std::map<std::u16string, std::pair<DWORD, DWORD>> RootPlacement(const Bytes& raw) {
    std::map<std::u16string, std::pair<DWORD, DWORD>> placed;
    const size_t root = testing::EntryOffset(GetU32(raw, 40), kRootSlot);
    DWORD block = GetU32(raw, root + 20);
    DWORD slot = raw[root + 5];
    while (block != 0 && placed.size() < 100000) {
        const size_t at = testing::EntryOffset(block, slot);
        std::u16string name;
        for (DWORD i = 0; i < raw[at]; ++i) name.push_back(static_cast<WCHAR>(raw[at + 28 + 2 * i] | raw[at + 29 + 2 * i] << 8));
        placed[name] = {block, slot};
        block = GetU32(raw, at + 24);
        slot = raw[at + 7];
    }
    return placed;
}

// Twenty thousand files in one directory: all there after a commit and a reopen, found by their
// name in any case of A to Z, each with its own content, and nothing found that was not made.
// The index's flat map against std::map through seeded runs of inserts, replacements, erases
// and lookups over a small key space, so runs of neighbouring slots form, wrap around the end of
// the array and are broken up by erases in every order; growth happens along the way.
TEST(CfsKeyMap, FollowsAModelThroughInsertsErasesAndGrowth) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        CoCFSKeyMap<DWORD> map;
        std::map<ULONGLONG, DWORD> model;
        const ULONGLONG keySpace = seed % 2 == 0 ? 40 : 3000;
        for (int step = 0; step < 6000; ++step) {
            const ULONGLONG key = random() % keySpace * 0x10001;  // keys with few differing bits
            const DWORD value = static_cast<DWORD>(random());
            switch (random() % 4) {
                case 0:
                    ASSERT_EQ(map.Insert(key, value), model.emplace(key, value).second);
                    break;
                case 1:
                    map.Assign(key, value);
                    model[key] = value;
                    break;
                case 2:
                    ASSERT_EQ(map.Erase(key), model.erase(key) == 1);
                    break;
                default: {
                    const DWORD* found = map.Find(key);
                    const auto expected = model.find(key);
                    ASSERT_EQ(found != nullptr, expected != model.end());
                    if (found != nullptr) {
                        ASSERT_EQ(*found, expected->second);
                    }
                }
            }
            ASSERT_EQ(map.Size(), model.size());
        }
        // Every key of the model is found with its value, and nothing else is held.
        for (const auto& [key, value] : model) {
            const DWORD* found = map.Find(key);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, value);
        }
        size_t visited = 0;
        map.ForEach([&](ULONGLONG key, DWORD value) {
            ++visited;
            EXPECT_EQ(model.at(key), value);
        });
        EXPECT_EQ(visited, model.size());
        map.Clear();
        EXPECT_EQ(map.Size(), 0u);
        EXPECT_EQ(map.Find(model.empty() ? 0 : model.begin()->first), nullptr);
    }
}

TEST(CfsIndex, TwentyThousandFilesInOneDirectoryAreAllFound) {
    constexpr int kFiles = 20000;
    ComPtr<ICoFile> host = testing::NewMemFile();
    {
        auto engine = testing::CreateArchive(host.Get());
        ASSERT_TRUE(engine);
        ASSERT_EQ(engine->CreateDirectory(u"\\d"), S_OK);
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_EQ(WriteFile(*engine, Text("\\d\\File-%05d.dat", i), std::to_string(i), kCreateNew), S_OK) << i;
        }
        // A second creation of any of them is refused: the index knows every name.
        EXPECT_EQ(WriteFile(*engine, u"\\d\\file-00000.DAT", "", kCreateNew), E_ACCESSDENIED);
        EXPECT_EQ(WriteFile(*engine, u"\\d\\FILE-19999.dat", "", kCreateNew), E_ACCESSDENIED);
        ASSERT_EQ(engine->Commit(), S_OK);
    }
    auto engine = testing::OpenArchive(host.Get(), true);
    ASSERT_TRUE(engine);
    for (int i = 0; i < kFiles; ++i) {
        const std::u16string path = Text("\\d\\File-%05d.dat", i);
        ASSERT_EQ(engine->Exists((i % 2 == 0 ? Upper(path) : path).c_str()), 1) << i;
        ASSERT_EQ(ReadFile(*engine, path), std::to_string(i)) << i;
    }
    EXPECT_EQ(engine->Exists(u"\\d\\File-20000.dat"), 0);
    EXPECT_EQ(engine->Exists(u"\\d\\File-0000.dat"), 0);
    EXPECT_EQ(testing::List(*engine, u"\\d\\*").size(), static_cast<size_t>(kFiles));
}

// Mixed changes in one directory, checked against a model of its list (the order in which
// entries were added): creations, deletions, renames in place and to other lengths, moves out
// and back, case-only renames. After every step lookups must agree with the model, and the
// enumeration (which walks the list itself) must give the model's order, live and after reopens.
TEST(CfsIndex, LookupsFollowEveryChangeOfTheList) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = testing::CreateArchive(host.Get());
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->CreateDirectory(u"\\d"), S_OK);
    ASSERT_EQ(engine->CreateDirectory(u"\\other"), S_OK);
    Names model;  // the names in \d, in list order
    std::mt19937 random(7);
    auto pick = [&] { return model[random() % model.size()]; };
    auto present = [&](const std::u16string& name) {
        return std::find(model.begin(), model.end(), name) != model.end();
    };
    int made = 0;
    for (int step = 0; step < 3000; ++step) {
        const unsigned op = model.size() < 50 ? 0 : random() % 6;
        std::u16string name;
        if (op == 0 || op == 1) {
            // Names of several lengths, so entries of several sizes share the blocks.
            name = Text(random() % 2 != 0 ? "f%d" : "a-longer-file-name-%d.txt", made++);
            const bool directory = op == 1;
            if (directory) {
                ASSERT_EQ(engine->CreateDirectory((u"\\d\\" + name).c_str()), S_OK);
            } else {
                ASSERT_EQ(WriteFile(*engine, u"\\d\\" + name, "x", kCreateNew), S_OK);
            }
            model.push_back(name);
        } else if (op == 2) {
            name = pick();
            const std::u16string path = u"\\d\\" + name;
            ASSERT_EQ(engine->IsDirectory(path.c_str()) != 0 ? engine->RemoveDirectory(path.c_str())
                                                              : engine->DeleteFile(path.c_str()),
                      S_OK);
            model.erase(std::find(model.begin(), model.end(), name));
        } else if (op == 3) {
            // Same length (in place for a file) or another length (a new entry at the end).
            name = pick();
            std::u16string renamed = name;
            if (random() % 2 != 0) {
                renamed[0] = renamed[0] == u'f' ? u'g' : renamed[0] == u'g' ? u'h' : u'f';
            } else {
                renamed += u"-r";
            }
            if (present(renamed)) continue;
            ASSERT_EQ(engine->MoveFile((u"\\d\\" + name).c_str(), (u"\\d\\" + renamed).c_str()), S_OK);
            ASSERT_EQ(engine->Exists((u"\\d\\" + renamed).c_str()), 1) << step;
            const bool inPlace = renamed.size() == name.size() && engine->IsDirectory((u"\\d\\" + renamed).c_str()) == 0;
            auto at = std::find(model.begin(), model.end(), name);
            if (inPlace) {
                *at = renamed;
            } else {
                model.erase(at);
                model.push_back(renamed);
            }
        } else if (op == 4) {
            // Out to another directory and back: a new entry at the end.
            name = pick();
            ASSERT_EQ(engine->MoveFile((u"\\d\\" + name).c_str(), (u"\\other\\" + name).c_str()), S_OK);
            EXPECT_EQ(engine->Exists((u"\\d\\" + name).c_str()), 0);
            ASSERT_EQ(engine->MoveFile((u"\\other\\" + name).c_str(), (u"\\d\\" + name).c_str()), S_OK);
            model.erase(std::find(model.begin(), model.end(), name));
            model.push_back(name);
        } else {
            // A case-only rename changes nothing.
            name = pick();
            ASSERT_EQ(engine->MoveFile((u"\\d\\" + name).c_str(), (u"\\d\\" + Upper(name)).c_str()), S_OK);
        }
        ASSERT_EQ(engine->Exists((u"\\d\\" + Upper(name)).c_str()), present(name) ? 1 : 0) << step;
        if (step % 500 == 499) {
            for (const std::u16string& n : model) ASSERT_EQ(engine->Exists((u"\\d\\" + n).c_str()), 1) << step;
            ASSERT_EQ(testing::List(*engine, u"\\d\\*"), model) << step;
            engine.reset();
            engine = testing::OpenArchive(host.Get(), false);
            ASSERT_TRUE(engine);
            ASSERT_EQ(testing::List(*engine, u"\\d\\*"), model) << step;
        }
    }
    for (const std::u16string& n : model) EXPECT_EQ(engine->Exists((u"\\d\\" + n).c_str()), 1);
    EXPECT_EQ(testing::List(*engine, u"\\other\\*"), Names{});
}

// Where a new entry goes does not depend on what the engine remembers: creations and removals
// of entries of many sizes place every entry exactly where a search from the first block (an
// engine just opened) places it, including after slots are freed in early blocks and after
// emptied blocks leave the chain.
TEST(CfsIndex, NewEntriesGoWhereASearchFromTheFirstBlockPutsThem) {
    auto run = [](bool reopenBeforeEachCreation) {
        ComPtr<ICoFile> host = testing::NewMemFile();
        auto engine = testing::CreateArchive(host.Get());
        std::mt19937 random(11);
        Names live;
        int made = 0;
        for (int step = 0; step < 1500; ++step) {
            if (live.size() < 40 || random() % 6 != 0) {
                std::u16string name = Text("e%d", made++);
                name.append(random() % 30, u'x');  // 5 to 13 slots
                if (reopenBeforeEachCreation) {
                    engine.reset();
                    engine = testing::OpenArchive(host.Get(), false);
                }
                if (engine->CreateDirectory(name.c_str()) != S_OK) return std::map<std::u16string, std::pair<DWORD, DWORD>>();
                live.push_back(name);
            } else {
                // Removals come in runs, so that whole blocks empty now and then.
                const size_t from = random() % live.size();
                const size_t count = std::min<size_t>(live.size() - from, 1 + random() % 6);
                for (size_t i = from; i < from + count; ++i) engine->RemoveDirectory(live[i].c_str());
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(from),
                           live.begin() + static_cast<std::ptrdiff_t>(from + count));
            }
        }
        engine.reset();
        return RootPlacement(FileBytes(host.Get()));
    };
    const auto placed = run(false);
    EXPECT_GT(placed.size(), 100u);
    EXPECT_EQ(placed, run(true));
}

// A damaged archive whose two directories list the same entry: lookups answer what each list
// says, and once the entry is removed through one list the other one is damaged and refused,
// exactly as a walk of the lists finds them.
TEST(CfsIndex, AnEntryListedByTwoDirectoriesIsNotHidden) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    {
        auto engine = testing::CreateArchive(host.Get());
        ASSERT_EQ(engine->CreateDirectory(u"a"), S_OK);  // slots 7..11 of the first block
        ASSERT_EQ(engine->CreateDirectory(u"b"), S_OK);  // 12..16
        ASSERT_EQ(WriteFile(*engine, u"a\\x", "x", kCreateNew), S_OK);  // 17..21
    }
    Bytes raw = FileBytes(host.Get());
    const size_t b = testing::EntryOffset(32, 12);
    ASSERT_EQ(raw[b + 28], 'b');
    raw[b + 4] = raw[b + 5] = 17;  // b's last and first child: a's x
    testing::PutU32(raw, b + 16, 32);
    testing::PutU32(raw, b + 20, 32);
    host = testing::MemFileWith(raw);
    auto engine = testing::OpenArchive(host.Get(), false);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->Exists(u"a\\x"), 1);
    EXPECT_EQ(engine->Exists(u"b\\x"), 1);
    EXPECT_EQ(engine->Exists(u"a\\x"), 1);
    ASSERT_EQ(engine->DeleteFile(u"b\\x"), S_OK);
    EXPECT_EQ(engine->Exists(u"b\\x"), 0);
    EXPECT_EQ(engine->Exists(u"a\\x"), 0);
    EXPECT_EQ(WriteFile(*engine, u"a\\y", "y", kCreateNew), E_FAIL);
    EXPECT_EQ(WriteFile(*engine, u"b\\y", "y", kCreateNew), S_OK);
    EXPECT_EQ(ReadFile(*engine, u"b\\y"), "y");
}

// --- Emptying a file of a compact archive ----------------------------------------------------------

class CfsCompactCreateAlways : public ::testing::Test {
protected:
    void SetUp() override {
        auto engine = testing::CreateArchive(host_.Get(), 0, 16, true);
        ASSERT_TRUE(engine);
        ASSERT_EQ(WriteFile(*engine, u"c", "0123456789abcdefghijklmnopqrstuvwxyz", kCreateNew), S_OK);
        ASSERT_EQ(WriteFile(*engine, u"after", "kept", kCreateNew), S_OK);
        ASSERT_EQ(engine->Commit(), S_OK);
    }
    ComPtr<ICoFile> host_ = testing::NewMemFile();
};

TEST_F(CfsCompactCreateAlways, EmptiesTheFileAndFreesItsRecord) {
    auto engine = testing::OpenArchive(host_.Get(), false);
    ASSERT_TRUE(engine);
    const DWORD freeBefore = engine->FreeCount();
    CCoCFSFileHandler* handle = nullptr;
    ASSERT_EQ(engine->OpenFile(&handle, u"c", kGenericWrite, kCreateAlways), S_OK);
    EXPECT_EQ(engine->GetSize(handle), 0u);
    EXPECT_EQ(engine->FreeCount(), freeBefore + (36 + 31) / 16);  // the record's units came back
    // Other sizes stay refused in a compact archive; one Write stores the new content.
    EXPECT_EQ(engine->SetSize(handle, 5), E_FAIL);
    DWORD done = 0;
    ASSERT_EQ(engine->Write(handle, "new", 3, &done), S_OK);
    ASSERT_EQ(engine->CloseFile(handle), S_OK);
    EXPECT_EQ(engine->FreeCount(), freeBefore + (36 + 31) / 16 - (3 + 31) / 16);
    ASSERT_EQ(engine->Commit(), S_OK);
    engine.reset();
    // The free chain reads back whole and the freed space is handed out again.
    engine = testing::OpenArchive(host_.Get(), false);
    ASSERT_TRUE(engine);
    EXPECT_EQ(ReadFile(*engine, u"c"), "new");
    EXPECT_EQ(ReadFile(*engine, u"after"), "kept");
    ASSERT_EQ(WriteFile(*engine, u"more", std::string(40, 'm'), kCreateNew), S_OK);
    ASSERT_EQ(WriteFile(*engine, u"c", "", kCreateAlways), S_OK);
    engine.reset();
    engine = testing::OpenArchive(host_.Get(), true);
    ASSERT_TRUE(engine);
    EXPECT_EQ(ReadFile(*engine, u"c"), "");
    EXPECT_EQ(ReadFile(*engine, u"more"), std::string(40, 'm'));
    EXPECT_EQ(ReadFile(*engine, u"after"), "kept");
}

// The entry is left like a new empty file: no size, no record.
TEST_F(CfsCompactCreateAlways, LeavesTheEntryLikeANewEmptyFile) {
    {
        auto engine = testing::OpenArchive(host_.Get(), false);
        ASSERT_TRUE(engine);
        ASSERT_EQ(WriteFile(*engine, u"c", "", kCreateAlways), S_OK);
    }
    const Bytes raw = FileBytes(host_.Get());
    // "c" is the first child of the root, in the slots after the root's.
    const size_t entry = testing::EntryOffset(32, 7);
    ASSERT_EQ(raw[entry], 1);
    EXPECT_EQ(raw[entry + 28], 'c');
    EXPECT_EQ(raw[entry + 2], 0);         // flags
    EXPECT_EQ(GetU32(raw, entry + 16), 0u);  // size
    EXPECT_EQ(GetU32(raw, entry + 20), 0u);  // no record
}

// Nothing is destroyed by an open that may not write, or when the record is damaged.
TEST_F(CfsCompactCreateAlways, RefusalsChangeNothing) {
    {
        auto engine = testing::OpenArchive(host_.Get(), true);
        ASSERT_TRUE(engine);
        CCoCFSFileHandler* handle = nullptr;
        EXPECT_EQ(engine->OpenFile(&handle, u"c", kGenericWrite, kCreateAlways), E_ACCESSDENIED);
    }
    {
        auto engine = testing::OpenArchive(host_.Get(), false);
        ASSERT_TRUE(engine);
        CCoCFSFileHandler* handle = nullptr;
        EXPECT_EQ(engine->OpenFile(&handle, u"c", kGenericRead, kCreateAlways), E_ACCESSDENIED);
        CCoCFSFileHandler* reader = nullptr;
        ASSERT_EQ(engine->OpenFile(&reader, u"c", kGenericRead, kOpenExisting), S_OK);
        EXPECT_EQ(engine->OpenFile(&handle, u"c", kGenericWrite, kCreateAlways), E_ACCESSDENIED);  // open
        engine->CloseFile(reader);
        EXPECT_EQ(ReadFile(*engine, u"c"), "0123456789abcdefghijklmnopqrstuvwxyz");
    }
    // A record that claims fewer units than its length needs is damage: the file stays.
    Bytes raw = FileBytes(host_.Get());
    const size_t record = GetU32(raw, testing::EntryOffset(32, 7) + 20) * 16ull;
    testing::PutU32(raw, record + 4, 1);
    ComPtr<ICoFile> damaged = testing::MemFileWith(raw);
    auto engine = testing::OpenArchive(damaged.Get(), false);
    ASSERT_TRUE(engine);
    const DWORD freeBefore = engine->FreeCount();
    CCoCFSFileHandler* handle = nullptr;
    EXPECT_EQ(engine->OpenFile(&handle, u"c", kGenericWrite, kCreateAlways), E_FAIL);
    EXPECT_EQ(engine->FreeCount(), freeBefore);
    EXPECT_EQ(engine->Exists(u"c"), 1);
}

}  // namespace
}  // namespace velmora::cfs
