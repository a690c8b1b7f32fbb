// Building blocks: declarations (what a plug-in offers), prototypes (the pins a block declares)
// and behaviours (one placed block with its pins' state). The runtime that schedules
// behaviours lives in the context; this header holds the records and the function types.
#pragma once

#include <string>
#include <vector>

#include "platform/engine/engine_params.h"

class CKRenderContext;
class EngineScene;
class EngineLevel;
class EngineBehavior;
class EnginePrototype;

// What a behaviour function or callback is given.
struct EngineBehaviorContext {
    EngineBehavior* behavior = nullptr;
    EngineContext* context = nullptr;
    EngineLevel* currentLevel = nullptr;
    EngineScene* currentScene = nullptr;
    CKRenderContext* renderContext = nullptr;  // the level's render context, null without one
    int32_t callbackMessage = 0;
    void* callbackArgument = nullptr;
};

// A behaviour function or callback: 0 done, 1 run again next frame, other values are errors.
typedef int (*EngineBehaviorFunction)(const EngineBehaviorContext& context);
// A block's prototype-creation function: stores the prototype and returns 0, or an error.
typedef CKERROR (*EnginePrototypeFunction)(EnginePrototype** out);

// Callback messages. Message n is selected by mask bit 1 << (n - 2).
enum EngineCallbackMessage : int32_t {
    ENGINE_MSG_DESTROYED = 2,
    ENGINE_MSG_PLAY = 3,          // Play after a load or Reset
    ENGINE_MSG_RESET = 4,         // Reset begins
    ENGINE_MSG_PAUSE = 5,
    ENGINE_MSG_RESUME = 6,        // Play after Pause
    ENGINE_MSG_CREATED = 7,       // created at run time
    ENGINE_MSG_RESET_DONE = 9,
    ENGINE_MSG_LOADED = 11,
    ENGINE_MSG_PARAMS_EDITED = 12,
    ENGINE_MSG_SETTINGS_EDITED = 13,
    ENGINE_MSG_SCENE_CHANGED = 15,
    ENGINE_MSG_ACTIVATED = 16,
    ENGINE_MSG_DEACTIVATED = 17,
};
constexpr uint32_t EngineCallbackMask(int32_t message) {
    return message >= 2 && message < 34 ? 1u << (message - 2) : 0u;
}

// The engine's empty callback: ignores its message and answers 0.
int EngineEmptyCallback(const EngineBehaviorContext& context);

// One pin of a prototype.
struct EnginePinDeclaration {
    std::string name;
    EngineGuid type;          // parameters only
    std::string defaultText;  // parameters only
    bool hasDefault = false;
};

class EnginePrototype {
public:
    std::string name;
    std::vector<EnginePinDeclaration> inputs, outputs, inParameters, outParameters;
    // Settings and locals in one list in declaration order.
    struct Local {
        EnginePinDeclaration pin;
        bool setting = false;
    };
    std::vector<Local> locals;
    uint32_t prototypeFlags = 0;
    uint32_t behaviorFlags = 0;
    EngineBehaviorFunction function = nullptr;
    EngineBehaviorFunction callback = nullptr;
    uint32_t callbackMask = 0;
    void* callbackArgument = nullptr;
};

// What a plug-in declares for one block.
class EngineDeclaration {
public:
    std::string name;
    int32_t type = 0;
    uint32_t version = 0;
    EnginePrototypeFunction creationFunction = nullptr;
    std::string description;
    std::string category;
    EngineGuid guid;
    EngineGuid authorGuid;
    std::string authorName;
    CK_CLASSID compatibleClass = CKCID_BEOBJECT;
    std::vector<EngineGuid> neededManagers;
    // Made by the creation function when the first behaviour of the block is created.
    EnginePrototype* prototype = nullptr;
    CKERROR prototypeResult = 1;  // 1: not tried yet
};

// The list a plug-in's declaration function fills, in order.
class EngineDeclarationList {
public:
    std::vector<EngineDeclaration*> items;
};

class EngineBehavior : public CKObject {
public:
    EngineBehavior(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : CKObject(c, cid, id) {}
    struct Link {
        EngineObjectId behavior;
        int32_t input;
    };
    struct Input {
        std::string name;
        bool active = false;
    };
    struct Output {
        std::string name;
        bool fired = false;  // fired during the last run
        std::vector<Link> links;
    };
    // What Process reads of every behaviour in every frame comes first, so that it shares
    // as few cache lines as possible.
    EngineBehaviorFunction function = nullptr;
    EngineObjectId owner = 0;
    EngineObjectId target = 0;  // target parameter (0: none)
    bool runAgain = false;
    // Whether `owner` is a member of the scene whose membership stamp is `sceneStamp` (0: not
    // known yet), so Process tests membership with a compare while nothing changes.
    mutable bool ownerInScene = false;
    mutable EngineObjectId sceneOwner = 0;
    mutable uint64_t sceneStamp = 0;
    // Bookkeeping of the run in progress.
    bool consumedInRun = false;
    // The last error result reported on the console, 0 when none.
    int lastConsoleError = 0;
    std::vector<Input> inputs;
    std::vector<Output> outputs;
    EngineDeclaration* declaration = nullptr;
    uint32_t version = 0;
    uint32_t flags = 0;
    std::vector<EngineObjectId> inParameters, outParameters, locals;
    std::vector<bool> localIsSetting;
    EngineBehaviorFunction callback = nullptr;
    uint32_t callbackMask = 0;
    void* callbackArgument = nullptr;
    // Inputs activated when a scene in which the behaviour is active starts or is reset.
    std::vector<int32_t> startInputs;
};
