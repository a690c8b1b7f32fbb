// Behaviours at run time: making a behaviour from its block, callback messages, the scheduling
// rule of Process, and the calls building blocks make on their behaviour.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/engine/context.h"
#include "platform/engine/engine_render.h"

namespace engine_internal {

EngineParameter* MakeParameter(EngineContext* c, const EngineParameterType* type, const std::string& name,
                               EngineParameterRole role, EngineObjectId behavior,
                               std::vector<std::unique_ptr<CKObject>>& made) {
    std::unique_ptr<CKObject> o = EngineContext::NewObject(c, CKCID_PARAMETER);
    auto* p = static_cast<EngineParameter*>(o.get());
    p->SetName(name.c_str());
    p->type = type;
    p->value = EngineDefaultValue(*type);
    p->role = role;
    p->ownerBehavior = behavior;
    made.push_back(std::move(o));
    return p;
}

}  // namespace engine_internal

namespace {

// Creates the parameter of a declared pin with its default; an unknown type becomes Integer
// and a default that does not parse the type's default, each with a console line.
EngineParameter* PinParameter(EngineContext* c, EngineBehavior* b, const EnginePinDeclaration& pin,
                              EngineParameterRole role, std::vector<std::unique_ptr<CKObject>>& made) {
    const EngineParameterType* type = EngineFindParameterType(pin.type);
    if (!type) {
        c->Console("Block \"" + b->Name() + "\": pin \"" + pin.name + "\" has an unknown parameter type");
        type = EngineFindParameterType(engine_types::kInteger);
    }
    EngineParameter* p = engine_internal::MakeParameter(c, type, pin.name, role, b->GetID(), made);
    if (pin.hasDefault && !pin.defaultText.empty() && !EngineParseValue(*type, pin.defaultText, &p->value)) {
        p->value = EngineDefaultValue(*type);
        c->Console("Block \"" + b->Name() + "\": default \"" + pin.defaultText + "\" of pin \"" + pin.name +
                   "\" is not a " + type->name);
    }
    return p;
}

}  // namespace

EngineBehavior* EngineContext::MakeBehavior(EngineDeclaration* d, EngineObjectId owner,
                                            std::vector<std::unique_ptr<CKObject>>& made, CKERROR* result) {
    static std::mutex prototypeMutex;  // loads on other threads may make behaviours too
    std::unique_lock<std::mutex> prototypeLock(prototypeMutex);
    if (d->prototypeResult == 1) {
        // The prototype is made when the block is first used.
        EnginePrototype* proto = nullptr;
        d->prototypeResult = d->creationFunction ? d->creationFunction(&proto) : ENGINE_ERR_NO_PROTOTYPE;
        if (d->prototypeResult == 0 && !proto) d->prototypeResult = ENGINE_ERR_NO_PROTOTYPE;
        d->prototype = d->prototypeResult == 0 ? proto : nullptr;
    }
    if (d->prototypeResult != 0) {
        if (result) *result = d->prototypeResult;
        return nullptr;
    }
    const EnginePrototype* proto = d->prototype;
    prototypeLock.unlock();
    std::unique_ptr<CKObject> o = NewObject(this, CKCID_BEHAVIOR);
    auto* b = static_cast<EngineBehavior*>(o.get());
    made.push_back(std::move(o));
    b->SetName(d->name.c_str());
    b->declaration = d;
    b->owner = owner;
    b->version = d->version;
    b->flags = proto->behaviorFlags;
    b->function = proto->function;
    b->callback = proto->callback;
    b->callbackMask = proto->callbackMask;
    b->callbackArgument = proto->callbackArgument;
    for (const auto& pin : proto->inputs) b->inputs.push_back({pin.name, false});
    for (const auto& pin : proto->outputs) b->outputs.push_back({pin.name, false, {}});
    for (const auto& pin : proto->inParameters)
        b->inParameters.push_back(PinParameter(this, b, pin, EngineParameterRole::Input, made)->GetID());
    for (const auto& pin : proto->outParameters)
        b->outParameters.push_back(PinParameter(this, b, pin, EngineParameterRole::Output, made)->GetID());
    for (const auto& local : proto->locals) {
        auto role = local.setting ? EngineParameterRole::Setting : EngineParameterRole::Local;
        b->locals.push_back(PinParameter(this, b, local.pin, role, made)->GetID());
        b->localIsSetting.push_back(local.setting);
    }
    if (b->flags & ENGINE_BEHAVIOR_TARGETABLE) {
        EngineParameter* t = engine_internal::MakeParameter(
            this, EngineFindParameterType(engine_types::kObject), "Target", EngineParameterRole::Input, b->GetID(), made);
        b->target = t->GetID();
    }
    if (result) *result = ENGINE_OK;
    return b;
}

