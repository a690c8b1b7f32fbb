// The 3D engine stand-in as the player and its building blocks call it: start-up and the plug-in
// manager, the context with its managers, levels and scenes, objects by id and class, composition
// readers, attributes, messages, variables, data paths, the time manager and the behaviour calls
// of building blocks. Functions take their subject first. A context belongs to the thread that
// created it; other threads may only load into arrays of their own (EngineContextLoadFile,
// EngineContextLoadFromMemory, the array calls) and post deferred calls.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/engine_behavior.h"
#include "platform/engine/engine_managers.h"
#include "platform/engine/engine_objects.h"
#include "platform/engine/engine_params.h"
#include "platform/engine/engine_types.h"

class EngineContext;
class EnginePluginManager;
class EngineFile;
class EngineObjectArray;
class EngineManager;
class EngineAttributeManager;
class EngineMessageManager;
class EngineRenderManager;
class EngineTimeManager;
class EnginePathManager;
class EngineVariableManager;
class EngineSoundManager;
class DX5InputManager;
struct EngineRasterizerInfo;

// ---- Plug-ins ---------------------------------------------------------------------------------

typedef CKERROR (*EnginePluginCallback)(EngineContext* context);
typedef void (*EngineDeclarationFunction)(EngineDeclarationList* list);
// A reader plug-in's factory; the stand-in's readers hand out null (the engine reads its own
// composition format itself).
typedef void* (*EngineReaderFactory)(int index);
// A rasterizer's initialisation function: describes its drivers (filled by the render half).
typedef void (*EngineRasterizerInitFunction)(EngineRasterizerInfo* info);

// The plug-in information record. AddStaticEntry copies it.
struct EnginePluginInfo {
    EngineGuid guid;
    int32_t type = 0;
    uint32_t version = 0;
    std::string description;
    std::string author;
    std::string summary;
    EnginePluginCallback init = nullptr;
    EnginePluginCallback exit = nullptr;
    char text[68] = {};
};

// A render driver's description. The player tests the words at bytes 16, 40 and 152.
struct EngineDriverDescription {
    char name[16] = {};
    int32_t hardware = 0;      // byte 16: non-zero for a hardware driver
    char reserved0[20] = {};
    int32_t software = 0;      // byte 40: zero for a usable driver
    char description[108] = {};
    uint32_t caps = 0;         // byte 152: 0x20 Direct3D 9 device, 0x800 OpenGL
    char reserved1[100] = {};
};
static_assert(offsetof(EngineDriverDescription, hardware) == 16);
static_assert(offsetof(EngineDriverDescription, software) == 40);
static_assert(offsetof(EngineDriverDescription, caps) == 152);

// Starts the engine: makes the plug-in manager. Calling it again while started does nothing.
CKERROR EngineStartUp();
// Closes every context still open (running exit callbacks), then empties the plug-in manager.
CKERROR EngineShutdown();
// The plug-in manager, or null before EngineStartUp.
EnginePluginManager* EngineGetPluginManager();
// Adds entry `index` of the module being registered: a copy of `info`, the declaration
// function and the reader factory (either may be null).
CKERROR PluginManagerAddStaticEntry(EnginePluginManager* pm, int index, const EnginePluginInfo* info,
                                    EngineDeclarationFunction declarations, EngineReaderFactory reader);
// Closes the module: the entries added since the last module must be exactly 0..count-1.
CKERROR PluginManagerRegisterStatic(EnginePluginManager* pm, const char* name, int count);
// Appends a rasterizer's initialisation function to the rasterizer list.
CKERROR PluginManagerAddRasterizer(EnginePluginManager* pm, EngineRasterizerInitFunction init);

// The stand-in modules linked into the player, in registration order (0..43).
constexpr int kEngineStandInModuleCount = 44;
const char* EngineModuleName(int module);
int EngineModuleEntryCount(int module);
int32_t EngineModuleType(int module);
// The module's information for entry `index` (one static record per module, refilled by each
// call), or null out of range.
const EnginePluginInfo* EngineModuleGetPluginInfo(int module, int index);
// The declaration function the entry carries, or null.
EngineDeclarationFunction EngineModuleDeclarationFunction(int module, int index);
// The module's reader factory (reader modules only), or null.
EngineReaderFactory EngineModuleReaderFactory(int module);
// The two rasterizers added before "ck2_3d": DirectX 9 and OpenGL 1.5.
EngineRasterizerInitFunction EngineRasterizerDirectX9();
EngineRasterizerInitFunction EngineRasterizerOpenGL();

