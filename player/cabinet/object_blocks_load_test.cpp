// "Object Load" through the engine's block bench, with a game archive packed and opened by the
// real framework as the player opens its game: the archive first, then the disk, the error
// codes, the archive file released on every path, and the reshaping of its duplicate inputs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/velmora.h"
#include "platform/win32/file.h"
#include "player/app/framework_refs.h"
#include "player/cabinet/object_blocks_testing.h"

namespace {

using cabinet::testing::ContextSnapshot;
using cabinet::testing::kFamily;
using cabinet::testing::ObjectBench;
using cabinet::testing::Snapshot;

// Loads small compositions through the block from a real archive, from the disk and from neither,
// then checks the fired output, the error code and the objects in the context. OpenArchive packs
// entries and reopens the result as the global archive the block reads; CloseArchive drops the
// framework and thereby proves that the block released its files. Archive and disk copies of one
// name hold differently named objects, so the object that appears tells where it came from. Tests
// of failure compare context snapshots, and tests of the inputs send messages and look at the
// parameters.
constexpr int kLoaded = 0, kUnloaded = 1, kFailed = 2;
constexpr int kOutError = 2;
// Type ids are spelled out here instead of taken from the block's sources, so a changed id there
// shows up as a failure.
constexpr EngineGuid kBooleanType{0x1AD52A8E, 0x5E741920};
constexpr EngineGuid kOnDuplicateType{0x09694A19, 0x35A2358B};

// Builds the text of a composition with one 3D object, whose name is all a test needs to recognise
// its origin.
std::string Solo(const char* name) { return std::string("VMCOMP 1\nobject @a 3d-object \"") + name + "\"\n"; }

class ObjectLoad : public ObjectBench {
protected:
    // Runs after a test stopped by a failed ASSERT too, so the global archive does not leak into
    // the next test; it has to go before the base class tears down.
    void TearDown() override {
        CloseArchive();
        ObjectBench::TearDown();
    }
    // Packs `entries` (archive name, bytes) into "game.vmo" in the data folder and opens it as
    // the player's game archive.
    void OpenArchive(const std::vector<std::pair<std::u16string, std::string>>& entries) {
        ASSERT_TRUE(SUCCEEDED(VelmoraCreate(&velmora_)));
        ASSERT_TRUE(SUCCEEDED(velmora_->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(&utility_))));
        const std::string path = data_ + "/game.vmo";
        // Widens byte by byte, which is right only for a plain ASCII path.
        const std::u16string wide(path.begin(), path.end());
        ICoStorage* archive = nullptr;
        ASSERT_TRUE(SUCCEEDED(utility_->GetFS()->CreateArchive(&archive, reinterpret_cast<const WCHAR*>(wide.c_str()), 0, 4096)));
        for (const auto& [name, bytes] : entries) {
            // For "objects\a.nmo" the cut is at 7 and the directory is "objects"; "family.nmo" has
            // no backslash and needs no directory.
            const size_t cut = name.find_last_of(u'\\');
            if (cut != std::u16string::npos && cut > 0) {
                const std::u16string dir = name.substr(0, cut);
                // Not checked, because entries sharing a directory ask for it again: both.nmo and
                // junk.nmo each create "objects".
                archive->CreateDirectory(reinterpret_cast<const WCHAR*>(dir.c_str()));
            }
            ICoFile* file = nullptr;
            ASSERT_TRUE(SUCCEEDED(archive->OpenFile(&file, reinterpret_cast<const WCHAR*>(name.c_str()), GENERIC_WRITE,
                                                    CREATE_ALWAYS)));
            EXPECT_EQ(file->WriteBytes(bytes.data(), static_cast<DWORD>(bytes.size())), bytes.size());
            // Each written file is released before the archive is committed.
            file->Release();
        }
        ASSERT_TRUE(SUCCEEDED(archive->Commit()));
        archive->Release();
        // The writing handle is gone by now; the archive is opened anew into the global pointer
        // that the block's archive lookup uses.
        ASSERT_TRUE(SUCCEEDED(utility_->GetFS()->OpenArchive(&g_pGameArchive, reinterpret_cast<const WCHAR*>(wide.c_str()), TRUE)));
        ASSERT_NE(g_pGameArchive, nullptr);
    }
    // Closes the archive and the framework; nothing of the framework may stay alive, so every
    // archive file the block opened was released.
    void CloseArchive() {
        // Makes the call repeatable: a test may close the archive itself, and TearDown then finds
        // nothing to do.
        if (!velmora_) return;
        // The global references go first, then the two held here. The unload check has to come
        // last, as it reports S_OK only when no framework object is left.
        framework_refs::ReleaseAll();
        if (utility_) utility_->Release();
        velmora_->Release();
        utility_ = nullptr;
        velmora_ = nullptr;
        EXPECT_EQ(DllCanUnloadNow(), S_OK) << "a framework object is still alive";
    }
    EngineBehavior* Loader(const std::string& file) {
        EngineBehavior* b = Place("Object Load");
        if (b) {
            EXPECT_TRUE(bench_->SetInput(b, "File", file.c_str()));
        }
        return b;
    }
    // One "Load": the block ends within the run.
    void Load(EngineBehavior* b) {
        bench_->Activate(b, 0);
        // A result of 0 means the block is finished; unlike the copier, it needs no later frame.
        EXPECT_EQ(bench_->Run(b), 0);
    }
    static int32_t Error(EngineBehavior* b) {
        // A start value that is no expected code, so a read that stores nothing cannot pass for
        // one.
        int32_t v = 12345;
        EXPECT_EQ(ParameterGetValue(BehaviorGetOutputParameter(b, kOutError), &v), ENGINE_OK);
        return v;
    }