void EngineContext::LookUpCurrents() const {
    currents_.stamp = mutations_;
    currents_.renderLinks = renderLinks;
    currents_.level = currentLevel;
    currents_.scene = currentScene;
    currents_.levelObject = CurrentLevel();
    currents_.sceneObject = CurrentScene();
    currents_.renderContext = LevelGetRenderContext(currents_.levelObject);
}

namespace {
// Fills in the context's part of a behaviour context field by field (the behaviour and the
// message are the caller's).
inline void FillCurrents(const EngineContext* c, EngineBehaviorContext& ctx) {
    const EngineContext::Currents& now = c->CurrentObjects();
    ctx.context = const_cast<EngineContext*>(c);
    ctx.currentLevel = now.levelObject;
    ctx.currentScene = now.sceneObject;
    ctx.renderContext = now.renderContext;
}
}  // namespace

EngineBehaviorContext EngineContext::BehaviorContextFor(EngineBehavior* b) const {
    EngineBehaviorContext ctx;
    ctx.behavior = b;
    FillCurrents(this, ctx);
    return ctx;
}

void EngineContext::SendCallback(EngineBehavior* b, int32_t message, void* argument) {
    if (!b || !b->callback || !(b->callbackMask & EngineCallbackMask(message))) return;
    EngineBehaviorContext ctx = BehaviorContextFor(b);
    ctx.callbackMessage = message;
    ctx.callbackArgument = argument ? argument : b->callbackArgument;
    ++runDepth;
    b->callback(ctx);
    --runDepth;
    FlushGraveyard();
}

void EngineContext::Broadcast(int32_t message) {
    const std::vector<EngineObjectId> ids = IdsByClass(CKCID_BEHAVIOR);
    for (EngineObjectId id : ids)
        if (auto* b = static_cast<EngineBehavior*>(Find(id))) SendCallback(b, message);
}

namespace {

// The scene tests of the members below, here so that Process gets them inline: membership
// comes from the behaviour's cached answer while the scene's member set and the owner are
// what they were when it was worked out.
inline bool InScene(const EngineBehavior* b, const EngineScene* scene, EngineObjectId currentLevel) {
    if (!b || !scene || !b->owner) return false;
    if (b->owner == currentLevel && currentLevel) return true;
    if (b->sceneStamp != scene->MembershipStamp() || b->sceneOwner != b->owner) {
        b->ownerInScene = scene->HasMember(b->owner);
        b->sceneOwner = b->owner;
        b->sceneStamp = scene->MembershipStamp();
    }
    return b->ownerInScene;
}

inline bool ActiveInScene(const EngineBehavior* b, const EngineScene* scene, EngineObjectId currentLevel) {
    if (!InScene(b, scene, currentLevel)) return false;
    const auto& in = scene->inactiveBehaviors;
    return in.empty() || std::find(in.begin(), in.end(), b->GetID()) == in.end();
}

}  // namespace

bool EngineContext::BehaviorInScene(const EngineBehavior* b, const EngineScene* scene) const {
    return InScene(b, scene, currentLevel);
}

bool EngineContext::BehaviorActiveInScene(const EngineBehavior* b, const EngineScene* scene) const {
    return ActiveInScene(b, scene, currentLevel);
}

