// Engine start-up and shut-down, the plug-in manager, the declaration and prototype calls, and
// the 44 stand-in modules that the player registers statically.
#include <deque>
#include <stdexcept>

#include "platform/engine/context.h"
#include "platform/win32/settings.h"

// Registration goes in two steps. PluginManagerAddStaticEntry parks entries in pending under the
// slot each will take, then PluginManagerRegisterStatic turns the whole batch into one Module. The
// class has no lock of its own; the functions here that read or change it hold the EngineState
// mutex while they do.
class EnginePluginManager {
public:
    struct Entry {
        EnginePluginInfo info;
        EngineDeclarationFunction declarations = nullptr;
        EngineReaderFactory reader = nullptr;
    };
    struct Module {
        std::string name;
        std::vector<Entry> entries;
    };
    std::vector<Module> modules;
    // Each pair is the entry's slot in the coming module and the entry itself. There is one list
    // for the whole manager, so the entries of one module must be registered before those of the
    // next are added.
    std::vector<std::pair<int, Entry>> pending;
    std::vector<EngineRasterizerInitFunction> rasterizers;
};

namespace {

// The mutex guards the fields below and the contents of the plug-in manager. It is not recursive,
// so a function holding it must not call another one here that locks it, nor a plug-in's callback
// that might.
struct EngineState {
    std::mutex mutex;
    bool started = false;
    std::unique_ptr<EnginePluginManager> plugins;
    // Plain pointers, not owned: EngineCloseContext takes a context out of this list and then
    // deletes it.
    std::vector<EngineContext*> contexts;
    // Declarations and prototypes live until shut-down: compositions' behaviours point at them.
    std::deque<std::unique_ptr<EngineDeclaration>> declarations;
    // Held through unique_ptr, so the raw pointers handed out keep their address however many more
    // are added.
    std::deque<std::unique_ptr<EnginePrototype>> prototypes;
};

// A function-local static is built on the first call, so registration code that runs during static
// initialisation elsewhere finds it ready.
EngineState& state() {
    static EngineState s;
    return s;
}

}  // namespace

namespace engine_internal {

// Process-wide switches that make calls below fail on demand: a null prototype, a refused context,
// a missing manager, a throwing close.
Hooks& hooks() {
    static Hooks h;
    return h;
}

EngineObjectId NextId() {
    // On a cache line of its own: a loading thread takes an id per object it makes while the
    // engine thread reads its neighbours every frame.
    struct alignas(64) Counter {
        std::atomic<EngineObjectId> value{1};
    };
    static Counter next;
    // The atomic add gives concurrent callers different ids without a lock. The first id is 1, and
    // ids rise in the order they are taken.
    EngineObjectId id = next.value.fetch_add(1);
    if (id == 0) id = next.value.fetch_add(1);  // a wrap would need 4 billion objects; never hand out 0
    return id;
}

// Returns copies so that the caller can run the declaration functions after the lock is released.
// Those functions call CreateObjectDeclaration, which takes the same mutex and would deadlock if
// it were still held.
std::vector<EntryView> RegisteredEntries() {
    std::vector<EntryView> out;
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().plugins) return out;
    for (const auto& m : state().plugins->modules)
        for (const auto& e : m.entries) out.push_back({e.info, e.declarations});
    return out;
}

// Looks at registered modules alone; an entry still in pending does not count. Both type and guid
// must match.
bool HasPlugin(int32_t type, const EngineGuid& guid) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().plugins) return false;
    for (const auto& m : state().plugins->modules)
        for (const auto& e : m.entries)
            if (e.info.type == type && e.info.guid == guid) return true;
    return false;
}

// Closing removes the first match and keeps the order of the rest; a context that is not in the
// list is ignored.
void TrackContext(EngineContext* context, bool open) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto& v = state().contexts;
    if (open) {
        v.push_back(context);
    } else {
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == context) {
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
}

}  // namespace engine_internal

// Calling it again while started keeps the plug-ins already registered and still returns
// ENGINE_OK. Starts are not counted, so a single EngineShutdown ends them all.
CKERROR EngineStartUp() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().started) {
        state().started = true;
        state().plugins = std::make_unique<EnginePluginManager>();
    }
    return ENGINE_OK;
}

CKERROR EngineShutdown() {
    std::vector<EngineContext*> open;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (!state().started) return ENGINE_ERR_NOT_STARTED;
        // Works on a copy, with the lock released, because EngineCloseContext calls TrackContext,
        // which locks the mutex and erases from the very list being walked.
        open = state().contexts;
    }
    for (EngineContext* c : open) EngineCloseContext(c);
    std::lock_guard<std::mutex> lock(state().mutex);
    // Contexts are closed before this point because their blocks point at the declarations freed
    // here. A manager pointer obtained earlier from EngineGetPluginManager dangles from now on.
    state().plugins.reset();
    state().declarations.clear();
    state().prototypes.clear();
    state().started = false;
    return ENGINE_OK;
}

