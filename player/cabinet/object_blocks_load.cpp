// "Object Load", the engine's object-loading block, reworked for the player: it runs to the end
// on the engine thread and looks for its file in the open game archive first (loading it from
// memory), then on the disk. Declared for the engine's "Narratives" library.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/file.h"
#include "player/app/debug_trace.h"
#include "player/app/framework_refs.h"
#include "player/cabinet/object_blocks.h"
#include "player/cabinet/object_blocks_internal.h"

using namespace object_blocks;
using namespace engine_types;

namespace {

// Loads a file of objects within a single run of the block, first from the open game archive and
// then from the disk, and joins the result to the current level. ObjectLoadBehavior reads the
// inputs, sets engine-wide load options, loads into an id array and hands the ids to the shared
// collection; a failure on the way destroys what was loaded and fires "Failed" with a code.
// ObjectLoadCallback keeps the inputs in the shape the advanced setting asks for, and the
// behaviour relies on that when it reads input 4. The prototype's declaration order must match the
// pin numbers used here and in the shared enum.
enum : int {
    kOutLoaded = 0,
    kOutUnloaded = 1,
    kOutFailed = 2,
    kSettingAdvancedDuplicates = 2,
    kOutError = 2,
    kParamOnDuplicate = kParamReuseMeshes,  // input 4 while the advanced option is on
};

constexpr char kSource[] = "ObjectLoad";
// Not just labels: the callback compares the names of linked sources with these strings, so the
// declared name and the renamed one have to come from the same constants.
constexpr char kReuseMeshes[] = "Reuse Meshes";
constexpr char kReuseMaterials[] = "Reuse Materials/Textures";
constexpr char kOnDuplicateName[] = "On Duplicate";

// Pins are numbered by the order of the calls: "Filter Class" is the third input parameter and so
// kParamFilterClass, 2. Inserting or moving a line shifts the later numbers and breaks the enums.
CKERROR CreateObjectLoadPrototype(EnginePrototype** out) {
    EnginePrototype* p = CreateBehaviorPrototype("Object Load");
    // On this path *out is not written, so the caller has to go by the return code.
    if (!p) return ENGINE_ERR_NO_PROTOTYPE;
    PrototypeDeclareInput(p, "Load");
    PrototypeDeclareInput(p, "Unload");
    PrototypeDeclareOutput(p, "Loaded");
    PrototypeDeclareOutput(p, "Unloaded");
    PrototypeDeclareOutput(p, "Failed");
    PrototypeDeclareInParameter(p, "File", kString);
    PrototypeDeclareInParameter(p, "Master Object Name", kString);
    PrototypeDeclareInParameter(p, "Filter Class", kRegisteredClass, "3D Object");
    PrototypeDeclareInParameter(p, "Add To Current Scene", kBoolean, "TRUE");
    PrototypeDeclareInParameter(p, kReuseMeshes, kBoolean, "TRUE");
    PrototypeDeclareInParameter(p, kReuseMaterials, kBoolean, "TRUE");
    PrototypeDeclareSetting(p, "Dynamic", kBoolean, "TRUE");
    PrototypeDeclareSetting(p, "Keep Starting Activity Status", kBoolean, "FALSE");
    PrototypeDeclareSetting(p, "Advanced Duplicate Option", kBoolean, "FALSE");
    PrototypeDeclareOutParameter(p, "Loaded Objects", kObjectArray);
    PrototypeDeclareOutParameter(p, "Master Object", kObject);
    PrototypeDeclareOutParameter(p, "Error", kError);
    PrototypeSetFlags(p, 1);
    PrototypeSetFunction(p, ObjectLoadBehavior);
    // The mask has all bits set, so the callback itself picks out the messages it handles.
    PrototypeSetCallback(p, ObjectLoadCallback, 0xFFFFFFFFu, nullptr);
    *out = p;
    return ENGINE_OK;
}

std::string Trimmed(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    const size_t first = s.find_first_not_of(space);
    // Text of white space only, or empty, ends here; otherwise substr would be called with npos
    // and throw.
    if (first == std::string::npos) return {};
    // For " \tobjects\disk.nmo  " the first kept index is 2 and the last is 17, so 17 - 2 + 1 = 16
    // characters remain.
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The archive's name of `file`: one leading '.' dropped, converted from the thread's code page.
// False when the text does not convert.
bool ArchiveName(const std::string& file, std::u16string* out) {
    // Only a single dot goes: ".\objects\a.nmo" becomes "\objects\a.nmo", and "..\x.nmo" becomes
    // ".\x.nmo". White space is kept, so a padded name is looked up in the archive as it stands.
    std::string name = !file.empty() && file[0] == '.' ? file.substr(1) : file;
    if (name.empty()) return false;
    // The first call only measures. The length is passed explicitly, so no terminator is counted;
    // the string adds its own.
    const int units = MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, name.data(),
                                          static_cast<int>(name.size()), nullptr, 0);
    if (units <= 0) return false;
    out->assign(static_cast<size_t>(units), u'\0');
    // The second call must fill exactly the measured number of units, or the name counts as not
    // converted.
    return MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                               reinterpret_cast<LPWSTR>(out->data()), units) == units;
}

