// Attribute types and attributes on objects, message types and sends, variables, data paths,
// the time manager and the input manager's pause.
#include "platform/engine/context.h"
#include "platform/win32/file.h"

// Keeps the registries of attribute types, message types, variables and search folders, and puts
// attributes on objects. A type's id is its index in a vector that registration only appends to,
// so ids handed out earlier keep their meaning. An attribute id goes from registration to
// ObjectSetAttribute, which copies the type entry, builds a parameter for the value, hands that
// parameter to the context and stores only its id on the object. Lookups by name are linear and
// return the first match, or -1 when there is none.
int32_t EngineAttributeManager::Find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < types_.size(); ++i)
        if (types_[i].name == name) return static_cast<int32_t>(i);
    return -1;
}

// Search and append happen under one lock, so two threads registering the same name get the same
// id. For a known name the type argument is ignored and the first registration stands. Find can't
// be called from here, because it locks the same non-recursive mutex.
int32_t EngineAttributeManager::Register(const std::string& name, const EngineParameterType* type) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < types_.size(); ++i)
        if (types_[i].name == name) return static_cast<int32_t>(i);
    types_.push_back({name, type});
    return static_cast<int32_t>(types_.size()) - 1;
}

// Hands out a copy made under the lock, since a later Register may reallocate the vector and leave
// a reference dangling. When the id is out of range, the caller's Type is left untouched.
bool EngineAttributeManager::Get(int32_t id, Type* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id < 0 || static_cast<size_t>(id) >= types_.size()) return false;
    *out = types_[static_cast<size_t>(id)];
    return true;
}

int32_t EngineAttributeManager::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(types_.size());
}

int32_t AttributeManagerGetTypeByName(EngineAttributeManager* am, const char* name) {
    return am && name ? am->Find(name) : -1;
}

int32_t AttributeManagerRegisterType(EngineAttributeManager* am, const char* name, const EngineGuid* type) {
    if (!am || !name) return -1;
    const EngineParameterType* t = type ? EngineFindParameterType(*type) : nullptr;
    // A null type is a valid request for an attribute without a value; a GUID that matches no
    // parameter type is refused, so that it isn't registered as valueless by mistake.
    if (type && !t) return -1;
    return am->Register(name, t);
}

bool ObjectHasAttribute(const CKObject* o, int32_t type) {
    if (!o) return false;
    for (const auto& a : o->Attributes())
        if (a.type == type) return true;
    return false;
}

CKERROR ObjectRemoveAttribute(CKObject* o, int32_t type) {
    if (!o) return ENGINE_ERR_INVALID_ARGUMENT;
    auto& list = o->Attributes();
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].type != type) continue;
        // The id is copied out first because the erase invalidates the entry, and the parameter is
        // destroyed only once the object no longer refers to it.
        const EngineObjectId p = list[i].parameter;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        if (CKObject* param = o->GetContext()->Find(p)) o->GetContext()->Destroy(param);
        return ENGINE_OK;
    }
    return ENGINE_ERR_NOT_FOUND;
}

// A null result doesn't prove that the attribute is absent: it may be present without a parameter.
// ObjectHasAttribute tells the two apart.
EngineParameter* ObjectGetAttributeParameter(const CKObject* o, int32_t type) {
    if (!o) return nullptr;
    for (const auto& a : o->Attributes())
        if (a.type == type) return o->GetContext()->FindAs<EngineParameter>(a.parameter, CKCID_PARAMETER);
    return nullptr;
}

// Adds the attribute, or replaces its value if the object already has it. The value is built and
// parsed before the object is touched, so text that doesn't parse leaves the object as it was.
// Null text means the type's default, which also overwrites an existing value.
CKERROR ObjectSetAttribute(CKObject* o, int32_t type, const char* valueText) {
    if (!o) return ENGINE_ERR_INVALID_ARGUMENT;
    EngineContext* c = o->GetContext();
    EngineAttributeManager::Type t;
    if (!c->attributes || !c->attributes->Get(type, &t)) return ENGINE_ERR_NOT_FOUND;
    EngineValue v;
    if (t.parameterType) {
        v = EngineDefaultValue(*t.parameterType);
        if (valueText && !EngineParseValue(*t.parameterType, valueText, &v)) return ENGINE_ERR_INVALID_ARGUMENT;
    }
    if (EngineParameter* p = ObjectGetAttributeParameter(o, type)) {
        p->value = std::move(v);
        return ENGINE_OK;
    }
    if (ObjectHasAttribute(o, type)) return ENGINE_OK;  // a type without a parameter
    EngineObjectId pid = 0;
    if (t.parameterType) {
        // The new parameter belongs to this vector until Adopt moves it into the context; its
        // value and id are dealt with before that hand-over.
        std::vector<std::unique_ptr<CKObject>> made;
        EngineParameter* p = engine_internal::MakeParameter(c, t.parameterType, t.name, EngineParameterRole::Attribute, 0, made);
        p->value = std::move(v);
        pid = p->GetID();
        c->Adopt(std::move(made[0]));
    }
    // A pid of 0 records an attribute whose type carries no value.
    o->Attributes().push_back({type, pid});
    return ENGINE_OK;
}