// Null before start-up and after shut-down, which EngineCreateContext uses as its test for a
// started engine. The caller does not own the result.
EnginePluginManager* EngineGetPluginManager() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().plugins.get();
}

CKERROR PluginManagerAddStaticEntry(EnginePluginManager* pm, int index, const EnginePluginInfo* info,
                                    EngineDeclarationFunction declarations, EngineReaderFactory reader) {
    if (!pm || !info || index < 0) return ENGINE_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(state().mutex);
    // A slot may be taken once per batch. The upper bound of index cannot be checked yet, since
    // the module's size is known only at registration.
    for (const auto& p : pm->pending)
        if (p.first == index) return ENGINE_ERR_INVALID_ARGUMENT;
    EnginePluginManager::Entry e;
    e.info = *info;
    e.declarations = declarations;
    e.reader = reader;
    pm->pending.emplace_back(index, std::move(e));
    return ENGINE_OK;
}

CKERROR PluginManagerRegisterStatic(EnginePluginManager* pm, const char* name, int count) {
    if (!pm || !name || count < 0) return ENGINE_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(state().mutex);
    // Slots in pending are distinct and not negative, so a batch of exactly count entries, all
    // below count, fills every slot once. With count 3, slots 0, 2 and 5 pass this size test, but
    // 5 is refused in the loop below. A refused batch is dropped whole, so its entries cannot leak
    // into the next module.
    if (static_cast<int>(pm->pending.size()) != count) {
        pm->pending.clear();
        return ENGINE_ERR_INVALID_ARGUMENT;
    }
    EnginePluginManager::Module m;
    m.name = name;
    m.entries.resize(static_cast<size_t>(count));
    std::vector<bool> seen(static_cast<size_t>(count), false);
    for (auto& p : pm->pending) {
        if (p.first >= count) {
            pm->pending.clear();
            return ENGINE_ERR_INVALID_ARGUMENT;
        }
        seen[static_cast<size_t>(p.first)] = true;
        m.entries[static_cast<size_t>(p.first)] = std::move(p.second);
    }
    pm->pending.clear();
    pm->modules.push_back(std::move(m));
    return ENGINE_OK;
}

CKERROR PluginManagerAddRasterizer(EnginePluginManager* pm, EngineRasterizerInitFunction init) {
    if (!pm || !init) return ENGINE_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(state().mutex);
    pm->rasterizers.push_back(init);
    return ENGINE_OK;
}

std::vector<EngineModuleView> EngineControlModules() {
    std::vector<EngineModuleView> out;
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().plugins) return out;
    for (const auto& m : state().plugins->modules) {
        EngineModuleView v;
        v.name = m.name;
        for (const auto& e : m.entries) v.entries.push_back({e.info, e.declarations != nullptr, e.reader != nullptr});
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<EngineRasterizerInitFunction> engine_internal::RegisteredRasterizers() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().plugins ? state().plugins->rasterizers : std::vector<EngineRasterizerInitFunction>();
}

int EngineControlRasterizerCount() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().plugins ? static_cast<int>(state().plugins->rasterizers.size()) : 0;
}

// ---- declarations and prototypes ----------------------------------------------------------------

EngineDeclaration* CreateObjectDeclaration(const char* name) {
    auto d = std::make_unique<EngineDeclaration>();
    d->name = name ? name : "";
    std::lock_guard<std::mutex> lock(state().mutex);
    state().declarations.push_back(std::move(d));
    // The pointer stays owned by the state and is valid until EngineShutdown; callers must not
    // delete it.
    return state().declarations.back().get();
}

// The setters ignore a null declaration, and those taking text store a null string as an empty
// one.
void DeclarationSetType(EngineDeclaration* d, int32_t type) { if (d) d->type = type; }
void DeclarationSetVersion(EngineDeclaration* d, uint32_t version) { if (d) d->version = version; }
void DeclarationSetCreationFunction(EngineDeclaration* d, EnginePrototypeFunction f) { if (d) d->creationFunction = f; }
void DeclarationSetDescription(EngineDeclaration* d, const char* s) { if (d) d->description = s ? s : ""; }
void DeclarationSetCategory(EngineDeclaration* d, const char* s) { if (d) d->category = s ? s : ""; }
void DeclarationSetGuid(EngineDeclaration* d, EngineGuid g) { if (d) d->guid = g; }
void DeclarationSetAuthorGuid(EngineDeclaration* d, EngineGuid g) { if (d) d->authorGuid = g; }
void DeclarationSetAuthorName(EngineDeclaration* d, const char* s) { if (d) d->authorName = s ? s : ""; }
void DeclarationSetCompatibleClassId(EngineDeclaration* d, CK_CLASSID cid) { if (d) d->compatibleClass = cid; }
// Appends rather than replaces, so a block can need several managers; repeats are not filtered
// out.
void DeclarationNeedManager(EngineDeclaration* d, EngineGuid m) { if (d) d->neededManagers.push_back(m); }
void DeclarationListAdd(EngineDeclarationList* list, EngineDeclaration* d) {
    if (list && d) list->items.push_back(d);
}