// Releases the archive file on every path out.
struct FileRef {
    // Owned reference; it stays null until OpenFile fills it, so the early returns release
    // nothing.
    ICoFile* file = nullptr;
    ~FileRef() {
        if (file) file->Release();
    }
};

// Loads `file` from the open game archive. ENGINE_ERR_FILE_NOT_FOUND when there is no archive,
// the name does not convert or the archive has no such file (or one too large for one block).
CKERROR LoadFromArchive(EngineContext* c, const std::string& file, EngineObjectArray* array, uint32_t flags) {
    if (!g_pGameArchive) return ENGINE_ERR_FILE_NOT_FOUND;
    std::u16string name;
    if (!ArchiveName(file, &name)) return ENGINE_ERR_FILE_NOT_FOUND;
    FileRef ref;
    // Success is accepted only together with a file pointer, since the code below uses it
    // unchecked.
    if (FAILED(g_pGameArchive->OpenFile(&ref.file, reinterpret_cast<const WCHAR*>(name.c_str()), GENERIC_READ,
                                        OPEN_EXISTING)) ||
        !ref.file)
        return ENGINE_ERR_FILE_NOT_FOUND;
    // Asks for the whole file from offset 0. The block is used while `ref` still holds the file:
    // the load in the return statement finishes before the destructor releases it.
    const BYTE* data = ref.file->LoadData(0, 0xFFFFFFFFu);
    if (!data) return ENGINE_ERR_FILE_NOT_FOUND;
    const DWORD size = ref.file->GetLength();
    // The engine keeps no pointer into the block, so the file may go right after.
    return EngineContextLoadFromMemory(c, size, data, array, flags);
}

}  // namespace

// Ties the GUID, by which saved compositions name the block, to the function that builds its
// prototype.
EngineDeclaration* DeclareObjectLoad() {
    EngineDeclaration* d = CreateObjectDeclaration("Object Load");
    DeclarationSetType(d, ENGINE_PLUGIN_BEHAVIOR);
    DeclarationSetDescription(d, "Loads a local file, containing one or more objects");
    DeclarationSetCategory(d, "Narratives/Object Management");
    DeclarationSetGuid(d, kObjectLoadGuid);
    DeclarationSetAuthorGuid(d, EngineGuid(0x56495254, 0x4F4F4C53));
    DeclarationSetAuthorName(d, "Virtools");
    DeclarationSetVersion(d, 0x00010000);
    DeclarationSetCreationFunction(d, CreateObjectLoadPrototype);
    DeclarationSetCompatibleClassId(d, CKCID_BEOBJECT);
    return d;
}

void RegisterObjectLoadBlock(EngineDeclarationList* list) { DeclarationListAdd(list, DeclareObjectLoad()); }

