// The block test bench of engine_control.h.
#include <stdexcept>

#include "platform/engine/context.h"
#include "platform/win32/clock.h"

namespace {
EngineTestBench* g_building = nullptr;
// Points at the constructor's own declarations parameter, so it is set only around
// EngineCreateContext. While it is null, a Forward that is called does nothing.
std::vector<EngineDeclarationFunction>* g_functions = nullptr;

// The bench registers one entry per declaration function; each entry's function is looked up
// by its position, so several benches in one process stay independent.
template <int N>
void Forward(EngineDeclarationList* list) {
    if (g_functions && N < static_cast<int>(g_functions->size())) (*g_functions)[N](list);
}
// Must match the number of Forward instances below. The constructor refuses longer lists, so
// kForwarders[i] stays in range: eight functions pass, nine throw.
constexpr int kMaxFunctions = 8;
const EngineDeclarationFunction kForwarders[kMaxFunctions] = {Forward<0>, Forward<1>, Forward<2>, Forward<3>,
                                                              Forward<4>, Forward<5>, Forward<6>, Forward<7>};
}  // namespace

EngineTestBench::EngineTestBench(std::vector<EngineDeclarationFunction> declarations,
                                 std::vector<EnginePluginCallback> inits, std::vector<EnginePluginCallback> exits) {
    // Checked before the clock or the engine is touched, so this throw leaves nothing to undo.
    if (declarations.size() > kMaxFunctions) throw std::invalid_argument("too many declaration functions");
    wasManual_ = plat::ClockIsManual();
    plat::ClockSetManual(true);
    EngineStartUp();
    EnginePluginManager* pm = EngineGetPluginManager();
    // The three lists may differ in length, and position i of each goes into entry i. One
    // declaration function, three inits and no exits give three entries, the last two with a null
    // declaration function.
    const size_t entries = std::max(declarations.size(), std::max(inits.size(), exits.size()));
    for (size_t i = 0; i < entries; ++i) {
        EnginePluginInfo info;
        // The index is the second half of the guid, so the entries of one bench have different
        // guids.
        info.guid = EngineGuid(0x42454E43u, static_cast<uint32_t>(i));
        info.type = ENGINE_PLUGIN_BEHAVIOR;
        info.description = "test bench";
        if (i < inits.size()) info.init = inits[i];
        if (i < exits.size()) info.exit = exits[i];
        PluginManagerAddStaticEntry(pm, static_cast<int>(i), &info, i < declarations.size() ? kForwarders[i] : nullptr,
                                    nullptr);
    }
    PluginManagerRegisterStatic(pm, "test bench", static_cast<int>(entries));
    g_functions = &declarations;
    g_building = this;
    const CKERROR r = EngineCreateContext(&context_, nullptr, 0);
    // Cleared before the result is checked, so that the throw below cannot leave a pointer to a
    // parameter that is about to die.
    g_functions = nullptr;
    g_building = nullptr;
    if (r != ENGINE_OK) throw std::runtime_error("test bench: the context could not be created");
    context_->time->processPeriodMs = context_->time->renderPeriodMs = 0;
    auto* level = static_cast<EngineLevel*>(EngineContextCreateObject(context_, CKCID_LEVEL, "Bench Level", 0));
    // Ids are kept instead of pointers; Level() and Scene() look the object up by id and class on
    // each call.
    level_ = level->GetID();
    scene_ = level->levelScene;
    LevelLaunchScene(level, nullptr, 0, 1);
    EngineContextPlay(context_);
}

EngineTestBench::~EngineTestBench() {
    // The engine shuts down while the clock is still manual; only then does the clock get back the
    // mode it had before this bench.
    EngineShutdown();
    plat::ClockSetManual(wasManual_);
}

EngineLevel* EngineTestBench::Level() const { return context_->FindAs<EngineLevel>(level_, CKCID_LEVEL); }
EngineScene* EngineTestBench::Scene() const { return context_->FindAs<EngineScene>(scene_, CKCID_SCENE); }

