// The managers of a context. Each has a GUID; EngineContextGetManagerByGuid finds them. Their
// state is reached through the calls of engine.h; the input manager's cursor calls are methods.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/engine/engine_types.h"

class EngineContext;
struct EngineParameterType;

namespace engine_managers {
constexpr EngineGuid kInput{0xF787C904, 0};
constexpr EngineGuid kSound{0xDCE135F6, 0};
constexpr EngineGuid kAttribute{0x4154524D, 0x56454E47};
constexpr EngineGuid kMessage{0x4D534747, 0x56454E47};
constexpr EngineGuid kRender{0x524E4452, 0x56454E47};
constexpr EngineGuid kTime{0x54494D45, 0x56454E47};
constexpr EngineGuid kPath{0x50415448, 0x56454E47};
constexpr EngineGuid kVariable{0x56415253, 0x56454E47};
}  // namespace engine_managers

class EngineManager {
public:
    virtual ~EngineManager() = default;
    EngineGuid GetGuid() const { return guid_; }
    EngineContext* GetContext() const { return context_; }

protected:
    EngineManager(EngineContext* context, EngineGuid guid) : context_(context), guid_(guid) {}

private:
    EngineContext* context_;
    EngineGuid guid_;
};

// Mouse and keyboard. There is no device input here: the calls set flags that tests read.
class DX5InputManager : public EngineManager {
public:
    explicit DX5InputManager(EngineContext* c) : EngineManager(c, engine_managers::kInput) {}
    void ShowCursor(bool show) { cursorVisible_ = show; }
    bool GetCursorVisibility() const { return cursorVisible_; }
    bool IsPaused() const { return paused_; }
    void SetPaused(bool paused) { paused_ = paused; }

private:
    bool cursorVisible_ = true;
    bool paused_ = false;
};

class EngineSoundManager : public EngineManager {
public:
    explicit EngineSoundManager(EngineContext* c) : EngineManager(c, engine_managers::kSound) {}
};

// Attribute types persist in the context across ClearAll. Guarded: loads on other threads
// register the types their compositions declare.
class EngineAttributeManager : public EngineManager {
public:
    explicit EngineAttributeManager(EngineContext* c) : EngineManager(c, engine_managers::kAttribute) {}
    struct Type {
        std::string name;
        const EngineParameterType* parameterType;  // null: no parameter
    };
    int32_t Find(const std::string& name) const;
    int32_t Register(const std::string& name, const EngineParameterType* type);
    // A copy of type `id`; false for an unknown id.
    bool Get(int32_t id, Type* out) const;
    int32_t Count() const;

private:
    mutable std::mutex mutex_;
    std::vector<Type> types_;
};

class EngineMessageManager : public EngineManager {
public:
    explicit EngineMessageManager(EngineContext* c) : EngineManager(c, engine_managers::kMessage) {}
    struct Sent {
        int32_t type;
        EngineObjectId recipient;
        int64_t frame;
    };
    std::vector<std::string> types;
    std::map<EngineObjectId, std::vector<Sent>> sent;
};

// The render manager. Its drivers and render contexts are the render half's (engine_render.h).
class EngineRenderManager : public EngineManager {
public:
    explicit EngineRenderManager(EngineContext* c);
    ~EngineRenderManager() override;
    struct State;
    std::unique_ptr<State> state;
};

// Two periods in milliseconds (0: no limit) and the time of each timer's last reset.
class EngineTimeManager : public EngineManager {
public:
    explicit EngineTimeManager(EngineContext* c) : EngineManager(c, engine_managers::kTime) {}
    double processPeriodMs = 0;
    double renderPeriodMs = 0;
    double lastProcessMs = 0;
    double lastRenderMs = 0;
};

class EnginePathManager : public EngineManager {
public:
    explicit EnginePathManager(EngineContext* c) : EngineManager(c, engine_managers::kPath) {}
    std::vector<std::string> folders[3];
};

class EngineVariableManager : public EngineManager {
public:
    explicit EngineVariableManager(EngineContext* c) : EngineManager(c, engine_managers::kVariable) {}
    mutable std::mutex mutex;
    std::map<std::string, int32_t> values;
};