// ---- messages -----------------------------------------------------------------------------------

int32_t MessageManagerAddMessageType(EngineMessageManager* mm, const char* name) {
    if (!mm || !name) return -1;
    // Adding a known name returns its existing index, so callers may repeat the call to look a
    // type up.
    for (size_t i = 0; i < mm->types.size(); ++i)
        if (mm->types[i] == name) return static_cast<int32_t>(i);
    mm->types.push_back(name);
    return static_cast<int32_t>(mm->types.size()) - 1;
}

// Queues the message under the recipient's id, stamped with the current frame; the last argument
// is unnamed and not recorded. The type must be an index returned by MessageManagerAddMessageType.
CKERROR MessageManagerSendMessageSingle(EngineMessageManager* mm, int32_t type, CKObject* recipient, CKObject*) {
    if (!mm || !recipient || type < 0 || static_cast<size_t>(type) >= mm->types.size())
        return ENGINE_ERR_INVALID_ARGUMENT;
    mm->sent[recipient->GetID()].push_back({type, recipient->GetID(), mm->GetContext()->frame});
    return ENGINE_OK;
}

// ---- variables ----------------------------------------------------------------------------------

CKERROR VariableManagerGetValue(EngineVariableManager* vm, const char* name, int32_t* out) {
    if (!vm || !name || !out) return ENGINE_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(vm->mutex);
    auto it = vm->values.find(name);
    if (it == vm->values.end()) return ENGINE_ERR_NOT_FOUND;
    *out = it->second;
    return ENGINE_OK;
}

CKERROR VariableManagerSetValue(EngineVariableManager* vm, const char* name, int32_t value) {
    if (!vm || !name) return ENGINE_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(vm->mutex);
    auto it = vm->values.find(name);
    // Setting never creates a variable: an unknown name is reported and the map stays unchanged.
    if (it == vm->values.end()) return ENGINE_ERR_NOT_FOUND;
    it->second = value;
    return ENGINE_OK;
}

// ---- data paths ---------------------------------------------------------------------------------

namespace {
bool IsFile(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    // A directory also has valid attributes, so it is ruled out explicitly.
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

// Returns the folder's index within its category, the same numbering that
// PathManagerResolveFileName uses for start.
int PathManagerAddPath(EnginePathManager* pm, int category, const char* folder) {
    if (!pm || !folder || category < 0 || category > 2) return -1;
    pm->folders[category].push_back(folder);
    return static_cast<int>(pm->folders[category].size()) - 1;
}

// Rewrites name in place when a folder supplies the file; on failure it stays as passed. A name
// that already leads to a file is accepted unchanged before any folder is tried, whatever start
// says.
CKERROR PathManagerResolveFileName(EnginePathManager* pm, std::string& name, int category, int start) {
    if (!pm || category < 0 || category > 2 || name.empty()) return ENGINE_ERR_INVALID_ARGUMENT;
    if (IsFile(name)) return ENGINE_OK;
    const auto& folders = pm->folders[category];
    // start is the folder to continue after: -1 begins at folder 0, while 2 begins at folder 3. A
    // start at or past the last folder ends in not found.
    for (size_t i = start < 0 ? 0 : static_cast<size_t>(start) + 1; i < folders.size(); ++i) {
        std::string folder = folders[i];
        // "Data" becomes "Data\" before the name is appended, while "Data/" stays as it is. An
        // empty folder gets no separator, which would otherwise turn the name into a path from the
        // drive's root.
        if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
        const std::string candidate = folder + name;
        if (IsFile(candidate)) {
            name = candidate;
            return ENGINE_OK;
        }
    }
    return ENGINE_ERR_NOT_FOUND;
}

// ---- time and input -----------------------------------------------------------------------------

void TimeManagerGetTimeToWait(EngineTimeManager* tm, float* render, float* process) {
    if (!tm) return;
    const double now = EngineNowMs();
    // The result is the period minus the time elapsed: with a period of 20 ms, 15 ms after the
    // last render gives 5, and 25 ms after gives -5. Overdue time is thus negative rather than
    // clamped, and a period of zero or less gives 0.
    if (render) *render = tm->renderPeriodMs > 0 ? static_cast<float>(tm->renderPeriodMs - (now - tm->lastRenderMs)) : 0.0f;
    if (process)
        *process = tm->processPeriodMs > 0 ? static_cast<float>(tm->processPeriodMs - (now - tm->lastProcessMs)) : 0.0f;
}

void TimeManagerResetTimers(EngineTimeManager* tm, bool render, bool process) {
    if (!tm) return;
    // One clock reading serves both timers, so resetting them together leaves them in step. The
    // new interval counts from now, and overdue time isn't carried over.
    const double now = EngineNowMs();
    if (render) tm->lastRenderMs = now;
    if (process) tm->lastProcessMs = now;
}

void InputManagerPause(DX5InputManager* im, bool pause) {
    if (im) im->SetPaused(pause);
}
