// Script text from outside: each input is evaluated in a fresh Local of one long-lived script
// system (an operator's, so "script".SetCallback exists) that carries test publishers (a class
// with methods, a property and constants, a class whose constructor refuses, a plain object, and
// a class whose instances are native records with a field of every type). Bytes are characters
// one by one, or UTF-16LE when the first byte is odd. After each evaluation every callback the
// input registered under ids 0 to 3 is run with Invoke. Time is bounded (100 ms) and so is
// resident memory (the start-up size + 512 MB); a collection every 64 inputs. Checked: no crash,
// every evaluation S_OK or E_FAIL, no instance finalized more often than instances were
// constructed, every record freed exactly once.
#include <unistd.h>

#include <js/Value.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/base/published.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/velmora.h"
#include "framework/script/engine_host.h"
#include "framework/script/script.h"
#include "framework/script/script_operator.h"
#include "framework/script/script_system.h"
#include "fuzz/fuzz_support.h"
#include "platform/win32/settings.h"

namespace {

using velmora::script::CCoScript;
using velmora::script::CCoScriptSystem;

// Counts constructions and finalizations; instances are numbered from 1.
struct Sink : ICoScriptSink {
    long constructed = 0;
    long finalized = 0;
    HRESULT answer = S_OK;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) override {
        handler->SetInstance(static_cast<DWORD_PTR>(++constructed));
        return answer;
    }
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler*) override {
        ++finalized;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler*) override { return S_OK; }
};

// Members of the test publishers: one hands its first argument back, one counts its arguments.
CoJSValue STDMETHODCALLTYPE Echo(void*, ICoScriptHandler* handler) {
    CoJSValue value{};
    return handler->GetArgValue(0, &value) ? value : handler->VoidValue();
}
CoJSValue STDMETHODCALLTYPE Count(void*, ICoScriptHandler* handler) {
    return handler->IntValue(static_cast<INT>(handler->GetArgCount()));
}

// Native records behind the "Record" class: made by its constructor, freed at finalization.
struct Native {
    int32_t i0;
    uint8_t b1, u2;
    int8_t s3;
    double d4;
    float f5;
    GUID g6;
    int32_t i7;
    const WCHAR* w8;
    const char* n9;
    ULONGLONG v10, v11;
};

struct RecordSink : Sink {
    long live = 0;
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) override {
        auto* native = new Native{};
        native->v10 = native->v11 = JS::NullValue().asRawBits();
        handler->SetInstance(reinterpret_cast<DWORD_PTR>(native));
        ++live;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler* handler) override {
        delete reinterpret_cast<Native*>(handler->GetInstance());
        if (--live < 0) std::abort();
        return S_OK;
    }
};

struct World {
    Sink accepting, refusing, plain;
    RecordSink records;
    ICoScriptSystem* service = nullptr;
    CCoScriptSystem* system = nullptr;
    ICoScriptObject* objects[3] = {};
    ICoScriptObject* recordClass = nullptr;
    long inputs = 0;

    World() {
        FILE* f = std::fopen("/proc/self/statm", "r");
        unsigned long long pages = 0, resident = 0;
        if (f != nullptr) {
            if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        const unsigned long long mb = resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) >> 20;
        plat::SetSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS", "100");
        plat::SetSettingOverride("VELMORA_SCRIPT_MEMORY_MB", std::to_string(mb + 512));
        if (velmora::script::CreateScriptSystemService(&service) != S_OK) std::abort();
        system = static_cast<velmora::script::CCoScriptSystemOperator*>(service)->Inner();
        refusing.answer = E_FAIL;
        system->CreateObject(&objects[0], nullptr, &accepting, "Thing", 1, true);
        system->CreateObject(&objects[1], nullptr, &refusing, "Refused", 1, true);
        system->CreateObject(&objects[2], nullptr, &plain, "plain", 2, false);
        for (ICoScriptObject* o : objects) {
            if (o == nullptr) std::abort();
            o->DefineMethod("echo", nullptr, Echo);
            o->DefineMethod("count", nullptr, Count);
            o->DefineProperty("size", nullptr, Count);
            o->DefineInt("K", 7);
            o->DefineString("S", "text");
        }
        if (system->CreateObject(&recordClass, nullptr, &records, "Record", 3, true) != S_OK) std::abort();
        const size_t offsets[] = {offsetof(Native, i0), offsetof(Native, b1), offsetof(Native, u2), offsetof(Native, s3),
                                  offsetof(Native, d4), offsetof(Native, f5), offsetof(Native, g6), offsetof(Native, i7),
                                  offsetof(Native, w8), offsetof(Native, n9), offsetof(Native, v10), offsetof(Native, v11)};
        for (DWORD type = 0; type < 12; ++type) {
            const std::string name = "f" + std::to_string(type);
            recordClass->DefineField(name.c_str(), type, static_cast<DWORD>(offsets[type]), type != 7);
        }
    }
};

World& TheWorld() {
    static World* world = new World();  // lives to the end of the process
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = TheWorld();
    std::u16string text;
    if (size > 0 && (data[0] & 1) != 0) {
        for (size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    } else {
        text.assign(data, data + size);
    }
    CCoScript* script = nullptr;
    if (CCoScript::Init(world.system, &script) != S_OK) std::abort();
    const HRESULT hr = script->EvaluateText(text.data(), text.size(), "fuzz.js");
    if (hr != S_OK && hr != E_FAIL) std::abort();
    for (DWORD id = 0; id < 4; ++id) {
        if (CoJSObject* callback = script->GetCallback(id)) script->InvokeInt(callback, static_cast<INT>(id));
    }
    script->Release();
    if (++world.inputs % 64 == 0) world.system->Host()->Collect();
    // Every instance is finalized at most once; the ones still reachable are not yet.
    for (const Sink* sink : {&world.accepting, &world.refusing}) {
        if (sink->finalized > sink->constructed) std::abort();
    }
    return 0;
}