EnginePrototype* CreateBehaviorPrototype(const char* name) {
    // The null result can be passed straight on: the declare calls below answer -1 for it and the
    // setters do nothing.
    if (engine_internal::hooks().prototypeNull) return nullptr;
    auto p = std::make_unique<EnginePrototype>();
    p->name = name ? name : "";
    std::lock_guard<std::mutex> lock(state().mutex);
    state().prototypes.push_back(std::move(p));
    return state().prototypes.back().get();
}

namespace {
EnginePinDeclaration Pin(const char* name, EngineGuid type, const char* def) {
    EnginePinDeclaration pin;
    pin.name = name ? name : "";
    pin.type = type;
    // Keeps a missing default apart from an empty one: null gives false, while "" gives true with
    // empty text.
    pin.hasDefault = def != nullptr;
    pin.defaultText = def ? def : "";
    return pin;
}
}  // namespace

// Like the other declare calls, returns the zero-based position of the new pin in its own list: 0
// for the first, 1 for the second.
int PrototypeDeclareInput(EnginePrototype* p, const char* name) {
    if (!p) return -1;
    p->inputs.push_back(Pin(name, {}, nullptr));
    return static_cast<int>(p->inputs.size()) - 1;
}
int PrototypeDeclareOutput(EnginePrototype* p, const char* name) {
    if (!p) return -1;
    p->outputs.push_back(Pin(name, {}, nullptr));
    return static_cast<int>(p->outputs.size()) - 1;
}
int PrototypeDeclareInParameter(EnginePrototype* p, const char* name, EngineGuid type, const char* def) {
    if (!p) return -1;
    p->inParameters.push_back(Pin(name, type, def));
    return static_cast<int>(p->inParameters.size()) - 1;
}
int PrototypeDeclareOutParameter(EnginePrototype* p, const char* name, EngineGuid type, const char* def) {
    if (!p) return -1;
    p->outParameters.push_back(Pin(name, type, def));
    return static_cast<int>(p->outParameters.size()) - 1;
}
int PrototypeDeclareSetting(EnginePrototype* p, const char* name, EngineGuid type, const char* def) {
    if (!p) return -1;
    // Settings and local parameters share one list and so one numbering; the flag tells them
    // apart. Declaring a setting, a local and another setting returns 0, 1 and 2.
    p->locals.push_back({Pin(name, type, def), true});
    return static_cast<int>(p->locals.size()) - 1;
}
int PrototypeDeclareLocalParameter(EnginePrototype* p, const char* name, EngineGuid type, const char* def) {
    if (!p) return -1;
    p->locals.push_back({Pin(name, type, def), false});
    return static_cast<int>(p->locals.size()) - 1;
}
void PrototypeSetFunction(EnginePrototype* p, EngineBehaviorFunction f) { if (p) p->function = f; }
void PrototypeSetCallback(EnginePrototype* p, EngineBehaviorFunction f, uint32_t mask, void* arg) {
    if (!p) return;
    p->callback = f;
    p->callbackMask = mask;
    p->callbackArgument = arg;
}
void PrototypeSetFlags(EnginePrototype* p, uint32_t flags) { if (p) p->prototypeFlags = flags; }
void PrototypeSetBehaviorFlags(EnginePrototype* p, uint32_t flags) { if (p) p->behaviorFlags = flags; }

int EngineEmptyCallback(const EngineBehaviorContext&) { return 0; }

// ---- contexts -----------------------------------------------------------------------------------

namespace {
// Turns a rate in hertz into a period in milliseconds: 50 gives 20, 60 gives about 16.67. Zero or
// a negative rate gives 0 instead of a division by zero or a negative period.
double SettingPeriod(const char* name) {
    long long hz = plat::GetSettingInt(name, 60);
    if (hz <= 0) return 0;
    return 1000.0 / static_cast<double>(hz);
}
}  // namespace