namespace {

// The first 64 inputs that are active, a bit each.
inline uint64_t ActiveInputMask(const EngineBehavior* b) {
    uint64_t mask = 0;
    uint64_t bit = 1;  // 0 past the 64th input
    for (const EngineBehavior::Input& in : b->inputs) {
        if (in.active) mask |= bit;
        bit <<= 1;
    }
    return mask;
}

// Which inputs past the 64th were active before a run, for the rare block with that many.
[[gnu::noinline]] std::unique_ptr<bool[]> MoreInputsActive(const EngineBehavior* b) {
    const size_t inputCount = b->inputs.size();
    std::unique_ptr<bool[]> more(new bool[inputCount - 64]);
    for (size_t i = 64; i < inputCount; ++i) more[i - 64] = b->inputs[i].active;
    return more;
}

// What a run leaves to do when an output fired or the result is an error: the inputs active
// at the start are consumed when the block consumed none itself, fired outputs queue their
// links, an error is logged and said once on the console.
[[gnu::noinline]] void AfterRun(EngineContext* c, EngineBehavior* b, int result, uint64_t start,
                                const bool* startMore, bool fired) {
    // `b` is still allocated here: destruction during a run waits for the run to return.
    const bool alive = !b->IsDestroyed();
    if (result == ENGINE_BEHAVIOR_DONE || result == ENGINE_BEHAVIOR_AGAIN) {
        b->runAgain = result == ENGINE_BEHAVIOR_AGAIN;
        if (b->lastConsoleError) b->lastConsoleError = 0;
        if (result == ENGINE_BEHAVIOR_DONE && !b->consumedInRun && fired) {
            for (size_t i = 0; i < b->inputs.size(); ++i) {
                const bool wasActive = i < 64 ? ((start >> i) & 1u) != 0 : (startMore && startMore[i - 64]);
                if (wasActive) b->inputs[i].active = false;
            }
        }
    } else {
        b->runAgain = false;
        const EngineObjectId id = b->GetID();
        c->errorLog.push_back({id, result, c->frame});
        if (b->lastConsoleError != result) {
            b->lastConsoleError = result;
            char line[160];
            std::snprintf(line, sizeof line, "Behavior \"%s\" (id %u) answered %d (0x%X)", b->GetName(), id, result,
                          static_cast<unsigned>(result));
            c->Console(line);
        }
    }
    if (alive && fired) {
        for (const auto& out : b->outputs)
            if (out.fired)
                for (const auto& link : out.links) c->pendingActivations.push_back(link);
    }
}

// One run of `b` under the scheduling rule; `start` holds which of its first 64 inputs were
// active before it ran, and `kWide` says the block has more inputs than that. `ctx` is the
// context to run with; its behaviour is set here. A run that fires nothing and answers DONE or
// AGAIN (most of them) ends here.
template <bool kWide>
[[gnu::always_inline]] inline int RunOneOf(EngineContext* c, EngineBehavior* b, EngineBehaviorContext& ctx,
                                           uint64_t start) {
    if (!b->function) return ENGINE_BEHAVIOR_DONE;
    std::unique_ptr<bool[]> startMore;
    if constexpr (kWide) startMore = MoreInputsActive(b);
    for (auto& out : b->outputs) out.fired = false;
    b->consumedInRun = false;
    ctx.behavior = b;
    ++c->runDepth;
    const int result = b->function(ctx);
    --c->runDepth;
    bool fired = false;
    for (const auto& out : b->outputs) fired |= out.fired;
    if (!fired && (result == ENGINE_BEHAVIOR_DONE || result == ENGINE_BEHAVIOR_AGAIN)) [[likely]] {
        b->runAgain = result == ENGINE_BEHAVIOR_AGAIN;
        if (b->lastConsoleError) b->lastConsoleError = 0;
        return result;
    }
    AfterRun(c, b, result, start, startMore.get(), fired);
    return result;
}

[[gnu::noinline]] int RunWide(EngineContext* c, EngineBehavior* b, EngineBehaviorContext& ctx, uint64_t start) {
    return RunOneOf<true>(c, b, ctx, start);
}

// Inline in Process, which calls it for every behaviour that runs; the rare block with more
// than 64 inputs runs out of line.
[[gnu::always_inline]] inline int RunOne(EngineContext* c, EngineBehavior* b, EngineBehaviorContext& ctx, uint64_t start) {
    if (b->inputs.size() > 64) [[unlikely]]
        return RunWide(c, b, ctx, start);
    return RunOneOf<false>(c, b, ctx, start);
}

}  // namespace