// Returns null if the context makes no object. An object that is not a scene object, or that is
// made when no level is found, is still returned but joins no level.
CKObject* EngineTestBench::CreateObject(CK_CLASSID cid, const char* name) {
    CKObject* o = EngineContextCreateObject(context_, cid, name, 0);
    if (o && Level() && EngineIsKindOf(o, CKCID_SCENEOBJECT)) LevelAddObject(Level(), o);
    return o;
}

// Without an owner, a new object of ownerClass takes its place. The result pointer may be null in
// the two early failures here; after that it is handed to MakeBehavior.
EngineBehavior* EngineTestBench::CreateBehavior(EngineGuid block, CK_CLASSID ownerClass, CKERROR* result, CKObject* owner) {
    EngineDeclaration* d = engine_internal::FindBlock(context_, block);
    if (!d) {
        if (result) *result = ENGINE_ERR_NOT_FOUND;
        return nullptr;
    }
    if (!owner) owner = CreateObject(ownerClass, "Bench Owner");
    if (!owner) {
        if (result) *result = ENGINE_ERR_INVALID_ARGUMENT;
        return nullptr;
    }
    // Holds the new objects until the behavior is known to be complete. On a null return they are
    // freed with this vector and the context adopts none of them.
    std::vector<std::unique_ptr<CKObject>> made;
    EngineBehavior* b = context_->MakeBehavior(d, owner->GetID(), made, result);
    if (!b) return nullptr;
    for (auto& o : made) context_->Adopt(std::move(o));
    owner->Behaviors().push_back(b->GetID());
    // Sent last, so that a handler of the message finds the behavior adopted and listed with its
    // owner.
    context_->SendCallback(b, ENGINE_MSG_CREATED);
    return b;
}

bool EngineTestBench::SetInput(EngineBehavior* b, int index, const char* text) {
    return ParameterSetValueFromText(BehaviorGetInputParameter(b, index), text) == ENGINE_OK;
}

// The first input with this name is used. False means either that no input has the name or that
// its text was refused.
bool EngineTestBench::SetInput(EngineBehavior* b, const char* name, const char* text) {
    for (int i = 0; i < BehaviorGetInputParameterCount(b); ++i)
        if (BehaviorGetInputParameter(b, i)->Name() == name) return SetInput(b, i, text);
    return false;
}

// Settings are looked for among the local parameters, not the inputs, and the first match decides
// the result.
bool EngineTestBench::SetSetting(EngineBehavior* b, const char* name, const char* text) {
    for (int i = 0; i < BehaviorGetLocalParameterCount(b); ++i) {
        EngineParameter* p = BehaviorGetLocalParameter(b, i);
        if (p->Name() == name) return ParameterSetValueFromText(p, text) == ENGINE_OK;
    }
    return false;
}

bool EngineTestBench::LinkInput(EngineBehavior* b, int index, EngineParameter* source) {
    return ParameterSetSource(BehaviorGetInputParameter(b, index), source) == ENGINE_OK;
}

void EngineTestBench::Activate(EngineBehavior* b, int input) { BehaviorActivateInput(b, input, true); }

int EngineTestBench::Run(EngineBehavior* b) { return context_->RunBehavior(b); }

void EngineTestBench::Process() { EngineContextProcess(context_); }

void EngineTestBench::Deliver(EngineBehavior* b, int32_t message) { context_->SendCallback(b, message); }

bool EngineTestBench::Fired(EngineBehavior* b, int output) const { return BehaviorIsOutputFired(b, output); }

// These three return the context's own logs by reference: they change as the engine runs and end
// with the bench, so copy one to compare it later.
const std::vector<std::string>& EngineTestBench::Console() const { return context_->console; }
const std::vector<EngineSoundLogEntry>& EngineTestBench::Sounds() const { return context_->soundLog; }
const std::vector<EngineErrorLogEntry>& EngineTestBench::Errors() const { return context_->errorLog; }

void EngineTestBench::AdvanceMs(double ms) {
    // The clock counts 10,000 units to the millisecond and the cast drops the fraction: 1000.0 /
    // 60 ms gives 166,666 units, so 300 such steps fall 200 units short of five seconds.
    plat::ClockAdvance(static_cast<LONGLONG>(ms * 10000.0));
}
