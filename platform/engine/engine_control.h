// Controls of the engine stand-in that player code never needs: the logs tests and tools read,
// the reader's last error, the composition writer, and hooks that make the engine fail at a
// chosen point. Also the block test bench: a context on the manual clock with given
// declaration functions, in which a test places, feeds and runs one behaviour.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

struct EngineSoundLogEntry {
    EngineObjectId sound = 0;
    bool is2d = false;
    EngineObjectId follow = 0;
    VxVector position, direction;
    float minDelay = 0, volume = 0;
    int64_t frame = 0;
};

struct EngineErrorLogEntry {
    EngineObjectId behavior = 0;
    int result = 0;
    int64_t frame = 0;
};

// Logs of a context.
const std::vector<std::string>& EngineControlConsole(EngineContext* context);
const std::vector<EngineSoundLogEntry>& EngineControlSoundLog(EngineContext* context);
const std::vector<EngineErrorLogEntry>& EngineControlErrorLog(EngineContext* context);
// Forgets which "once" timeline directives have run in this process (a test that runs a game
// twice in one process starts from scratch).
void EngineControlForgetOnceDirectives();
// The timeline directives that ran, one line each ("frame N: ...").
const std::vector<std::string>& EngineControlTimelineLog(EngineContext* context);
// Messages sent to `recipient` in order: {type, recipient, frame}.
struct EngineSentMessage {
    int32_t type;
    EngineObjectId recipient;
    int64_t frame;
};
std::vector<EngineSentMessage> EngineControlMessagesTo(EngineContext* context, EngineObjectId recipient);
// Number of Process calls that ran the runtime.
int64_t EngineControlFrame(EngineContext* context);

// The text of the reader's last error ("line:column: cause"), empty after a good open.
const std::string& EngineControlFileLastError(EngineFile* file);
// Writes the context's objects in the canonical composition text (never-saved objects skipped).
std::string EngineControlSaveComposition(EngineContext* context);

// Hooks. Each stays until reset; EngineControlResetHooks clears them all.
void EngineControlResetHooks();
void EngineControlSetPrototypeNull(bool on);
// Loads wait at their start until released.
void EngineControlHoldLoads(bool hold);
int EngineControlHeldLoads();
// A load fails after creating `n` objects (-1: off).
void EngineControlFailLoadAfter(int n);
// LevelAddObject fails after `n` more successful calls (-1: off).
void EngineControlFailLevelAddAfter(int n);
void EngineControlFailCreateContext(bool on);
// The manager of `guid` is absent from contexts made afterwards.
void EngineControlSetAbsentManager(const EngineGuid* guid);
// The next ClearAll / EngineCloseContext throws std::runtime_error before doing anything.
void EngineControlThrowOnNextClearAll();
void EngineControlThrowOnNextClose();
// The next EngineContextCopyObjects makes nothing and answers null.
void EngineControlFailNextCopy();

// The plug-in manager's modules as registered.
struct EngineModuleView {
    std::string name;
    struct Entry {
        EnginePluginInfo info;
        bool hasDeclarations;
        bool hasReader;
    };
    std::vector<Entry> entries;
};
std::vector<EngineModuleView> EngineControlModules();
int EngineControlRasterizerCount();
// The declaration registry of a context in registration order.
std::vector<EngineDeclaration*> EngineControlDeclarations(EngineContext* context);

// The block test bench. Starts the engine, registers one building-block module with the given
// declaration functions, creates a headless context and a level with a scene, and switches the
// process clock to manual mode (restored when the bench goes).
class EngineTestBench {
public:
    explicit EngineTestBench(std::vector<EngineDeclarationFunction> declarations,
                             std::vector<EnginePluginCallback> inits = {},
                             std::vector<EnginePluginCallback> exits = {});
    ~EngineTestBench();
    EngineTestBench(const EngineTestBench&) = delete;
    EngineTestBench& operator=(const EngineTestBench&) = delete;

    EngineContext* Context() const { return context_; }
    EngineLevel* Level() const;
    EngineScene* Scene() const;
    // A scene object of `cid` in the level and its scene.
    CKObject* CreateObject(CK_CLASSID cid, const char* name);
    // A behaviour of block `block` on a new owner of class `ownerClass` (or on `owner`); sends
    // it message 7. Null with the reason in *result when the block cannot be made.
    EngineBehavior* CreateBehavior(EngineGuid block, CK_CLASSID ownerClass, CKERROR* result = nullptr,
                                   CKObject* owner = nullptr);
    // Sets an input parameter or setting by index or name from text; false when refused.
    bool SetInput(EngineBehavior* b, int index, const char* text);
    bool SetInput(EngineBehavior* b, const char* name, const char* text);
    bool SetSetting(EngineBehavior* b, const char* name, const char* text);
    bool LinkInput(EngineBehavior* b, int index, EngineParameter* source);
    void Activate(EngineBehavior* b, int input);
    // One run of the behaviour under the scheduling rule; its result.
    int Run(EngineBehavior* b);
    // One Process of the context.
    void Process();
    // Delivers callback message `message` (the mask decides).
    void Deliver(EngineBehavior* b, int32_t message);
    bool Fired(EngineBehavior* b, int output) const;
    // The console, message, sound and error logs.
    const std::vector<std::string>& Console() const;
    const std::vector<EngineSoundLogEntry>& Sounds() const;
    const std::vector<EngineErrorLogEntry>& Errors() const;
    void AdvanceMs(double ms);

private:
    EngineContext* context_ = nullptr;
    EngineObjectId level_ = 0, scene_ = 0;
    bool wasManual_ = false;
};