    // Null also means that no archive is open; CloseArchive goes by it.
    IVelmora* velmora_ = nullptr;
    ICoUtility* utility_ = nullptr;
};

TEST_F(ObjectLoad, IsDeclaredForTheNarrativesLibrary) {
    EngineDeclaration* d = Find("Object Load");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, 4);
    EXPECT_EQ(d->description, "Loads a local file, containing one or more objects");
    EXPECT_EQ(d->category, "Narratives/Object Management");
    EXPECT_EQ(d->guid, EngineGuid(0x7BD977D7, 0x26396C0C));
    EXPECT_EQ(d->authorGuid, EngineGuid(0x56495254, 0x4F4F4C53));
    EXPECT_EQ(d->authorName, "Virtools");
    EXPECT_EQ(d->version, 0x00010000u);
    EXPECT_EQ(d->compatibleClass, CKCID_BEOBJECT);
    EngineBehavior* b = Place("Object Load");
    ASSERT_NE(b, nullptr);
    const EnginePrototype* p = d->prototype;
    // Keeps the declaration order, so the comparisons below check the pin numbers as well as the
    // names.
    auto names = [](const std::vector<EnginePinDeclaration>& pins) {
        std::vector<std::string> out;
        for (const auto& pin : pins) out.push_back(pin.name);
        return out;
    };
    EXPECT_EQ(names(p->inputs), (std::vector<std::string>{"Load", "Unload"}));
    EXPECT_EQ(names(p->outputs), (std::vector<std::string>{"Loaded", "Unloaded", "Failed"}));
    EXPECT_EQ(names(p->inParameters), (std::vector<std::string>{"File", "Master Object Name", "Filter Class",
                                                                "Add To Current Scene", "Reuse Meshes",
                                                                "Reuse Materials/Textures"}));
    EXPECT_EQ(p->inParameters[2].defaultText, "3D Object");
    for (int i = 3; i < 6; ++i) EXPECT_EQ(p->inParameters[static_cast<size_t>(i)].defaultText, "TRUE") << i;
    std::vector<std::string> settings;
    // Settings are kept among the prototype's locals and told apart by a flag; each one is joined
    // with its default, as in "Dynamic=TRUE".
    for (const auto& l : p->locals) {
        EXPECT_TRUE(l.setting);
        settings.push_back(l.pin.name + "=" + l.pin.defaultText);
    }
    EXPECT_EQ(settings, (std::vector<std::string>{"Dynamic=TRUE", "Keep Starting Activity Status=FALSE",
                                                  "Advanced Duplicate Option=FALSE"}));
    EXPECT_EQ(names(p->outParameters), (std::vector<std::string>{"Loaded Objects", "Master Object", "Error"}));
    EXPECT_EQ(p->outParameters[2].type, EngineGuid(0x03F35054, 0x0CF137C5));
    EXPECT_EQ(p->prototypeFlags, 1u);
    EXPECT_EQ(p->callbackMask, 0xFFFFFFFFu);
}