int EngineContext::RunBehavior(EngineBehavior* b, const EngineBehaviorContext* base) {
    const uint64_t start = ActiveInputMask(b);
    // Built in place: the run reads it at once, and a copy of a freshly built one would load
    // it back wide over its narrow stores.
    EngineBehaviorContext ctx;
    if (base)
        ctx = *base;
    else
        FillCurrents(this, ctx);
    const int result = RunOne(this, b, ctx, start);
    if (runDepth == 0) FlushGraveyard();  // inside Process it waits for the loop's end
    return result;
}

CKERROR EngineContextProcess(EngineContext* c) {
    if (!c) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!c->OnOwnerThread()) return ENGINE_ERR_WRONG_THREAD;
    c->DrainQueues();
    if (!c->playing) return ENGINE_OK;
    ++c->frame;
    c->skipRestOfProcess = false;
    c->RunTimeline();
    // Outputs fired last frame activate their linked inputs now.
    std::vector<EngineBehavior::Link> activations;
    activations.swap(c->pendingActivations);
    for (const auto& link : activations) {
        auto* b = c->FindAs<EngineBehavior>(link.behavior, CKCID_BEHAVIOR);
        if (b && link.input >= 0 && link.input < static_cast<int>(b->inputs.size()))
            b->inputs[static_cast<size_t>(link.input)].active = true;
    }
    EngineScene* scene = c->CurrentScene();
    if (!scene || c->skipRestOfProcess) {
        c->FlushGraveyard();
        return ENGINE_OK;
    }
    // Memory of objects destroyed during the runs is kept until the loop ends, so the list
    // below stays valid; destroyed ones are skipped. The list is the context's own, taken for
    // the loop and given back after it (no copy in a frame that creates and destroys nothing).
    std::vector<EngineBehavior*> behaviors = c->TakeBehaviors();
    const uint64_t stamp = c->Mutations();
    ++c->runDepth;
    // A frame reads only the behaviour's own fields (function to outputs) and its input list,
    // never the object's header, so the loop moves few cache lines per behaviour; asking for
    // them ahead measured slower than leaving it to the hardware.
    const size_t count = behaviors.size();
    for (size_t at = 0; at < count; ++at) {
        EngineBehavior* b = behaviors[at];
        // Nothing is destroyed while the table is unchanged, so the flags are read only after
        // a change.
        if (c->Mutations() != stamp && (b->IsDestroyed() || scene->IsDestroyed())) continue;
        // Most behaviours wait with no active input: that is tested before the scene.
        const uint64_t start = ActiveInputMask(b);
        bool eligible = start != 0 || b->runAgain;
        for (size_t i = 64, n = b->inputs.size(); i < n && !eligible; ++i) eligible = b->inputs[i].active;
        if (!eligible || !ActiveInScene(b, scene, c->currentLevel)) continue;
        // Each run is handed the current level, scene and render context: the kept ones while
        // nothing was made or destroyed, no render context attached or destroyed and the
        // current level and scene are the same, else fresh ones, so no run is handed one that a
        // run before it destroyed or replaced.
        EngineBehaviorContext ctx = c->BehaviorContextFor(nullptr);
        RunOne(c, b, ctx, start);
        if (c->skipRestOfProcess) break;
    }
    --c->runDepth;
    c->ReturnBehaviors(std::move(behaviors), stamp);
    c->FlushGraveyard();
    return ENGINE_OK;
}