// ---- Declarations and prototypes (called by plug-ins) -------------------------------------------

EngineDeclaration* CreateObjectDeclaration(const char* name);
void DeclarationSetType(EngineDeclaration* d, int32_t type);
void DeclarationSetVersion(EngineDeclaration* d, uint32_t version);
void DeclarationSetCreationFunction(EngineDeclaration* d, EnginePrototypeFunction f);
void DeclarationSetDescription(EngineDeclaration* d, const char* description);
void DeclarationSetCategory(EngineDeclaration* d, const char* category);
void DeclarationSetGuid(EngineDeclaration* d, EngineGuid guid);
void DeclarationSetAuthorGuid(EngineDeclaration* d, EngineGuid guid);
void DeclarationSetAuthorName(EngineDeclaration* d, const char* name);
void DeclarationSetCompatibleClassId(EngineDeclaration* d, CK_CLASSID cid);
void DeclarationNeedManager(EngineDeclaration* d, EngineGuid manager);
void DeclarationListAdd(EngineDeclarationList* list, EngineDeclaration* d);

// A new prototype, or null (also when the test hook says so).
EnginePrototype* CreateBehaviorPrototype(const char* name);
// Each returns the new pin's index.
int PrototypeDeclareInput(EnginePrototype* p, const char* name);
int PrototypeDeclareOutput(EnginePrototype* p, const char* name);
int PrototypeDeclareInParameter(EnginePrototype* p, const char* name, EngineGuid type,
                                const char* defaultText = nullptr);
int PrototypeDeclareOutParameter(EnginePrototype* p, const char* name, EngineGuid type,
                                 const char* defaultText = nullptr);
int PrototypeDeclareSetting(EnginePrototype* p, const char* name, EngineGuid type,
                            const char* defaultText = nullptr);
int PrototypeDeclareLocalParameter(EnginePrototype* p, const char* name, EngineGuid type,
                                   const char* defaultText = nullptr);
void PrototypeSetFunction(EnginePrototype* p, EngineBehaviorFunction f);
void PrototypeSetCallback(EnginePrototype* p, EngineBehaviorFunction f, uint32_t mask, void* argument);
void PrototypeSetFlags(EnginePrototype* p, uint32_t flags);
void PrototypeSetBehaviorFlags(EnginePrototype* p, uint32_t flags);

// ---- Context ------------------------------------------------------------------------------------

// Makes a context on `window` (may be null: headless). Runs the declaration functions, then the
// init callbacks, in registration order. ENGINE_ERR_NOT_STARTED before EngineStartUp.
CKERROR EngineCreateContext(EngineContext** out, void* window, int flags);
// Runs the exit callbacks once, waits for loads still running on other threads, discards the
// deferred calls and frees the context.
CKERROR EngineCloseContext(EngineContext* context);

CKERROR EngineContextPlay(EngineContext* context);
CKERROR EngineContextPause(EngineContext* context);
CKERROR EngineContextReset(EngineContext* context, int flags);
// Destroys every object of the compositions. Inside a behaviour run it makes them unreachable
// at once, destroys them when the run returns and skips the rest of that Process.
CKERROR EngineContextClearAll(EngineContext* context);
bool EngineContextIsPlaying(EngineContext* context);
// True while ClearAll or EngineCloseContext runs.
bool EngineContextIsClearing(EngineContext* context);
CKERROR EngineContextProcess(EngineContext* context);
// The context's value of "Player/Focus Lost Behavior".
int32_t EngineContextGetFocusLostBehavior(EngineContext* context);
void EngineContextSetLastCmoLoaded(EngineContext* context, const char* text);
const char* EngineContextGetLastCmoLoaded(EngineContext* context);
// Appends a line (code page 936) to the console.
void EngineContextOutputToConsole(EngineContext* context, const char* text);
// Runs `call` on the context's thread at the start of its next Process, in posting order.
// Callable from any thread.
void EngineContextPostCall(EngineContext* context, std::function<void()> call);

