/*
 * Tests the script operator, a script system that comes with built-in objects such as "log" and
 * "cf" already published. Most cases use the operator of a running framework object: they publish
 * a "probe" object whose method copies its script argument into a C++ struct, run a script that
 * calls it, and compare the struct with the native answer. The last two cases make operators by
 * hand and release everything themselves, so they can also check that no engine host is left
 * alive.
 */
#include "framework/script/script_operator.h"

#include <gtest/gtest.h>
#include <jsapi.h>
#include <js/String.h>

#include <chrono>
#include <thread>
#include <vector>

#include "framework/core/service_table.h"
#include "framework/script/script_test_support.h"

namespace velmora::script {
namespace {

using plat::com::ComPtr;
using testing::CountingSink;

// Scripts run in the framework object's own operator.
class Operator : public testing::OperatorFixture {};

// The operator answers for "Global" and for the event interface through QueryInterface, and is the
// very object the framework publishes to its other services.
TEST_F(Operator, TheFrameworkObjectHandsOutAStartedOperator) {
    ComPtr<ICoScriptObject> global;
    ASSERT_EQ(operator_->QueryInterface(IID_ICoScriptObject, reinterpret_cast<void**>(global.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(global->GetTag(), kGlobalTag);
    ComPtr<ICoScriptEvent> event;
    EXPECT_EQ(operator_->QueryInterface(IID_ICoScriptEvent, reinterpret_cast<void**>(event.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(Published().scriptSystem, operator_.Get());
    // A failed check throws an Error that carries the name of its group, so the evaluation as a
    // whole fails and the message tells which group it was.
    CheckOwn(R"(
        function expect(c, what) { if (!c) throw new Error(what); }
        expect(typeof script.SetCallback === "function", "script");
        expect(cf.Major === 3 && cf.Minor === 2, "version");
        expect(typeof cf.Startup === "string" && cf.Startup.endsWith("/"), "startup");
        expect(typeof cf.Register === "function", "register");
        expect(typeof log.Write === "function" && typeof log.Create === "function", "log");
        expect(CPU_SSE2 === 16384, "cpu constants");
        expect(typeof seh === "object" && typeof info === "object" && typeof mem === "object", "utility");
        expect(typeof timer !== "undefined", "timer");
        expect(script.SetCallback(1, function() {}) === true, "stored in this script's map");
    )");
    ComPtr<ICoScriptObject> found;
    EXPECT_EQ(operator_->FindObject(found.ReleaseAndGetAddressOf(), "log"), S_OK);
    EXPECT_EQ(operator_->GetObjectTag(found->GetJSObject()), 2);
    // ReleaseAndGetAddressOf drops the reference to "log" before the pointer is filled again, so
    // one variable serves both lookups without a leak.
    EXPECT_EQ(operator_->FindObject(found.ReleaseAndGetAddressOf(), "cf"), S_OK);
    EXPECT_EQ(operator_->GetObjectTag(found->GetJSObject()), 1);
}

// "cf".Startup holds the home directory, as the framework object names it.
TEST_F(Operator, StartupIsTheFrameworksHomeDirectory) {
    // The callback gets only its self pointer and the handler, so the struct also carries the
    // engine context that rooting and encoding a string need.
    struct Probe {
        std::string seen;
        JSContext* cx;
    } probe{"", inner_->Context()};
    CountingSink sink;
    ComPtr<ICoScriptObject> object;
    ASSERT_EQ(operator_->CreateObject(object.ReleaseAndGetAddressOf(), nullptr, &sink, "probe", 0, false), S_OK);
    ASSERT_EQ(object->DefineMethod("take", &probe,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       auto* p = static_cast<Probe*>(self);
                                       CoJSValue value{};
                                       if (handler->GetArgValue(0, &value) && testing::Decode(value).isString()) {
                                           // Encoding can allocate and so start a collection; the
                                           // root keeps the string alive, and its pointer right,
                                           // until the bytes are copied out.
                                           JS::Rooted<JSString*> text(p->cx, testing::Decode(value).toString());
                                           JS::UniqueChars utf8 = JS_EncodeStringToUTF8(p->cx, text);
                                           if (utf8) p->seen = utf8.get();
                                       }
                                       return handler->VoidValue();
                                   }),
              S_OK);
    CheckOwn("probe.take(cf.Startup);");
    EXPECT_EQ(probe.seen, plat::ToUtf8(framework_->GetStartupPath()));
}

TEST_F(Operator, LogCapacityReadsTheLogAndClearEmptiesIt) {
    ASSERT_EQ(log_->Log(u"some text"), S_OK);
    // The line is only queued: wait until the log's writer has put it in the file, so the
    // script reads a settled length (the byte-order mark alone is 2).
    for (int i = 0; i < 10000 && log_->Capacity() <= 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(log_->Capacity(), 2) << "the log's writer never wrote the line";
    struct Probe {
        INT capacity = 0;
    } probe;
    CountingSink sink;
    ComPtr<ICoScriptObject> object;
    ASSERT_EQ(operator_->CreateObject(object.ReleaseAndGetAddressOf(), nullptr, &sink, "probe", 0, false), S_OK);
    ASSERT_EQ(object->DefineMethod("take", &probe,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       CoJSValue value{};
                                       if (handler->GetArgValue(0, &value) && testing::Decode(value).isInt32()) {
                                           static_cast<Probe*>(self)->capacity = testing::Decode(value).toInt32();
                                       }
                                       return handler->VoidValue();
                                   }),
              S_OK);
    // The second take overwrites the first, so the value compared below is the one read after the
    // assignment. The assignment must not throw either, since the whole text has to end with S_OK.
    EXPECT_EQ(Eval(own_, "probe.take(log.Capacity); log.Capacity = 3; probe.take(log.Capacity);"), S_OK);
    EXPECT_EQ(probe.capacity, log_->Capacity()) << "an assignment changes nothing";
    EXPECT_GT(probe.capacity, 2);
    EXPECT_EQ(Eval(own_, "if (log.Clear() !== true) throw 1;"), S_OK);
    // The length is 0 and not 2, so clearing removes the byte-order mark as well.
    EXPECT_EQ(log_->Capacity(), 0);
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(Operator, PublishingTwiceAndAfterRelease) {
    CountingSink sink;
    ComPtr<ICoScriptObject> object;
    // The built-in "log" already holds this name. Names are compared with their letter case, so
    // "Log" a few lines down is free.
    EXPECT_EQ(operator_->CreateObject(object.ReleaseAndGetAddressOf(), nullptr, &sink, "log", 5, false), E_FAIL);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(operator_->CreateObject(object.ReleaseAndGetAddressOf(), nullptr, &sink, "Log", 5, false), S_OK);
    // This was the last reference. The name map holds none of its own, so the name stops being
    // found at once.
    object.Reset();
    EXPECT_EQ(operator_->FindObject(object.ReleaseAndGetAddressOf(), "Log"), E_NOINTERFACE);
}

TEST_F(Operator, EachFrameworkObjectCarriesItsOwnUtilityObjects) {
    ComPtr<IVelmora> second;
    ASSERT_EQ(VelmoraCreate(second.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ICoScriptSystem> secondOperator;
    ASSERT_EQ(second->QueryInterface(IID_ICoScriptSystem, reinterpret_cast<void**>(secondOperator.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_NE(secondOperator.Get(), operator_.Get());
    // An operator without a framework has no "seh", as the last test shows, so finding it in both
    // means each framework object filled its own operator.
    for (ICoScriptSystem* system : {operator_.Get(), secondOperator.Get()}) {
        ComPtr<ICoScriptObject> seh;
        EXPECT_EQ(system->FindObject(seh.ReleaseAndGetAddressOf(), "seh"), S_OK);
    }
}

TEST_F(Operator, ServiceFailuresEndStartUp) {
    // Covers two stages of start-up: the service cannot be made at all, or it is made and its
    // start-up step then fails.
    struct Failing {
        static HRESULT Create(IUnknown** out) {
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        static HRESULT Startup(IUnknown*, const PublishedServices&) { return E_FAIL; }
    };
    {
        ScopedServiceOverride failing(ServiceId::kScriptSystem, Failing::Create);
        // The pointer starts as a non-null dummy so that the null check after the call proves the
        // failure path wrote it.
        IVelmora* framework = reinterpret_cast<IVelmora*>(1);
        // The creator's E_OUTOFMEMORY is not handed on; the caller sees E_FAIL for either stage.
        EXPECT_EQ(VelmoraCreate(&framework), E_FAIL);
        EXPECT_EQ(framework, nullptr);
    }
    {
        ScopedServiceOverride failing(ServiceId::kScriptSystem, nullptr, Failing::Startup);
        IVelmora* framework = reinterpret_cast<IVelmora*>(1);
        EXPECT_EQ(VelmoraCreate(&framework), E_FAIL);
        EXPECT_EQ(framework, nullptr);
    }
}

// An operator whose last reference goes inside one of its system's hooks: its built-ins are
// withdrawn there and the script that runs goes on to its end.
TEST(OperatorAlone, ReleasedFromInsideAHook) {
    // A plain pointer, not a ComPtr: the hook gives this reference back itself, and a smart
    // pointer would release it a second time at the end of the test.
    ICoScriptSystem* service = nullptr;
    ASSERT_EQ(CreateScriptSystemService(&service), S_OK);
    CCoScript* script = nullptr;
    // The script is made on the inner system and not on the operator, because it has to go on
    // running after the operator is gone.
    ASSERT_EQ(CCoScript::Init(static_cast<CCoScriptSystemOperator*>(service)->Inner(), &script), S_OK);
    CountingSink sink;
    ICoScriptObject* object = nullptr;
    ASSERT_EQ(service->CreateObject(&object, nullptr, &sink, "drop", 0, false), S_OK);
    // Self is the address of the local variable, not the operator, so the callback can set the
    // test's own pointer to null after the release.
    ASSERT_EQ(object->DefineMethod("now", &service,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       auto** held = static_cast<ICoScriptSystem**>(self);
                                       // The null test lets a second call pass without releasing
                                       // again.
                                       if (*held != nullptr) (*held)->Release();
                                       *held = nullptr;
                                       return handler->VoidValue();
                                   }),
              S_OK);
    // The function is fetched before the release, so the last step calls a function that outlived
    // its object rather than failing on a lookup. Its tie no longer matches any engine object, and
    // the call gives undefined where a live log answers true.
    EXPECT_EQ(testing::ScriptFixture::Eval(script, R"(
        if (typeof log.Clear !== "function") throw 1;
        var clear = log.Clear;
        drop.now();
        if (clear.call(log) !== undefined) throw 2;  // "log" is withdrawn with its operator
    )"), S_OK);
    EXPECT_EQ(service, nullptr);
    // The published object and the script outlive the operator here, so both must go before the
    // host count can reach 0.
    object->Release();
    script->Release();
    EXPECT_EQ(EngineHost::LiveHosts(), 0);
}

TEST(OperatorAlone, StoppedOperatorAnswersNothingAndAStartedOneWithoutFramework) {
    // Create alone does not start the operator. Until it is started each call has to give its
    // failure answer and set the out pointer to null, and there is no "Global" to query for.
    CCoScriptSystemOperator* stopped = CCoScriptSystemOperator::Create();
    ASSERT_NE(stopped, nullptr);
    ICoScriptObject* object = reinterpret_cast<ICoScriptObject*>(1);
    EXPECT_EQ(stopped->CreateObject(&object, nullptr, nullptr, "x", 0, false), E_FAIL);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(stopped->GetObjectTag(nullptr), -1);
    EXPECT_EQ(stopped->FindObject(&object, "x"), E_NOINTERFACE);
    void* global = nullptr;
    EXPECT_EQ(stopped->QueryInterface(IID_ICoScriptObject, &global), E_NOINTERFACE);
    stopped->Release();

    ICoScriptSystem* service = nullptr;
    ASSERT_EQ(CreateScriptSystemService(&service), S_OK);
    auto* inner = static_cast<CCoScriptSystemOperator*>(service)->Inner();
    CCoScript* script = nullptr;
    ASSERT_EQ(CCoScript::Init(inner, &script), S_OK);
    // The built-ins work without a framework object, but nothing names a home directory, so
    // Startup is an empty string while the version stays 3.
    EXPECT_EQ(testing::ScriptFixture::Eval(script, R"(
        if (cf.Startup !== "" || cf.Major !== 3) throw 1;
        if (typeof seh !== "undefined") throw 2;  // only the built-ins
    )"), S_OK);
    script->Release();
    service->Release();
    EXPECT_EQ(EngineHost::LiveHosts(), 0);
}

}  // namespace
}  // namespace velmora::script
