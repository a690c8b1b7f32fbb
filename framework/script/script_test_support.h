// Test support for the script system: a fixture with a framework object whose log writes into
// the test's temporary directory, one script system on the test's thread with a script to
// evaluate text in, and a sink with counters.
#pragma once

#include <gtest/gtest.h>
#include <js/Value.h>

#include <string>
#include <vector>

#include "framework/base/published.h"
#include "framework/core/report.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/velmora.h"
#include "framework/script/engine_host.h"
#include "framework/script/script.h"
#include "framework/script/script_object.h"
#include "framework/script/script_operator.h"
#include "framework/script/script_system.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/wstr.h"

namespace velmora::script::testing {

inline JS::Value Decode(CoJSValue value) { return JS::Value::fromRawBits(value.bits); }

// A publisher's sink that counts its hooks. OnConstruct stores `nextInstance` (when not 0) and
// answers `constructAnswer`; OnFinalize records what it was handed.
struct CountingSink : ICoScriptSink {
    int constructs = 0;
    int finalizes = 0;
    UINT constructArgs = 0;
    HRESULT constructAnswer = S_OK;
    DWORD_PTR nextInstance = 0;
    std::vector<DWORD_PTR> finalizedInstances;
    std::vector<INT> finalizedTags;
    void (*onFinalize)(CountingSink* sink, ICoScriptHandler* handler) = nullptr;
    void* context = nullptr;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoScriptSink)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) override {
        ++constructs;
        constructArgs = handler->GetArgCount();
        if (nextInstance != 0) handler->SetInstance(nextInstance++);
        return constructAnswer;
    }
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler* handler) override {
        ++finalizes;
        finalizedInstances.push_back(handler->GetInstance());
        finalizedTags.push_back(handler->GetTag());
        if (onFinalize != nullptr) onFinalize(this, handler);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler*) override { return S_OK; }
};

class ScriptFixture : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(VelmoraCreate(framework_.ReleaseAndGetAddressOf()), S_OK);
        log_ = Published().log;
        ASSERT_NE(log_, nullptr);
        OpenLog();
        ASSERT_EQ(CCoScriptSystem::Create(&system_), S_OK);
        ASSERT_EQ(CCoScript::Init(system_, &script_), S_OK);
    }
    void TearDown() override {
        if (script_ != nullptr) script_->Release();
        if (system_ != nullptr) system_->Release();
        script_ = nullptr;
        system_ = nullptr;
        log_ = nullptr;
        framework_.Reset();
        EXPECT_EQ(EngineHost::LiveHosts(), 0) << "every context ends with its systems";
        TempDirTest::TearDown();
    }

    void OpenLog() {
        ++logIndex_;
        const std::u16string path = u"com:" + plat::FromUtf8(Host("log" + std::to_string(logIndex_) + ".txt"));
        ASSERT_EQ(log_->Create(path.c_str()), S_OK);
        log_->EnableDate(false);
        log_->EnableTime(false);
    }

    // The lines written since the last call (UTF-8), the log's file closed and a new one opened.
    std::string TakeLog() {
        EXPECT_EQ(static_cast<CCoReport*>(log_)->Close(), S_OK);
        const std::string bytes = plat::testing::ReadHostFile(Host("log" + std::to_string(logIndex_) + ".txt"));
        std::u16string text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {  // after the byte-order mark
            text += static_cast<char16_t>(static_cast<BYTE>(bytes[i]) | static_cast<BYTE>(bytes[i + 1]) << 8);
        }
        OpenLog();
        return plat::ToUtf8(text);
    }

    HRESULT Eval(const std::string& text, const char* path = "test.js") { return Eval(script_, text, path); }

public:
    // Evaluates UTF-8 `text` in `script`.
    static HRESULT Eval(CCoScript* script, const std::string& text, const char* path = "test.js") {
        const std::u16string wide = plat::FromUtf8(text);
        return script->EvaluateText(wide.data(), wide.size(), path);
    }

protected:
    // Evaluates text that checks itself (it throws when a check fails) and expects no line.
    void Check(const std::string& text) {
        EXPECT_EQ(Eval(text), S_OK) << text;
        EXPECT_EQ(TakeLog(), "") << text;
    }

    ICoScriptObject* Publish(const char* name, ICoScriptSink* sink, INT tag, bool isClass) {
        ICoScriptObject* object = nullptr;
        EXPECT_EQ(system_->CreateObject(&object, nullptr, sink, name, tag, isClass), S_OK) << name;
        return object;
    }

    plat::com::ComPtr<IVelmora> framework_;
    ICoReport* log_ = nullptr;
    int logIndex_ = 0;
    CCoScriptSystem* system_ = nullptr;
    CCoScript* script_ = nullptr;
};

// Scripts run in the framework object's own operator (its built-in objects and XML classes),
// through a script of their own.
class OperatorFixture : public ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        ASSERT_EQ(framework_->QueryInterface(IID_ICoScriptSystem, reinterpret_cast<void**>(operator_.ReleaseAndGetAddressOf())),
                  S_OK);
        inner_ = static_cast<CCoScriptSystemOperator*>(operator_.Get())->Inner();
        ASSERT_NE(inner_, nullptr);
        ASSERT_EQ(CCoScript::Init(inner_, &own_), S_OK);
    }
    void TearDown() override {
        if (own_ != nullptr) own_->Release();
        operator_.Reset();
        ScriptFixture::TearDown();
    }
    void CheckOwn(const std::string& text) {
        EXPECT_EQ(Eval(own_, text), S_OK) << text;
        EXPECT_EQ(TakeLog(), "") << text;
    }

    plat::com::ComPtr<ICoScriptSystem> operator_;
    CCoScriptSystem* inner_ = nullptr;
    CCoScript* own_ = nullptr;
};

}  // namespace velmora::script::testing