TEST_F(ObjectLoad, ADotBackslashNameIsFoundInTheArchiveFirst) {
    // The same name exists on the disk with another object in it, so a lookup in the wrong order
    // would be noticed.
    Write("objects/a.nmo", Solo("From Disk"));
    OpenArchive({{u"objects\\a.nmo", kFamily}});
    EngineBehavior* b = Loader(".\\objects\\a.nmo");
    // The block itself sets 0 or 1 here, so a 5 found afterwards must have been put back.
    SetKeepSas(5);
    ASSERT_TRUE(bench_->SetSetting(b, "Keep Starting Activity Status", "TRUE"));
    Load(b);
    EXPECT_EQ(Fired(b), std::vector<int>{kLoaded});
    EXPECT_EQ(IdOf("From Disk"), 0u);
    // Ids in the order the objects were loaded; the comparison covers that order too.
    const std::vector<EngineObjectId> expected = {IdOf("Box Mesh"), IdOf("Parent"), IdOf("Child"), IdOf("Panel")};
    EXPECT_EQ(Listed(b), expected);
    // No master name is asked for, so the parentless entity of the filter class is picked.
    EXPECT_EQ(BehaviorGetOutputParameter(b, 1)->value.object, IdOf("Parent"));
    CKObject* parent = EngineContextGetObject(Ctx(), IdOf("Parent"));
    ASSERT_NE(parent, nullptr);
    EXPECT_TRUE(ObjectIsInScene(parent, LevelGetLevelScene(bench_->Level())));
    EXPECT_EQ(parent->GetObjectFlags() & 0x33u, 0x33u);
    EXPECT_EQ(KeepSas(), 5);
}