EngineManager* EngineContextGetManagerByGuid(EngineContext* context, EngineGuid guid);
EngineAttributeManager* EngineContextGetAttributeManager(EngineContext* context);
EngineMessageManager* EngineContextGetMessageManager(EngineContext* context);
EngineRenderManager* EngineContextGetRenderManager(EngineContext* context);
EngineTimeManager* EngineContextGetTimeManager(EngineContext* context);
EnginePathManager* EngineContextGetPathManager(EngineContext* context);
EngineVariableManager* EngineContextGetVariableManager(EngineContext* context);

EngineLevel* EngineContextGetCurrentLevel(EngineContext* context);
EngineScene* EngineContextGetCurrentScene(EngineContext* context);

// The object of `id`, or null (destroyed, never made, or not yet published).
CKObject* EngineContextGetObject(EngineContext* context, EngineObjectId id);
// EngineContextGetObject for `count` ids into out[0..count-1] (null for ids that resolve to nothing).
void EngineContextGetObjects(EngineContext* context, const EngineObjectId* ids, int count, CKObject** out);
// Asks the processor for the lines of `object` that the engine's own fields and an entity's
// pose and parent live in, ahead of a pass over many objects. Reads nothing.
inline void EnginePrefetchObject(const CKObject* object) {
    const char* p = reinterpret_cast<const char*>(object);
    for (int line = 0; line < 256; line += 64) __builtin_prefetch(p + line);
}
// Changes with every creation and destruction of an object in the context's table (0 for no
// context). Ids are never reused, so what was looked up by id while it is unchanged is still
// there, at the same address.
uint64_t EngineContextTableStamp(const EngineContext* context);
// Where that stamp is kept (null for no context), for a caller that reads it every frame; valid
// while the context lives.
const uint64_t* EngineContextTableStampAt(const EngineContext* context);
// Objects of exactly class `cid`: their number, and their ids in creation order (valid until
// the context's thread next creates or destroys an object).
int EngineContextGetObjectCountByClass(EngineContext* context, CK_CLASSID cid);
const EngineObjectId* EngineContextGetObjectIdsByClass(EngineContext* context, CK_CLASSID cid);
// A new array (the caller deletes it) of the objects of `cid`, with subclasses when `derived`.
EngineObjectArray* EngineContextGetObjectListByClass(EngineContext* context, CK_CLASSID cid, int derived);
// True when `object` is of class `cid` or derived from it.
bool EngineIsKindOf(const CKObject* object, CK_CLASSID cid);
bool EngineClassIsDerivedFrom(CK_CLASSID cid, CK_CLASSID base);

// Creates an object at run time (in no level or scene). Behaviours and parameters are not made
// this way. Null for a class that cannot be created.
CKObject* EngineContextCreateObject(EngineContext* context, CK_CLASSID cid, const char* name, int options);
// Destroys an object (and its behaviours and parameters). During a run the memory goes when
// the run returns; the object is unreachable at once.
CKERROR EngineContextDestroyObject(EngineContext* context, CKObject* object, int flags, void* dependencies);
CKERROR EngineContextDestroyObjects(EngineContext* context, const EngineObjectId* ids, int count,
                                    int flags, void* dependencies);
// A new array of copies of the objects in `ids`, in input order; null when the engine cannot
// make them (the test hook EngineControlFailNextCopy).
EngineObjectArray* EngineContextCopyObjects(EngineContext* context, EngineObjectArray* ids,
                                            int32_t dependencies, uint32_t flags, int reserved);
// Loads the objects of a composition into `array`; the current level is not changed, and `flags`
// stay in the object flags of every object made. From the
// context's thread the objects are there at once; from another thread they become visible at
// the start of the context's next Process.
CKERROR EngineContextLoadFile(EngineContext* context, const char* path, EngineObjectArray* array, uint32_t flags);
CKERROR EngineContextLoadFromMemory(EngineContext* context, uint32_t size, const void* data,
                                    EngineObjectArray* array, uint32_t flags);