// "Load" is handled before "Unload", so with both inputs active one run loads the objects and then
// unloads them again.
int ObjectLoadBehavior(const EngineBehaviorContext& ctx) {
    EngineBehavior* b = ctx.behavior;
    EngineContext* c = ctx.context;
    if (BehaviorIsInputActive(b, kInLoad)) {
        // Cleared up front, so one activation gives one load whatever happens below.
        BehaviorActivateInput(b, kInLoad, false);
        const bool dynamic = SettingInt(b, kSettingDynamic, 1) != 0;
        // Changes a setting of the whole context. The function has no return between here and
        // RestoreKeepSas, and a new one would leave the changed value in force for other loads.
        const int32_t savedKeepSas = SaveAndSetKeepSas(c, SettingInt(b, kSettingKeepActivity, 0) != 0);
        CollectTarget t;
        t.context = c;
        // May still be null after the fallback; that case is turned into an error once the file
        // has loaded.
        t.level = ctx.currentLevel ? ctx.currentLevel : EngineContextGetCurrentLevel(c);
        t.owner = b;
        t.addToScene = InputInt(b, kParamAddToScene, 1) != 0;
        const std::string file = InputText(b, kParamFile);
        t.masterName = InputText(b, kParamMasterName);
        t.filterClass = InputInt(b, kParamFilterClass, CKCID_3DOBJECT);
        const uint32_t flags = dynamic ? kLoadFlagsDynamic : kLoadFlags;
        // With the option on, input 4 is a single duplicate mode and input 5 does not exist, so
        // one value goes to all four arguments: mode 2 gives 2, 2, 2, 2.
        if (SettingInt(b, kSettingAdvancedDuplicates, 0)) {
            const int32_t mode = InputInt(b, kParamOnDuplicate, 0);
            EngineContextSetAutomaticLoadMode(c, mode, mode, mode, mode);
        } else {
            // With the option off, the first two modes stay 0 and each "reuse" switch becomes 3 or
            // 0: meshes on and materials off gives 0, 0, 3, 0.
            EngineContextSetAutomaticLoadMode(c, 0, 0, InputInt(b, kParamReuseMeshes, 0) ? 3 : 0,
                                              InputInt(b, kParamReuseMaterials, 0) ? 3 : 0);
        }
        // The engine's own delete function is the deleter, so the array is freed on each way out.
        std::unique_ptr<EngineObjectArray, void (*)(EngineObjectArray*)> array(EngineCreateObjectArray(),
                                                                              EngineDeleteObjectArray);
        CKERROR r = ENGINE_ERR_FILE_NOT_FOUND;
        try {
            const CKERROR fromArchive = LoadFromArchive(c, file, array.get(), flags);
            r = fromArchive;
            if (r != ENGINE_OK) {
                // The disk load must start from an empty list, or ids from the archive attempt
                // would be taken for its own.
                ObjectArrayClear(array.get());
                std::string resolved, refusal;
                // Only the disk lookup uses the trimmed name; the trace below prints the text as
                // it was given.
                if (!ResolveHostPath(c, Trimmed(file), &resolved, &refusal)) {
                    TRACE_AT(kSource, kTraceError, "Object Load: path refused [%s]: %s", file.c_str(), refusal.c_str());
                    r = ENGINE_ERR_PATH_REFUSED;
                } else {
                    r = EngineContextLoadFile(c, resolved.c_str(), array.get(), flags);
                    // A file found in the archive but not loadable says more than "not on the disk".
                    if (r == ENGINE_ERR_FILE_NOT_FOUND && fromArchive != ENGINE_ERR_FILE_NOT_FOUND) r = fromArchive;
                }
            }
        } catch (const std::bad_alloc&) {
            // Ids already in the array are not lost: they are copied below, and the failure branch
            // destroys their objects.
            r = ENGINE_ERR_OUT_OF_MEMORY;
        }
        // Objects without a level to join count as a failed load. The changed code sends them to
        // the branch that destroys them.
        if (r == ENGINE_OK && !t.level) r = ENGINE_ERR_NOT_FOUND;
        // Copied once, so that the collection and the clean-up after it work on the same ids.
        const std::vector<EngineObjectId> loaded = array->ids;
        if (r == ENGINE_OK) {
            try {
                CollectLoadedObjects(t, loaded);
            } catch (const CollectError& e) {
                r = e.code;
            } catch (const std::bad_alloc&) {
                r = ENGINE_ERR_OUT_OF_MEMORY;
            }
            if (r != ENGINE_OK) {
                TRACE_AT(kSource, kTraceError, "Object Load: the objects of [%s] could not join the level", file.c_str());
                // The collection may already have filled "Loaded Objects", so the owner is passed
                // to have that list cleared too.
                DestroyLoad(c, loaded, b);
            }
        } else if (!loaded.empty()) {
            // Here the collection never ran, so no owner is passed and the list of an earlier load
            // stays as it was.
            DestroyLoad(c, loaded, nullptr);
        }
        // Placed after the clean-up and before the outputs, so success and failure both pass
        // through it.
        RestoreKeepSas(c, savedKeepSas);
        if (r == ENGINE_OK) {
            BehaviorActivateOutput(b, kOutLoaded, true);
        } else {
            BehaviorActivateOutput(b, kOutFailed, true);
            // Written only on failure, and only if the block has a third output parameter; the
            // value means something together with "Failed".
            if (BehaviorGetOutputParameterCount(b) > kOutError) BehaviorSetOutputValue(b, kOutError, static_cast<int32_t>(r));
        }
    }
    if (BehaviorIsInputActive(b, kInUnload)) {
        BehaviorActivateInput(b, kInUnload, false);
        // The output is set before the objects are destroyed, so this function does not touch the
        // block after the unload.
        BehaviorActivateOutput(b, kOutUnloaded, true);
        UnloadListedObjects(c, b);
    }
    return ENGINE_BEHAVIOR_DONE;
}

