// What the object blocks share: the collection of loaded objects into the current level and
// scene, the "Compatibility/KeepSAS" handling, the checked host path of a load, the trace
// sources. Engine thread only.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace object_blocks {

inline constexpr char kLoaderSource[] = "UserObjectLoader";
inline constexpr char kCopySource[] = "UserObjectCopy";
inline constexpr char kKeepSas[] = "Compatibility/KeepSAS";
inline constexpr uint32_t kLoadFlags = 0x23;
inline constexpr uint32_t kLoadFlagsDynamic = 0x33;

// Pins shared by "UserBB Object Loader" and "Object Load".
enum LoaderPin : int {
    kInLoad = 0,
    kInUnload = 1,
    kParamFile = 0,
    kParamMasterName = 1,
    kParamFilterClass = 2,
    kParamAddToScene = 3,
    kParamReuseMeshes = 4,
    kParamReuseMaterials = 5,
    kSettingDynamic = 0,
    kSettingKeepActivity = 1,
    kOutLoadedObjects = 0,
    kOutMasterObject = 1,
};

// A step of the collection the engine refused (a level add that failed, say).
struct CollectError : std::runtime_error {
    CKERROR code;
    CollectError(const char* what, CKERROR c) : std::runtime_error(what), code(c) {}
};

// What a collection needs besides the loaded ids.
struct CollectTarget {
    EngineContext* context = nullptr;
    EngineLevel* level = nullptr;        // the level the objects join
    EngineBehavior* owner = nullptr;     // writes "Loaded Objects" and "Master Object"
    std::string masterName;
    CK_CLASSID filterClass = CKCID_3DOBJECT;
    bool addToScene = true;
};

// The collection of a load, in three steps so that the loader can trace between them; ids that
// no longer resolve are skipped throughout. A step the engine refuses throws CollectError (an
// allocation std::bad_alloc): the caller then destroys the load with DestroyLoad.
struct Collected {
    CKObject* master = nullptr;
    EngineLevel* loadedLevel = nullptr;
    // What placing adds, in load order, as the listing found it: the scenes, and the other
    // scene objects but levels. Placing reads them instead of looking every id and class up
    // again: nothing between the two steps (a trace line) creates or destroys an object.
    std::vector<CKObject*> objects;
    std::vector<EngineScene*> scenes;
};
// Lists every loaded object in "Loaded Objects" (cleared first) and picks the master: of the
// filter class, named exactly so, or with no name asked for an entity without a parent; a later
// match replaces an earlier one.
Collected ListLoadedObjects(const CollectTarget& target, const std::vector<EngineObjectId>& loaded);
// Merges a loaded level into the target level and destroys it (it leaves "Loaded Objects"), or
// else adds the objects to the level and, with add-to-scene, to the current scene.
void PlaceLoadedObjects(const CollectTarget& target, const std::vector<EngineObjectId>& loaded, Collected& collected);
// Sets "Master Object" and signals "Loaded Objects".
void PublishCollected(const CollectTarget& target, const Collected& collected);
// The three in order.
void CollectLoadedObjects(const CollectTarget& target, const std::vector<EngineObjectId>& loaded);

// Destroys every object of a load that still exists, which also takes them out of levels,
// scenes and groups, and clears "Loaded Objects" of `owner` (may be null).
void DestroyLoad(EngineContext* context, const std::vector<EngineObjectId>& loaded, EngineBehavior* owner);

// Destroys the objects listed in the owner's "Loaded Objects", clears it and signals it.
void UnloadListedObjects(EngineContext* context, EngineBehavior* owner);
// Clears "Loaded Objects" and signals it (message 9).
void ClearLoadedObjects(EngineBehavior* owner);

// Reads a Boolean or integer input or setting; `fallback` when it cannot be read.
int32_t InputInt(const EngineBehavior* b, int index, int32_t fallback);
int32_t SettingInt(const EngineBehavior* b, int index, int32_t fallback);
std::string InputText(const EngineBehavior* b, int index);

// "Compatibility/KeepSAS": the value saved by a request, put back at every end of it.
int32_t SaveAndSetKeepSas(EngineContext* context, int32_t value);
void RestoreKeepSas(EngineContext* context, int32_t saved);

// The host path of a load: `name` resolved on data-path category 1, then checked to lie inside
// the game folder or a data folder of the path manager. On refusal returns false and says why
// in *reason.
bool ResolveHostPath(EngineContext* context, const std::string& name, std::string* resolved, std::string* reason);

}  // namespace object_blocks