// Duplicate handling of later loads: 0 load a duplicate, 1 replace, 2 rename, 3 use existing.
void EngineContextSetAutomaticLoadMode(EngineContext* context, int objects, int behaviors, int meshes, int textures);

// ---- Composition readers ------------------------------------------------------------------------

EngineFile* EngineContextCreateFile(EngineContext* context);
void EngineContextDeleteFile(EngineContext* context, EngineFile* file);
// Parse and validate at once. 0, ENGINE_ERR_PLUGINS_MISSING (open and loadable), or an error
// (nothing open).
CKERROR FileOpenMemory(EngineFile* file, const void* data, uint32_t size, uint32_t options);
CKERROR FileOpenFile(EngineFile* file, const char* path, uint32_t options);
// The plug-ins the open composition needs, by category in type order; bit i of `present`
// (word i / 32) is set when the engine has guid i.
struct EnginePluginNeeds {
    int32_t category = 0;
    std::vector<EngineGuid> guids;
    std::vector<uint32_t> present;
};
const std::vector<EnginePluginNeeds>& FileGetMissingPlugins(EngineFile* file);
// Creates the open composition's objects, fills `array` (every object but parameters, in file
// order) and makes its level current.
CKERROR FileLoadData(EngineFile* file, EngineObjectArray* array);

// ---- Arrays -------------------------------------------------------------------------------------

EngineObjectArray* EngineCreateObjectArray();
void EngineDeleteObjectArray(EngineObjectArray* array);
int ObjectArrayGetCount(const EngineObjectArray* array);
EngineObjectId ObjectArrayGetId(const EngineObjectArray* array, int index);
CKObject* ObjectArrayGetObject(const EngineObjectArray* array, EngineContext* context, int index);
void ObjectArrayAddObject(EngineObjectArray* array, EngineObjectId id);
// Removes every occurrence of the object's id; false when there was none.
bool ObjectArrayRemoveObject(EngineObjectArray* array, const CKObject* object);
void ObjectArrayClear(EngineObjectArray* array);

// ---- Levels and scenes --------------------------------------------------------------------------

// Makes the level's starting scene (or its own scene) current and starts it.
CKERROR LevelLaunchScene(EngineLevel* level, EngineScene* scene, int flags, int reset);
EngineScene* LevelGetLevelScene(EngineLevel* level);
// Moves the other level's objects and scenes into `level`.
CKERROR LevelMerge(EngineLevel* level, EngineLevel* other, int flags);
void LevelBeginAddSequence(EngineLevel* level, bool begin);
CKERROR LevelAddScene(EngineLevel* level, EngineScene* scene);
// Scene objects only; also puts them in the level's own scene.
CKERROR LevelAddObject(EngineLevel* level, CKObject* object);
// LevelAddObject for `count` objects in order, with the level's scene found once: the same
// members in the same order and the same answer as one call per object. Stops at the first
// object LevelAddObject would refuse and answers its code; *added (optional) counts the objects
// added before it.
CKERROR LevelAddObjects(EngineLevel* level, CKObject* const* objects, int count, int* added = nullptr);
// With `dependencies` the children and the mesh of an entity join too.
CKERROR SceneAddObjectToScene(EngineScene* scene, CKObject* object, int dependencies);
CKERROR SceneRemoveObjectFromScene(EngineScene* scene, CKObject* object);
bool ObjectIsInScene(const CKObject* object, const EngineScene* scene);
const EngineScene::InitialState* SceneGetInitialState(const EngineScene* scene, const CKObject* object);
// Puts the object back into its initial state of the scene; false without one.
bool SceneRestoreInitialState(EngineScene* scene, CKObject* object);

// ---- Attributes, messages, variables, paths, time, input ----------------------------------------

// The type id of `name`, or -1.
int32_t AttributeManagerGetTypeByName(EngineAttributeManager* am, const char* name);
// Registers (or finds) a type; `parameterType` null for a type without a parameter.
int32_t AttributeManagerRegisterType(EngineAttributeManager* am, const char* name,
                                     const EngineGuid* parameterType);