int ObjectLoadCallback(const EngineBehaviorContext& ctx) {
    EngineBehavior* b = ctx.behavior;
    switch (ctx.callbackMessage) {
    case ENGINE_MSG_RESET_DONE:
        // Only empties the list; the objects are not destroyed here.
        ClearLoadedObjects(b);
        break;
    case ENGINE_MSG_LOADED:
    case ENGINE_MSG_SETTINGS_EDITED: {
        // The setting says which shape is wanted and the count says which one is there: six inputs
        // mean two switches, five mean one mode.
        const bool advanced = SettingInt(b, kSettingAdvancedDuplicates, 0) != 0;
        const int count = BehaviorGetInputParameterCount(b);
        EngineParameter* in4 = BehaviorGetInputParameter(b, kParamOnDuplicate);
        if (!in4) break;
        EngineParameter* source = ParameterGetSource(in4);
        // True only while input 5 still exists. A repeated message therefore does nothing and does
        // not reset a mode the user has chosen since.
        if (advanced && count > kParamReuseMaterials) {
            // One duplicate mode replaces the two "reuse" switches.
            BehaviorRemoveInputParameter(b, kParamReuseMaterials);
            // The type is changed before the value is set, so that the 1 is stored as a value of
            // the new type.
            ParameterSetType(in4, engine_types::kOnDuplicate);
            ParameterSetValue(in4, static_cast<int32_t>(1));
            in4->SetName(kOnDuplicateName);
            // A linked source is renamed only if it still has the matching default name; one named
            // otherwise keeps its name.
            if (source && source->Name() == kReuseMeshes) source->SetName(kOnDuplicateName);
        } else if (!advanced && count == kParamReuseMaterials) {
            // The input goes back on at the end, where it gets index 5 again; if it cannot be
            // created, input 4 is still turned back.
            if (EngineParameter* in5 = BehaviorCreateInputParameter(b, kReuseMaterials, kBoolean))
                ParameterSetValue(in5, static_cast<int32_t>(1));
            ParameterSetType(in4, kBoolean);
            // Both switches come back as on, whatever duplicate mode was chosen before.
            ParameterSetValue(in4, static_cast<int32_t>(1));
            in4->SetName(kReuseMeshes);
            if (source && source->Name() == kOnDuplicateName) source->SetName(kReuseMeshes);
        }
        break;
    }
    default:
        break;
    }
    return ENGINE_BEHAVIOR_DONE;
}