// ---- behaviour calls ----------------------------------------------------------------------------

namespace {
template <class V>
bool InRange(const V& v, int i) {
    return i >= 0 && static_cast<size_t>(i) < v.size();
}
EngineParameter* ParamAt(const EngineBehavior* b, const std::vector<EngineObjectId>& v, int i) {
    if (!b || !InRange(v, i)) return nullptr;
    return b->GetContext()->FindAs<EngineParameter>(v[static_cast<size_t>(i)], CKCID_PARAMETER);
}
}  // namespace

bool BehaviorIsInputActive(const EngineBehavior* b, int i) {
    return b && InRange(b->inputs, i) && b->inputs[static_cast<size_t>(i)].active;
}

void BehaviorActivateInput(EngineBehavior* b, int i, bool active) {
    if (!b || !InRange(b->inputs, i)) return;
    auto& in = b->inputs[static_cast<size_t>(i)];
    if (!active && in.active) b->consumedInRun = true;
    in.active = active;
}

void BehaviorActivateOutput(EngineBehavior* b, int i, bool active) {
    if (b && InRange(b->outputs, i)) b->outputs[static_cast<size_t>(i)].fired = active;
}

bool BehaviorIsOutputFired(const EngineBehavior* b, int i) {
    return b && InRange(b->outputs, i) && b->outputs[static_cast<size_t>(i)].fired;
}

int BehaviorGetInputCount(const EngineBehavior* b) { return b ? static_cast<int>(b->inputs.size()) : 0; }
int BehaviorGetOutputCount(const EngineBehavior* b) { return b ? static_cast<int>(b->outputs.size()) : 0; }
int BehaviorGetInputParameterCount(const EngineBehavior* b) { return b ? static_cast<int>(b->inParameters.size()) : 0; }
int BehaviorGetOutputParameterCount(const EngineBehavior* b) { return b ? static_cast<int>(b->outParameters.size()) : 0; }
int BehaviorGetLocalParameterCount(const EngineBehavior* b) { return b ? static_cast<int>(b->locals.size()) : 0; }
EngineParameter* BehaviorGetInputParameter(const EngineBehavior* b, int i) { return b ? ParamAt(b, b->inParameters, i) : nullptr; }
EngineParameter* BehaviorGetOutputParameter(const EngineBehavior* b, int i) { return b ? ParamAt(b, b->outParameters, i) : nullptr; }
EngineParameter* BehaviorGetLocalParameter(const EngineBehavior* b, int i) { return b ? ParamAt(b, b->locals, i) : nullptr; }

namespace {
// The record a parameter's value is held in: text for String (reads only), the id for Object
// (reads only), the array, the int32 or the floats.
void* ValueRecord(EngineParameter* p, bool write) {
    if (!p || !p->type) return nullptr;
    switch (p->type->kind) {
    case EngineValueKind::String: return write ? nullptr : const_cast<char*>(p->value.s.c_str());
    case EngineValueKind::Object: return write ? nullptr : &p->value.object;
    case EngineValueKind::ObjectArray: return &p->value.array;
    case EngineValueKind::Integer:
    case EngineValueKind::Boolean:
    case EngineValueKind::Enum:
    case EngineValueKind::Flags:
    case EngineValueKind::ClassId: return &p->value.i;
    default: return p->value.f;
    }
}
}  // namespace

const void* BehaviorGetInputReadPtr(const EngineBehavior* b, int i) {
    return ValueRecord(const_cast<EngineParameter*>(ParameterFollowSource(BehaviorGetInputParameter(b, i))), false);
}

void* BehaviorGetOutputWritePtr(EngineBehavior* b, int i) { return ValueRecord(BehaviorGetOutputParameter(b, i), true); }