bool ObjectHasAttribute(const CKObject* object, int32_t type);
CKERROR ObjectRemoveAttribute(CKObject* object, int32_t type);
// The attribute's parameter, or null (no such attribute, or a type without a parameter).
EngineParameter* ObjectGetAttributeParameter(const CKObject* object, int32_t type);
// Puts the attribute on the object (value text in the type's form; null: the default).
CKERROR ObjectSetAttribute(CKObject* object, int32_t type, const char* valueText);

int32_t MessageManagerAddMessageType(EngineMessageManager* mm, const char* name);
CKERROR MessageManagerSendMessageSingle(EngineMessageManager* mm, int32_t type, CKObject* recipient,
                                        CKObject* sender);

// ENGINE_ERR_NOT_FOUND for an unknown name.
CKERROR VariableManagerGetValue(EngineVariableManager* vm, const char* name, int32_t* out);
CKERROR VariableManagerSetValue(EngineVariableManager* vm, const char* name, int32_t value);

// Categories: 0 textures, 1 data, 2 sounds. Returns the folder's index or -1.
int PathManagerAddPath(EnginePathManager* pm, int category, const char* folder);
// Keeps `name` when it exists as given, else the first folder of the category holding it
// (from `start` + 1); ENGINE_ERR_NOT_FOUND with the name unchanged otherwise.
CKERROR PathManagerResolveFileName(EnginePathManager* pm, std::string& name, int category, int start);

// Writes the milliseconds left before the next render and process (<= 0: due; 0 without limit).
void TimeManagerGetTimeToWait(EngineTimeManager* tm, float* render, float* process);
void TimeManagerResetTimers(EngineTimeManager* tm, bool render, bool process);

void InputManagerPause(DX5InputManager* im, bool pause);

// ---- Parameters ---------------------------------------------------------------------------------

// Typed reads; `follow` 1 reads through linked sources. ENGINE_ERR_TYPE_MISMATCH (nothing
// written) for a value of another form; int32 reads take Integer, Boolean and enumerations;
// float reads take Float, Time (ms) and Percentage (fraction).
CKERROR ParameterGetValue(const EngineParameter* p, int32_t* out, int follow = 1);
CKERROR ParameterGetValue(const EngineParameter* p, float* out, int follow = 1);
CKERROR ParameterGetValue(const EngineParameter* p, VxVector* out, int follow = 1);
CKERROR ParameterGetValue(const EngineParameter* p, Vx2DVector* out, int follow = 1);
CKERROR ParameterGetValue(const EngineParameter* p, VxColor* out, int follow = 1);
CKERROR ParameterGetValue(const EngineParameter* p, VxRect* out, int follow = 1);
CKERROR ParameterGetValue(const EngineParameter* p, std::string* out, int follow = 1);
// Bounded copy of a String value, always terminated (size >= 1).
CKERROR ParameterGetString(const EngineParameter* p, char* buffer, size_t size, int follow = 1);
// The object of an object-typed parameter, or null.
CKObject* ParameterGetObject(const EngineParameter* p, int follow = 1);
EngineObjectArray* ParameterGetArray(EngineParameter* p);
CKERROR ParameterSetValue(EngineParameter* p, int32_t value);
CKERROR ParameterSetValue(EngineParameter* p, float value);
CKERROR ParameterSetValue(EngineParameter* p, const VxVector& value);
CKERROR ParameterSetValue(EngineParameter* p, const Vx2DVector& value);
CKERROR ParameterSetValue(EngineParameter* p, const VxColor& value);
CKERROR ParameterSetValue(EngineParameter* p, const VxRect& value);
CKERROR ParameterSetValue(EngineParameter* p, const char* text);
// Sets an object-typed value; ENGINE_ERR_TYPE_MISMATCH when the object is of another class.
CKERROR ParameterSetObject(EngineParameter* p, CKObject* object);
CKERROR ParameterSetValueFromText(EngineParameter* p, const char* text);
// The value in the type's text form (a linked parameter is followed to its source).
std::string ParameterGetValueAsText(const EngineParameter* p);
// The parameter at the end of the source chain.
const EngineParameter* ParameterFollowSource(const EngineParameter* p);
EngineParameter* ParameterGetSource(const EngineParameter* p);
// Links `p` to `source` (null unlinks). Refuses cycles and chains over 64.
CKERROR ParameterSetSource(EngineParameter* p, EngineParameter* source);
EngineGuid ParameterGetType(const EngineParameter* p);
// Changes the type; the value becomes the new type's default.
CKERROR ParameterSetType(EngineParameter* p, EngineGuid type);
// Tells the engine the value was written.
void ParameterOutDataChanged(EngineParameter* p);