TEST_F(ObjectLoad, ArchiveThenDiskThenTheErrorCode) {
    struct Case {
        const char* file;
        bool archive;            // the game archive is open
        const char* loads;       // the object that appears, or null
        int32_t error;           // with "Failed"
    };
    // The junk row keeps the archive's error because the disk has no such file, which would
    // otherwise give the less useful "not found". The row with bad bytes never reaches the
    // archive, so its code comes from the path check.
    const Case cases[] = {
        {"objects\\both.nmo", true, "Archived", 0},
        {" \tobjects\\disk.nmo  ", true, "On Disk", 0},  // host fallback, white space trimmed
        {"objects\\none.nmo", true, nullptr, ENGINE_ERR_FILE_NOT_FOUND},
        {"objects\\both.nmo", false, "Both On Disk", 0},  // no archive: the host path only
        {".\\objects\\junk.nmo", true, nullptr, ENGINE_ERR_NOT_COMPOSITION},  // in the archive, not loadable
        {"..\\x.nmo", true, nullptr, ENGINE_ERR_PATH_REFUSED},
        {"C:\\x.nmo", true, nullptr, ENGINE_ERR_PATH_REFUSED},
        {"objects\\\xFF\xFE.nmo", true, nullptr, ENGINE_ERR_PATH_REFUSED},  // not CP936: no archive, refused on disk
    };
    Write("objects/both.nmo", Solo("Both On Disk"));
    Write("objects/disk.nmo", Solo("On Disk"));
    Write("x.nmo", Solo("Above"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Opened anew for each case that wants it; the remaining case runs with no archive at all.
        if (c.archive) OpenArchive({{u"objects\\both.nmo", Solo("Archived")}, {u"objects\\junk.nmo", "not a composition"}});
        EngineBehavior* b = Loader(c.file);
        SetKeepSas(9);
        // Taken after the block is placed, so that a failed load has to leave exactly this state.
        const ContextSnapshot before = Snapshot(Ctx());
        Load(b);
        EXPECT_EQ(KeepSas(), 9);
        if (c.loads) {
            EXPECT_EQ(Fired(b), std::vector<int>{kLoaded});
            EXPECT_NE(IdOf(c.loads), 0u);
            EXPECT_EQ(Listed(b), std::vector<EngineObjectId>{IdOf(c.loads)});
            // Input 1 is "Unload": it must take away what this load listed and empty the list,
            // which also clears the way for the next case.
            bench_->Activate(b, 1);
            EXPECT_EQ(bench_->Run(b), 0);
            EXPECT_EQ(Fired(b), std::vector<int>{kUnloaded});
            // An id of 0 means that no object of that name is left.
            EXPECT_EQ(IdOf(c.loads), 0u);
            EXPECT_TRUE(Listed(b).empty());
        } else {
            EXPECT_EQ(Fired(b), std::vector<int>{kFailed});
            // Checked for failures only, since the block does not write a code when it succeeds.
            EXPECT_EQ(Error(b), c.error);
            EXPECT_EQ(Snapshot(Ctx()), before);
        }
        // Closing inside the loop checks each case for an archive file left open, including those
        // whose load failed.
        CloseArchive();
    }
}

TEST_F(ObjectLoad, AFailingLevelAddTakesTheLoadBack) {
    OpenArchive({{u"family.nmo", kFamily}});
    EngineBehavior* b = Loader("family.nmo");
    const ContextSnapshot before = Snapshot(Ctx());
    // The failure strikes while the objects join the level, after the archive load has succeeded,
    // so the block has complete objects to take back.
    EngineControlFailLevelAddAfter(1);
    Load(b);
    EXPECT_EQ(Fired(b), std::vector<int>{kFailed});
    // The code is the one the collection's exception carried, passed on unchanged.
    EXPECT_EQ(Error(b), ENGINE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Snapshot(Ctx()), before);
    // The list may have been filled before the failing step, so it is checked apart from the
    // context.
    EXPECT_TRUE(Listed(b).empty());
}

TEST_F(ObjectLoad, AdvancedDuplicateOptionReshapesTheInputsAndBack) {
    EngineBehavior* b = Place("Object Load");
    ASSERT_EQ(BehaviorGetInputParameterCount(b), 6);
    // Off and input 5 present: messages 11 and 13 change nothing.
    bench_->Deliver(b, ENGINE_MSG_SETTINGS_EDITED);
    ASSERT_EQ(BehaviorGetInputParameterCount(b), 6);

    ASSERT_TRUE(bench_->SetSetting(b, "Advanced Duplicate Option", "TRUE"));
    bench_->Deliver(b, ENGINE_MSG_SETTINGS_EDITED);
    ASSERT_EQ(BehaviorGetInputParameterCount(b), 5);
    EngineParameter* in4 = BehaviorGetInputParameter(b, 4);
    EXPECT_EQ(in4->Name(), "On Duplicate");
    EXPECT_EQ(ParameterGetType(in4), kOnDuplicateType);
    // Starts at -1 so that the 1 below must have come from the parameter.
    int32_t v = -1;
    EXPECT_EQ(ParameterGetValue(in4, &v), ENGINE_OK);
    EXPECT_EQ(v, 1);
    // The other message leads to the same code; with five inputs the shape already fits and
    // nothing is removed again.
    bench_->Deliver(b, ENGINE_MSG_LOADED);
    EXPECT_EQ(BehaviorGetInputParameterCount(b), 5) << "already reshaped";

    ASSERT_TRUE(bench_->SetSetting(b, "Advanced Duplicate Option", "FALSE"));
    // Sent with the load message this time, to show that it restores the inputs just as the
    // settings message does.
    bench_->Deliver(b, ENGINE_MSG_LOADED);
    ASSERT_EQ(BehaviorGetInputParameterCount(b), 6);
    EXPECT_EQ(BehaviorGetInputParameter(b, 4)->Name(), "Reuse Meshes");
    EXPECT_EQ(ParameterGetType(BehaviorGetInputParameter(b, 4)), kBooleanType);
    EXPECT_EQ(BehaviorGetInputParameter(b, 5)->Name(), "Reuse Materials/Textures");
    // Both switches must come back as on: input 4, turned back from a mode, and input 5, created
    // again.
    for (int i = 4; i < 6; ++i) {
        v = -1;
        EXPECT_EQ(ParameterGetValue(BehaviorGetInputParameter(b, i), &v), ENGINE_OK);
        EXPECT_EQ(v, 1) << i;
    }
}

// A linked source parameter is renamed with its input, both ways; the composition gives it.
TEST_F(ObjectLoad, ALinkedSourceFollowsTheRename) {
    // Saved with the option on but with the input and its source still under the old name, so
    // loading alone has to trigger the reshaping.
    const std::string comp =
        "VMCOMP 1\n"
        "level @l \"Linked Level\"\n"
        "parameter @p \"Reuse Meshes\" \"Boolean\" \"TRUE\"\n"
        "behavior @b 0x7BD977D7,0x26396C0C owner @l\n"
        "  setting \"Advanced Duplicate Option\" \"TRUE\"\n"
        "  in \"Reuse Meshes\" source @p\n";
    EngineFile* f = EngineContextCreateFile(Ctx());
    ASSERT_EQ(FileOpenMemory(f, comp.data(), static_cast<uint32_t>(comp.size()), 3), ENGINE_OK);
    EngineObjectArray* array = EngineCreateObjectArray();
    ASSERT_EQ(FileLoadData(f, array), ENGINE_OK);  // message 11 reshapes it
    EngineContextDeleteFile(Ctx(), f);
    EngineBehavior* b = nullptr;
    // The array holds the level and the parameter as well, so the block is found by its kind and
    // not by position.
    for (int i = 0; i < ObjectArrayGetCount(array); ++i) {
        CKObject* o = ObjectArrayGetObject(array, Ctx(), i);
        if (o && EngineIsKindOf(o, CKCID_BEHAVIOR)) b = static_cast<EngineBehavior*>(o);
    }
    // Frees the list of ids only; the loaded objects stay in the context and `b` remains usable.
    EngineDeleteObjectArray(array);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(BehaviorGetInputParameterCount(b), 5);
    EngineParameter* source = ParameterGetSource(BehaviorGetInputParameter(b, 4));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Name(), "On Duplicate");
    // The same source object is followed through the way back, so the rename must happen in place
    // and not by linking a new one.
    ASSERT_TRUE(bench_->SetSetting(b, "Advanced Duplicate Option", "FALSE"));
    bench_->Deliver(b, ENGINE_MSG_SETTINGS_EDITED);
    EXPECT_EQ(BehaviorGetInputParameterCount(b), 6);
    EXPECT_EQ(source->Name(), "Reuse Meshes");
}