CKObject* BehaviorGetInputObject(const EngineBehavior* b, int i) { return ParameterGetObject(BehaviorGetInputParameter(b, i), 1); }
CKObject* BehaviorGetLocalObject(const EngineBehavior* b, int i) { return ParameterGetObject(BehaviorGetLocalParameter(b, i), 1); }
CKERROR BehaviorSetOutputObject(EngineBehavior* b, int i, CKObject* o) { return ParameterSetObject(BehaviorGetOutputParameter(b, i), o); }
CKERROR BehaviorSetLocalObject(EngineBehavior* b, int i, CKObject* o) { return ParameterSetObject(BehaviorGetLocalParameter(b, i), o); }

CKObject* BehaviorGetOwner(const EngineBehavior* b) { return b ? b->GetContext()->Find(b->owner) : nullptr; }

CKObject* BehaviorGetTarget(const EngineBehavior* b) {
    if (!b) return nullptr;
    CKObject* o = nullptr;
    if (b->flags & ENGINE_BEHAVIOR_TARGETABLE) {
        EngineParameter* t = b->GetContext()->FindAs<EngineParameter>(b->target, CKCID_PARAMETER);
        o = ParameterGetObject(t, 1);
        if (!o) o = BehaviorGetOwner(b);
    } else {
        return BehaviorGetOwner(b);
    }
    const CK_CLASSID compatible = b->declaration ? b->declaration->compatibleClass : CKCID_BEOBJECT;
    return EngineIsKindOf(o, compatible) ? o : nullptr;
}

uint32_t BehaviorGetVersion(const EngineBehavior* b) { return b ? b->version : 0; }
uint32_t BehaviorGetFlags(const EngineBehavior* b) { return b ? b->flags : 0; }
void BehaviorSetFlags(EngineBehavior* b, uint32_t flags) { if (b) b->flags = flags; }

namespace {
EngineParameter* CreatePin(EngineBehavior* b, const char* name, EngineGuid type, EngineParameterRole role,
                           std::vector<EngineObjectId>& list) {
    const EngineParameterType* t = EngineFindParameterType(type);
    if (!b || !t) return nullptr;
    EngineContext* c = b->GetContext();
    std::vector<std::unique_ptr<CKObject>> made;
    EngineParameter* p = engine_internal::MakeParameter(c, t, name ? name : "", role, b->GetID(), made);
    c->Adopt(std::move(made[0]));
    list.push_back(p->GetID());
    return p;
}
}  // namespace

EngineParameter* BehaviorCreateInputParameter(EngineBehavior* b, const char* name, EngineGuid type) {
    return b ? CreatePin(b, name, type, EngineParameterRole::Input, b->inParameters) : nullptr;
}
EngineParameter* BehaviorCreateOutputParameter(EngineBehavior* b, const char* name, EngineGuid type) {
    return b ? CreatePin(b, name, type, EngineParameterRole::Output, b->outParameters) : nullptr;
}
EngineParameter* BehaviorCreateLocalParameter(EngineBehavior* b, const char* name, EngineGuid type) {
    if (!b) return nullptr;
    EngineParameter* p = CreatePin(b, name, type, EngineParameterRole::Local, b->locals);
    if (p) b->localIsSetting.push_back(false);
    return p;
}

CKERROR BehaviorRemoveInputParameter(EngineBehavior* b, int i) {
    if (!b || !InRange(b->inParameters, i)) return ENGINE_ERR_INVALID_ARGUMENT;
    const EngineObjectId id = b->inParameters[static_cast<size_t>(i)];
    b->inParameters.erase(b->inParameters.begin() + i);
    if (CKObject* p = b->GetContext()->Find(id)) b->GetContext()->Destroy(p);
    return ENGINE_OK;
}

bool BehaviorIsInCurrentScene(const EngineBehavior* b) {
    return b && b->GetContext()->BehaviorInScene(b, b->GetContext()->CurrentScene());
}

bool BehaviorIsActiveInCurrentScene(const EngineBehavior* b) {
    return b && b->GetContext()->BehaviorActiveInScene(b, b->GetContext()->CurrentScene());
}