// ---- Behaviours (called by building blocks) -----------------------------------------------------

bool BehaviorIsInputActive(const EngineBehavior* b, int input);
void BehaviorActivateInput(EngineBehavior* b, int input, bool active);
void BehaviorActivateOutput(EngineBehavior* b, int output, bool active);
bool BehaviorIsOutputFired(const EngineBehavior* b, int output);
int BehaviorGetInputCount(const EngineBehavior* b);
int BehaviorGetOutputCount(const EngineBehavior* b);
int BehaviorGetInputParameterCount(const EngineBehavior* b);
int BehaviorGetOutputParameterCount(const EngineBehavior* b);
int BehaviorGetLocalParameterCount(const EngineBehavior* b);
EngineParameter* BehaviorGetInputParameter(const EngineBehavior* b, int index);
EngineParameter* BehaviorGetOutputParameter(const EngineBehavior* b, int index);
EngineParameter* BehaviorGetLocalParameter(const EngineBehavior* b, int index);
// The input's value (followed to its source) read with the typed reads above.
template <class T>
CKERROR BehaviorGetInputValue(const EngineBehavior* b, int index, T* out) {
    return ParameterGetValue(BehaviorGetInputParameter(b, index), out, 1);
}
template <class T>
CKERROR BehaviorGetLocalValue(const EngineBehavior* b, int index, T* out) {
    return ParameterGetValue(BehaviorGetLocalParameter(b, index), out, 1);
}
template <class T>
CKERROR BehaviorSetOutputValue(EngineBehavior* b, int index, const T& value) {
    return ParameterSetValue(BehaviorGetOutputParameter(b, index), value);
}
template <class T>
CKERROR BehaviorSetLocalValue(EngineBehavior* b, int index, const T& value) {
    return ParameterSetValue(BehaviorGetLocalParameter(b, index), value);
}
// A pointer to the input's value: a NUL-terminated code page 936 text for String, the value
// record for the fixed forms (int32, float, VxVector ...). Null without a value.
const void* BehaviorGetInputReadPtr(const EngineBehavior* b, int index);
// A pointer to the output's value record for writing: int32, float, the vector records or an
// EngineObjectArray for ObjectArray. Null for String (set it with BehaviorSetOutputValue).
void* BehaviorGetOutputWritePtr(EngineBehavior* b, int index);
CKObject* BehaviorGetInputObject(const EngineBehavior* b, int index);
CKObject* BehaviorGetLocalObject(const EngineBehavior* b, int index);
CKERROR BehaviorSetOutputObject(EngineBehavior* b, int index, CKObject* object);
CKERROR BehaviorSetLocalObject(EngineBehavior* b, int index, CKObject* object);
// With the targetable flag: the target parameter's object, else the owner; null when that
// object is not of the declaration's compatible class.
CKObject* BehaviorGetTarget(const EngineBehavior* b);
CKObject* BehaviorGetOwner(const EngineBehavior* b);
uint32_t BehaviorGetVersion(const EngineBehavior* b);
uint32_t BehaviorGetFlags(const EngineBehavior* b);
void BehaviorSetFlags(EngineBehavior* b, uint32_t flags);
// Pins changed at run time. Return the new parameter or null.
EngineParameter* BehaviorCreateInputParameter(EngineBehavior* b, const char* name, EngineGuid type);
EngineParameter* BehaviorCreateOutputParameter(EngineBehavior* b, const char* name, EngineGuid type);
EngineParameter* BehaviorCreateLocalParameter(EngineBehavior* b, const char* name, EngineGuid type);
CKERROR BehaviorRemoveInputParameter(EngineBehavior* b, int index);
// In the current scene: the owner is a member (or the level). Active: also not marked inactive.
bool BehaviorIsInCurrentScene(const EngineBehavior* b);
bool BehaviorIsActiveInCurrentScene(const EngineBehavior* b);