CKERROR EngineCreateContext(EngineContext** out, void* window, int) {
    if (!out) return ENGINE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!EngineGetPluginManager()) return ENGINE_ERR_NOT_STARTED;
    auto& h = engine_internal::hooks();
    if (h.failCreateContext) return ENGINE_ERR_INVALID_ARGUMENT;
    auto c = std::make_unique<EngineContext>();
    c->window = window;
    const EngineGuid absent = h.absentManagerSet ? h.absentManager : EngineGuid(0, 0);
    const bool hasAbsent = h.absentManagerSet;
    // At most one manager is left out, and its pointer then stays null; that is why time and
    // variables are tested before use below.
    auto wanted = [&](EngineGuid g) { return !(hasAbsent && absent == g); };
    namespace M = engine_managers;
    if (wanted(M::kInput)) c->input = std::make_unique<DX5InputManager>(c.get());
    if (wanted(M::kSound)) c->sound = std::make_unique<EngineSoundManager>(c.get());
    if (wanted(M::kAttribute)) c->attributes = std::make_unique<EngineAttributeManager>(c.get());
    if (wanted(M::kMessage)) c->messages = std::make_unique<EngineMessageManager>(c.get());
    if (wanted(M::kRender)) c->render = std::make_unique<EngineRenderManager>(c.get());
    if (wanted(M::kTime)) c->time = std::make_unique<EngineTimeManager>(c.get());
    if (wanted(M::kPath)) c->paths = std::make_unique<EnginePathManager>(c.get());
    if (wanted(M::kVariable)) c->variables = std::make_unique<EngineVariableManager>(c.get());
    if (c->time) {
        c->time->processPeriodMs = SettingPeriod("VELMORA_ENGINE_PROCESS_HZ");
        c->time->renderPeriodMs = SettingPeriod("VELMORA_ENGINE_RENDER_HZ");
        // Both clocks start from the same reading, so the first periods are measured from the
        // context's creation and not from zero.
        c->time->lastProcessMs = c->time->lastRenderMs = EngineNowMs();
    }
    if (c->variables) {
        c->variables->values["Player/Focus Lost Behavior"] = 0;
        c->variables->values["Compatibility/KeepSAS"] = 0;
    }
    // Declaration functions, then init callbacks, in registration order.
    const auto entries = engine_internal::RegisteredEntries();
    for (const auto& e : entries) {
        if (!e.declarations) continue;
        EngineDeclarationList list;
        e.declarations(&list);
        for (EngineDeclaration* d : list.items) {
            // The first declaration of a guid wins. A later one with the same guid is left out of
            // both the map and the order, so blockOrder holds each guid once, in registration
            // order.
            if (c->blocks.emplace(d->guid, d).second) c->blockOrder.push_back(d);
        }
    }
    // From here the context is freed by EngineCloseContext, and tracking it lets EngineShutdown
    // find it. All blocks are in place by now, so an init callback can look up those of any
    // module.
    EngineContext* raw = c.release();
    engine_internal::TrackContext(raw, true);
    for (const auto& e : entries) {
        if (e.info.init) e.info.init(raw);
        // Collected in registration order, and run in that same order at close, not in reverse. An
        // entry without an init still gets its exit called.
        if (e.info.exit) raw->exitCallbacks.push_back(e.info.exit);
    }
    *out = raw;
    return ENGINE_OK;
}

CKERROR EngineCloseContext(EngineContext* context) {
    if (!context) return ENGINE_ERR_INVALID_ARGUMENT;
    // The exchange clears the switch as it reads it, so one close throws and the next works. It
    // throws before anything is touched, leaving the context open and tracked.
    if (engine_internal::hooks().throwOnClose.exchange(false))
        throw std::runtime_error("engine test hook: EngineCloseContext throws");
    {
        // Loads still running on other threads finish first.
        std::unique_lock<std::mutex> lock(context->queueMutex);
        // The wait releases queueMutex while it sleeps, so running loads can still take it to
        // finish. Closing from inside a counted load would wait for itself forever. What the loads
        // left in posted and staged is dropped only afterwards, when none can add more.
        context->loadsDone.wait(lock, [&] { return context->loadsRunning == 0; });
        context->posted.clear();
        context->staged.clear();
    }
    if (!context->exited) {
        // Set before the loop, so a callback that reaches this point again does not run the
        // callbacks a second time. The queue lock is already released, so they may take it.
        context->exited = true;
        for (EnginePluginCallback f : context->exitCallbacks) f(context);
    }
    context->clearing = true;
    // Untracked before the delete, so the shared list does not hold a pointer to a freed context.
    engine_internal::TrackContext(context, false);
    delete context;
    return ENGINE_OK;
}

std::vector<EngineDeclaration*> EngineControlDeclarations(EngineContext* context) {
    return context ? context->blockOrder : std::vector<EngineDeclaration*>();
}

// Returns null for a guid that no registered module declared when this context was created. The
// context itself must not be null.
EngineDeclaration* engine_internal::FindBlock(EngineContext* context, const EngineGuid& guid) {
    auto it = context->blocks.find(guid);
    return it == context->blocks.end() ? nullptr : it->second;
}