TEST_F(ObjectLoad, TheDuplicateOptionSetsTheLoadModes) {
    // An object of the same name has to exist before the load, or there would be no duplicate to
    // handle.
    bench_->CreateObject(CKCID_3DOBJECT, "Twin");
    Write("twin.nmo", Solo("Twin"));
    EngineBehavior* b = Loader("twin.nmo");
    ASSERT_TRUE(bench_->SetSetting(b, "Advanced Duplicate Option", "TRUE"));
    // The message comes first because the input called "On Duplicate" does not exist until the
    // block is reshaped.
    bench_->Deliver(b, ENGINE_MSG_SETTINGS_EDITED);
    ASSERT_TRUE(bench_->SetInput(b, "On Duplicate", "Rename"));
    Load(b);
    ASSERT_EQ(Fired(b), std::vector<int>{kLoaded});
    EXPECT_NE(IdOf("Twin (2)"), 0u) << "renamed, as mode 2 does";
    // "Use Current": the existing object stands for the file's; nothing new is listed.
    ASSERT_TRUE(bench_->SetInput(b, "On Duplicate", "Use Current"));
    // Counted after the first load, so "Twin (2)" is included and the second load must add nothing
    // to it.
    const size_t objects = Snapshot(Ctx()).objects.size();
    Load(b);
    ASSERT_EQ(Fired(b), std::vector<int>{kLoaded});
    EXPECT_EQ(Snapshot(Ctx()).objects.size(), objects);
}

}  // namespace
