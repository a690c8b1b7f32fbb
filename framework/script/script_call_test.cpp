// Scripts driven from native code through ICoScript, and the call context's value conversion.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "framework/core/service_table.h"
#include "framework/script/script_operator.h"
#include "framework/script/script_test_support.h"
#include "platform/win32/clock.h"
#include "platform/win32/settings.h"
#include "platform/win32/wait_testing.h"

namespace velmora::script {
namespace {

using plat::com::ComPtr;
using testing::CountingSink;

// A script of the framework object's own operator (so "script", "log" and "cf" exist), a probe
// object whose methods the tests fill in, and a class "Thing" with a counting sink.
class ScriptCalls : public testing::ScriptFixture {
protected:
    // The operator comes first because it makes everything else here. The last argument of
    // CreateObject is false for "probe", a plain object, and true for "Thing", which scripts can
    // use with new. The sinks go in by address. nextInstance makes the first scripted new Thing()
    // carry instance 1000, which the instance test relies on.
    void SetUp() override {
        ScriptFixture::SetUp();
        ASSERT_EQ(framework_->QueryInterface(IID_ICoScriptSystem, reinterpret_cast<void**>(operator_.ReleaseAndGetAddressOf())),
                  S_OK);
        ASSERT_EQ(operator_->CreateScript(calls_.ReleaseAndGetAddressOf(), 0), S_OK);
        ASSERT_EQ(operator_->CreateObject(probe_.ReleaseAndGetAddressOf(), nullptr, &probeSink_, "probe", 0, false), S_OK);
        ASSERT_EQ(operator_->CreateObject(thing_.ReleaseAndGetAddressOf(), nullptr, &thingSink_, "Thing", 7, true), S_OK);
        thingSink_.nextInstance = 1000;
    }
    // The script goes before the objects it can reach, and the operator that made them goes last,
    // all before the base fixture is torn down. Some tests have already reset or detached calls_;
    // resetting an empty ComPtr does nothing, so the order holds for them too.
    void TearDown() override {
        calls_.Reset();
        thing_.Reset();
        probe_.Reset();
        operator_.Reset();
        ScriptFixture::TearDown();
    }

    // Evaluates UTF-8 source in the Local of calls_ and hands back the bare result. It leaves the
    // log alone, so a test that expects lines uses this and takes them itself.
    HRESULT Run(const std::string& text) {
        const std::u16string wide = plat::FromUtf8(text);
        return calls_->Evaluate(wide.c_str());
    }
    // Also requires an empty log, and TakeLog empties it for the next step. This is how a
    // script-side expect() that throws turns into a test failure, and why earlier lines must be
    // taken before the next RunClean.
    void RunClean(const std::string& text) {
        EXPECT_EQ(Run(text), S_OK) << text;
        EXPECT_EQ(TakeLog(), "") << text;
    }
    // Number of lines in `log`.
    static long Lines(const std::string& log) { return std::count(log.begin(), log.end(), '\n'); }

    // The path of a file in the test's directory as the framework names it.
    std::u16string FilePath(const std::string& name) const { return u"com:" + plat::FromUtf8(Host(name)); }

    ComPtr<ICoScriptSystem> operator_;
    ComPtr<ICoScript> calls_;
    // The objects are created with pointers to these sinks, so the sinks must outlive them. As
    // fixture members they are still alive when TearDown releases thing_ and probe_.
    CountingSink probeSink_;
    CountingSink thingSink_;
    ComPtr<ICoScriptObject> probe_;
    ComPtr<ICoScriptObject> thing_;
};

// --- The getters ----------------------------------------------------------------------------------

// What every getter answers for argument 0 (nullopt: false, out value untouched).
struct Seen {
    std::optional<INT> i;
    std::optional<bool> b;
    std::optional<signed char> c;
    std::optional<double> d;
    std::optional<FLOAT> f;
    std::optional<std::string> s;
    std::optional<std::u16string> w;
    // These hold the getter's yes or no alone, not the object or instance it delivered.
    bool object = false, function = false, instance = false;
    // Goes from true to false and stays there until TakeAll starts the next call with a fresh
    // Seen, so one bad getter is enough to fail a row.
    bool untouched = true;  // every false answer left its sentinel as it was
};

// Calls one getter for argument 0 with a known value already in the out parameter. A false answer
// becomes nullopt, and the sentinel is then compared to see whether it was overwritten. A getter
// that writes exactly the sentinel's bits goes unnoticed, so the sentinel should be a value the
// getter is unlikely to produce.
template <class T>
std::optional<T> Read(bool (STDMETHODCALLTYPE ICoScriptHandler::*getter)(UINT, T*), ICoScriptHandler* handler,
                      T sentinel, bool* untouched) {
    T value = sentinel;
    if ((handler->*getter)(0, &value)) return value;
    // The comparison is by bytes rather than by ==, so a stray write of a NaN or of a different
    // zero sign would be judged by its bits.
    if (std::memcmp(&value, &sentinel, sizeof(T)) != 0) *untouched = false;
    return std::nullopt;
}

// The hook behind probe.take(). self is the pointer given to DefineMethod, here the test's Seen,
// which is reset first so that nothing from the previous row remains. It then asks all the typed
// getters for the same argument 0, so one script call fills a whole row.
CoJSValue STDMETHODCALLTYPE TakeAll(void* self, ICoScriptHandler* handler) {
    auto* seen = static_cast<Seen*>(self);
    *seen = Seen{};
    seen->i = Read<INT>(&ICoScriptHandler::GetArgInt, handler, 12345, &seen->untouched);
    seen->b = Read<bool>(&ICoScriptHandler::GetArgBool, handler, true, &seen->untouched);
    // A bool has no spare value for a sentinel, so a true answer is checked again starting from
    // false. The ! asks whether there was an answer, not what it was: for argument 0 both reads
    // give an optional holding false, which counts as present, and b stays false. b is dropped if
    // the second read refuses.
    if (seen->b && !Read<bool>(&ICoScriptHandler::GetArgBool, handler, false, &seen->untouched)) seen->b.reset();
    seen->c = Read<signed char>(&ICoScriptHandler::GetArgChar, handler, 99, &seen->untouched);
    seen->d = Read<double>(&ICoScriptHandler::GetArgDouble, handler, 12.5, &seen->untouched);
    seen->f = Read<FLOAT>(&ICoScriptHandler::GetArgFloat, handler, 12.5f, &seen->untouched);
    const char* text = "sentinel";
    // The assignment copies the text into a std::string while the hook is still running. The
    // pointer itself belongs to the call and may not be kept past the hook's return.
    if (handler->GetArgString(0, &text)) seen->s = text;
    const WCHAR* wide = u"sentinel";
    if (handler->GetArgUCString(0, &wide)) seen->w = wide;
    CoJSObject* object = reinterpret_cast<CoJSObject*>(8);
    seen->object = handler->GetArgObject(0, &object);
    // The address 8 is a marker that is compared and not dereferenced. Being non-null, it shows up
    // a getter that answers false but still stores nullptr.
    CoJSObject* function = reinterpret_cast<CoJSObject*>(8);
    seen->function = handler->GetArgFunction(0, &function);
    if (!seen->function && function != reinterpret_cast<CoJSObject*>(8)) seen->untouched = false;
    DWORD_PTR instance = 77;
    seen->instance = handler->GetArgInstance(0, &instance);
    // Beyond the count every getter answers false and writes nothing.
    INT beyond = 5;
    // The count is one past the last valid index: with the single argument used here, index 1 is
    // asked for.
    if (handler->GetArgInt(handler->GetArgCount(), &beyond) || beyond != 5) seen->untouched = false;
    return handler->VoidValue();
}

// Each row's argument is pasted into the source as probe.take(<argument>); so the engine itself
// builds the value, including whether a number is held as an integer or as a double. Math.sqrt(16)
// is there beside 7 for that reason. The hook writes into seen, and the row is compared after the
// call.
TEST_F(ScriptCalls, GettersFollowTheConversionTableByKindOfArgument) {
    Seen seen;
    ASSERT_EQ(probe_->DefineMethod("take", &seen, TakeAll), S_OK);
    constexpr INT kMin = INT_MIN;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const FLOAT finf = std::numeric_limits<FLOAT>::infinity();
    struct Case {
        const char* argument;
        // Number rows fit adding one half and cutting toward zero: 2.5 becomes 3.0 and gives 3,
        // -2.5 becomes -2.0 and gives -2, -0.7 becomes -0.2 and gives 0. Text is cut without the
        // half, so '2.5' gives 2. NaN, the infinities and values out of range such as 3e9 give
        // INT_MIN.
        std::optional<INT> i;
        // For numbers this follows the converted integer, not JavaScript truth: 0.3 rounds to 0
        // and is false, while NaN becomes INT_MIN and is true. Text may also spell the word, and
        // 'True' shows that case does not matter there.
        std::optional<bool> b;
        // For numbers this is the low byte of the integer: 300 is 256 + 44 and gives 44, and
        // INT_MIN has a zero low byte. Text is range-checked instead, so '128' is refused where
        // the number 300 wraps.
        std::optional<signed char> c;
        std::optional<double> d;
        // A finite double too large for a FLOAT becomes infinity, as the row 1e39 shows; 3e9 still
        // fits.
        std::optional<FLOAT> f;
    } cases[] = {
        {"7", 7, true, 7, 7.0, 7.0f},
        {"0", 0, false, 0, 0.0, 0.0f},
        {"-0", 0, false, 0, 0.0, 0.0f},
        {"-2.0", -2, true, -2, -2.0, -2.0f},
        {"Math.sqrt(16)", 4, true, 4, 4.0, 4.0f},
        {"300", 300, true, 44, 300.0, 300.0f},
        {"2.5", 3, true, 3, 2.5, 2.5f},
        {"2.4", 2, true, 2, 2.4, 2.4f},
        {"-2.5", -2, true, -2, -2.5, -2.5f},
        {"-0.7", 0, false, 0, -0.7, -0.7f},
        {"-1.7", -1, true, -1, -1.7, -1.7f},
        {"0.3", 0, false, 0, 0.3, 0.3f},
        {"0.6", 1, true, 1, 0.6, 0.6f},
        {"NaN", kMin, true, 0, nan, std::numeric_limits<FLOAT>::quiet_NaN()},
        {"Infinity", kMin, true, 0, inf, finf},
        {"-Infinity", kMin, true, 0, -inf, -finf},
        {"3e9", kMin, true, 0, 3e9, 3e9f},
        {"1e39", kMin, true, 0, 1e39, finf},
        {"true", 1, true, 1, 1.0, 1.0f},
        {"false", 0, false, 0, 0.0, 0.0f},
        {"'42'", 42, true, 42, 42.0, 42.0f},
        {"' 42 '", 42, true, 42, 42.0, 42.0f},
        {"'4x'", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"'2.5'", 2, true, 2, 2.5, 2.5f},
        {"'128'", 128, true, std::nullopt, 128.0, 128.0f},
        {"'True'", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt},
        {"'false'", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
        {"'\\u4E32'", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"'\\u0663'", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"''", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"undefined", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"({})", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"(function() {})", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // NaN is unequal to itself, so two NaNs are matched explicitly. The infinities compare by ==.
    // Zeros of either sign are equal under ==, so the row "-0" does not test the sign.
    const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        RunClean(std::string("probe.take(") + c.argument + ");");
        // Comparing optionals checks presence and value together, so an unexpected answer fails as
        // clearly as a wrong one.
        EXPECT_EQ(seen.i, c.i);
        EXPECT_EQ(seen.b, c.b);
        EXPECT_EQ(seen.c, c.c);
        // This has to be an ASSERT: the next lines dereference seen.d whenever the row expects a
        // value, and an empty optional must not be dereferenced. The float check below is guarded
        // in the same way.
        ASSERT_EQ(seen.d.has_value(), c.d.has_value());
        if (c.d) {
            EXPECT_TRUE(same(*seen.d, *c.d)) << *seen.d;
        }
        ASSERT_EQ(seen.f.has_value(), c.f.has_value());
        if (c.f) {
            EXPECT_TRUE(same(*seen.f, *c.f)) << *seen.f;
        }
        EXPECT_TRUE(seen.untouched) << "a false answer wrote its out value";
    }

    // Objects, functions, instances and text, by kind.
    struct Other {
        // The same hook is read for its other answers. null counts as an object and as an
        // instance, and a function also counts as an object. A number gives no text, so the text
        // getters do not convert between kinds. An empty string is still text and answers true.
        const char* argument;
        bool object, function, instance;
        std::optional<std::string> narrow;
        std::optional<std::u16string> wide;
    } others[] = {
        {"null", true, false, true, std::nullopt, std::nullopt},
        {"({})", true, false, true, std::nullopt, std::nullopt},
        {"(function() {})", true, true, true, std::nullopt, std::nullopt},
        {"new Thing()", true, false, true, std::nullopt, std::nullopt},
        {"5", false, false, false, std::nullopt, std::nullopt},
        {"'\\u4E2Dx'", false, false, false, std::string("\x2Dx"), u"\u4E2Dx"},
        {"''", false, false, false, std::string(""), u""},
        {"'a' + 'b'.repeat(3)", false, false, false, std::string("abbb"), u"abbb"},
    };
    for (const Other& o : others) {
        SCOPED_TRACE(o.argument);
        RunClean(std::string("probe.take(") + o.argument + ");");
        EXPECT_EQ(seen.object, o.object);
        EXPECT_EQ(seen.function, o.function);
        EXPECT_EQ(seen.instance, o.instance);
        EXPECT_EQ(seen.s, o.narrow);
        EXPECT_EQ(seen.w, o.wide);
    }
}

// A long join is still unflattened when the text getter is the first to read it.
TEST_F(ScriptCalls, TextGettersReadJoinedTextFirstHand) {
    struct Texts {
        std::optional<std::string> narrow;
        std::optional<std::u16string> wide;
    } texts;
    // Narrow and wide have a method each, because the getter that runs first would flatten the
    // string for the second. TakeAll cannot serve here either, since its number getters look at
    // the argument before the text getters do.
    ASSERT_EQ(probe_->DefineMethod("narrow", &texts,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       const char* text = nullptr;
                                       if (handler->GetArgString(0, &text)) static_cast<Texts*>(self)->narrow = text;
                                       return handler->VoidValue();
                                   }),
              S_OK);
    ASSERT_EQ(probe_->DefineMethod("wide", &texts,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       const WCHAR* text = nullptr;
                                       if (handler->GetArgUCString(0, &text)) static_cast<Texts*>(self)->wide = text;
                                       return handler->VoidValue();
                                   }),
              S_OK);
    // The joins are long so that the engine keeps them as ropes, its unflattened form. They cover
    // plain text, wide characters whose narrow form is the low byte 0x2D, and a join whose right
    // half is itself a join (40 + 20 + 20 characters).
    struct Case {
        const char* argument;
        std::string narrow;
        std::u16string wide;
    } cases[] = {
        {"'x'.repeat(40) + 'y'.repeat(40)", std::string(40, 'x') + std::string(40, 'y'),
         std::u16string(40, u'x') + std::u16string(40, u'y')},
        {"'\\u4E2D'.repeat(30) + 'z'.repeat(30)", std::string(30, '\x2D') + std::string(30, 'z'),
         std::u16string(30, u'\u4E2D') + std::u16string(30, u'z')},
        {"'ab'.repeat(20) + ('c'.repeat(20) + 'd'.repeat(20))", "abababababababababababababababababababab" +
         std::string(20, 'c') + std::string(20, 'd'), u"abababababababababababababababababababab" +
         std::u16string(20, u'c') + std::u16string(20, u'd')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // Without the reset, a getter that refused would leave the previous row's text in place
        // and hide the refusal.
        texts = Texts{};
        RunClean(std::string("probe.narrow(") + c.argument + ");");
        // The argument is evaluated again, so the wide getter receives a newly built join and not
        // the one that the narrow getter has already read.
        RunClean(std::string("probe.wide(") + c.argument + ");");
        EXPECT_EQ(texts.narrow, c.narrow);
        EXPECT_EQ(texts.wide, c.wide);
    }
}

TEST_F(ScriptCalls, InstanceOfAnArgumentIsItsRecordsWord) {
    // Filled by the hook and deliberately not reset between the two calls. The first call leaves
    // 1000 and an object pointer behind, so the zero and the nullptr seen after probe.take(null)
    // can only have been written by the getters.
    struct Probe {
        DWORD_PTR instance = 0;
        CoJSObject* object = nullptr;
    } probe;
    ASSERT_EQ(probe_->DefineMethod("take", &probe,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       auto* p = static_cast<Probe*>(self);
                                       handler->GetArgInstance(0, &p->instance);
                                       handler->GetArgObject(0, &p->object);
                                       return handler->VoidValue();
                                   }),
              S_OK);
    RunClean("probe.take(new Thing());");
    EXPECT_EQ(probe.instance, 1000u) << "the instance OnConstruct stored";
    RunClean("probe.take(null);");
    EXPECT_EQ(probe.instance, 0u);
    EXPECT_EQ(probe.object, nullptr);
}

// The property hook serves reads and writes alike and tells them apart by IsGetter(). An
// assignment arrives with IsGetter() false and the assigned value as argument 0. A method call
// reports IsGetter() true, so a hook shared between a method and a property cannot take true to
// mean a property read.
TEST_F(ScriptCalls, PropertyWritesSeeOneArgumentAndMethodsAreGetters) {
    struct Probe {
        // The count starts at 99, which neither call passes, so a hook that never ran is not
        // mistaken for one that saw the right count.
        UINT count = 99;
        bool getter = false;
        INT value = 0;
    } write, method;
    ASSERT_EQ(probe_->DefineProperty("prop", &write,
                                     [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                         auto* p = static_cast<Probe*>(self);
                                         if (!handler->IsGetter()) {
                                             p->count = handler->GetArgCount();
                                             p->getter = false;
                                             handler->GetArgInt(0, &p->value);
                                         }
                                         return handler->VoidValue();
                                     }),
              S_OK);
    ASSERT_EQ(probe_->DefineMethod("call", &method,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       auto* p = static_cast<Probe*>(self);
                                       p->count = handler->GetArgCount();
                                       p->getter = handler->IsGetter();
                                       return handler->VoidValue();
                                   }),
              S_OK);
    RunClean("probe.prop = 2.5; probe.call(1, 2, 3);");
    EXPECT_EQ(write.count, 1u);
    EXPECT_FALSE(write.getter);
    // The assigned 2.5 goes through the same rounding as a method argument: 2.5 + 0.5 is cut to 3.
    EXPECT_EQ(write.value, 3);
    EXPECT_EQ(method.count, 3u);
    EXPECT_TRUE(method.getter);
}

// Each maker is a method without state, so self is nullptr, and the script judges what arrives.
// The strict comparisons in the script check type and value at once. "\xE4\xB8" is an incomplete
// UTF-8 sequence, which proves that NewString maps byte by byte and does not decode.
TEST_F(ScriptCalls, MakersKeepEveryIntegerAndCanonicalizeDoubles) {
    struct Maker {
        const char* name;
        CoScriptCallback make;
    } makers[] = {
        {"intMin", [](void*, ICoScriptHandler* h) { return h->IntValue(INT_MIN); }},
        {"intMax", [](void*, ICoScriptHandler* h) { return h->IntValue(INT_MAX); }},
        {"nullText", [](void*, ICoScriptHandler* h) { return h->NewString(nullptr); }},
        {"nullWide", [](void*, ICoScriptHandler* h) { return h->NewUCString(nullptr); }},
        {"bytes", [](void*, ICoScriptHandler* h) { return h->NewString("\xE4\xB8"); }},
        {"wide", [](void*, ICoScriptHandler* h) { return h->NewUCString(u"\u4E2D"); }},
        {"payloadNaN",
         [](void*, ICoScriptHandler* h) {
             double nan;
             const ULONGLONG bits = 0xFFF9DEADBEEF0001ull;  // would decode as another kind of value
             // Copying the bits keeps this exact payload. A NaN produced by arithmetic would carry
             // the platform's usual pattern and would not exercise the case. DoubleValue has to
             // replace the pattern before the engine sees it, since the engine stores the type of
             // a value in the unused NaN patterns.
             std::memcpy(&nan, &bits, sizeof bits);
             return h->DoubleValue(nan);
         }},
        {"floatHalf", [](void*, ICoScriptHandler* h) { return h->FloatValue(0.5f); }},
    };
    for (const Maker& m : makers) ASSERT_EQ(probe_->DefineMethod(m.name, nullptr, m.make), S_OK) << m.name;
    RunClean(R"(
        function expect(c, what) { if (!c) throw new Error(what); }
        expect(probe.intMin() === -2147483648, "INT_MIN");
        expect(probe.intMax() === 2147483647, "INT_MAX");
        expect(probe.nullText() === "" && probe.nullWide() === "", "null texts");
        expect(probe.bytes() === "\u00E4\u00B8", "each byte one character");
        expect(probe.wide() === "\u4E2D", "wide");
        expect(typeof probe.payloadNaN() === "number" && Number.isNaN(probe.payloadNaN()), "NaN");
        expect(probe.floatHalf() === 0.5, "float");
    )");
}

// The script object is also the handler that hooks receive, so it can be queried for that
// interface at any time. With no hook running, the readers give neutral answers (0, -1 or nullptr)
// and the setters fail, yet GetScript still leads back to the same script.
TEST_F(ScriptCalls, OutsideAHookTheCallStateIsEmpty) {
    ComPtr<ICoScriptHandler> handler;
    ASSERT_EQ(calls_->QueryInterface(IID_ICoScriptHandler, reinterpret_cast<void**>(handler.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(handler->GetArgCount(), 0u);
    EXPECT_EQ(handler->GetInstance(), 0u);
    EXPECT_EQ(handler->GetItem(), 0u);
    EXPECT_EQ(handler->GetTag(), -1);
    EXPECT_EQ(handler->GetClassName(), nullptr);
    EXPECT_EQ(handler->SetItem(1), E_FAIL);
    EXPECT_EQ(handler->SetInstance(1), E_FAIL);
    ComPtr<ICoScript> same;
    ASSERT_EQ(handler->GetScript(same.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(same.Get(), calls_.Get());
}

// --- Scripts and calls ----------------------------------------------------------------------------

// String copies a hook takes live until that hook returns: a nested hook's copies do not
// overwrite the outer hook's, and each hook's end gives its copies back, so the next call's
// copies land where the last call's were (the arena does not grow call after call).
TEST_F(ScriptCalls, HookStringCopiesLiveUntilTheirHookReturns) {
    // One round's record. The pointers are kept past the hooks purely to compare addresses between
    // rounds; the text behind them is checked inside the hooks, while the copies are still valid,
    // and is reduced to the three flags.
    struct Seen {
        const WCHAR* outerFirst = nullptr;
        const WCHAR* innerCopy = nullptr;
        bool outerIntact = false;
        bool secondIntact = false;
        bool innerIntact = false;
        const char* narrowAfter = nullptr;
    };
    // The hooks are lambdas without captures and get nullptr as self, so they reach their records
    // through these statics. round must be set before each call, because it selects the record the
    // hooks write to.
    static Seen seen[2];
    static int round = 0;
    ASSERT_EQ(probe_->DefineMethod("inner", nullptr,
                                   [](void*, ICoScriptHandler* handler) -> CoJSValue {
                                       const WCHAR* text = nullptr;
                                       if (!handler->GetArgUCString(0, &text)) return handler->VoidValue();
                                       seen[round].innerCopy = text;
                                       // The text is 3000 characters long so that the nested copy
                                       // takes real room. If it were placed over the outer hook's
                                       // text, the check made after the nested calls would notice.
                                       seen[round].innerIntact = std::u16string(text) == std::u16string(3000, u'i');
                                       return handler->VoidValue();
                                   }),
              S_OK);
    ASSERT_EQ(probe_->DefineMethod("plain", nullptr,
                                   [](void*, ICoScriptHandler* handler) -> CoJSValue { return handler->IntValue(1); }),
              S_OK);
    ASSERT_EQ(probe_->DefineMethod("outer", nullptr,
                                   [](void*, ICoScriptHandler* handler) -> CoJSValue {
                                       Seen& s = seen[round];
                                       const WCHAR* first = nullptr;
                                       if (!handler->GetArgUCString(0, &first)) return handler->VoidValue();
                                       s.outerFirst = first;
                                       plat::com::ComPtr<ICoScript> script;
                                       handler->GetScript(script.ReleaseAndGetAddressOf());
                                       script->CallFunction("callInner");  // a hook that copies a long text
                                       script->CallFunction("callPlain");  // one that copies none
                                       // Read again after both nested hooks have ended: neither
                                       // their copies nor the giving back at their ends may have
                                       // reached this hook's earlier copy.
                                       s.outerIntact = std::u16string(first) == u"first outer text";
                                       const WCHAR* second = nullptr;
                                       const char* narrow = nullptr;
                                       // Takes further copies in the same hook after the nested
                                       // ones were given back. The first text is compared once
                                       // more, because new copies must land behind it and not on
                                       // top of it.
                                       if (handler->GetArgUCString(1, &second) && handler->GetArgString(1, &narrow)) {
                                           s.secondIntact = std::u16string(second) == u"second" &&
                                                            std::u16string(first) == u"first outer text";
                                           s.narrowAfter = narrow;
                                       }
                                       return handler->VoidValue();
                                   }),
              S_OK);
    RunClean(R"(
        function callInner() { probe.inner("i".repeat(3000)); }
        function callPlain() { probe.plain(); }
        function go() { probe.outer("first outer text", "second"); }
    )");
    calls_->BeginCall();  // one bracket around both rounds: only the hooks' ends give copies back
    for (round = 0; round < 2; ++round) calls_->CallFunction("go");
    calls_->EndCall();
    // The loop leaves round at 2, one past the end of seen, so it is put back to a valid index.
    round = 0;
    for (const Seen& s : seen) {
        EXPECT_TRUE(s.innerIntact);
        EXPECT_TRUE(s.outerIntact) << "the nested hooks left the outer hook's copy alone";
        EXPECT_TRUE(s.secondIntact);
        // Both copies were live at the same moment, the inner one made while the outer hook was
        // still running, so they cannot share an address.
        EXPECT_NE(s.innerCopy, s.outerFirst);
    }
    EXPECT_EQ(seen[1].outerFirst, seen[0].outerFirst) << "the first call's copies were given back at its end";
    EXPECT_EQ(seen[1].innerCopy, seen[0].innerCopy);
    EXPECT_EQ(seen[1].narrowAfter, seen[0].narrowAfter);
}

// ValueToInt and ValueToDouble over every edge of the integer rule, as framework code reads them
// (inline, on the script itself) and as a plug-in does (through ICoScript): both must agree.
TEST_F(ScriptCalls, NumberReadersFollowTheIntegerRuleAtItsEdges) {
    // Strings and objects live on the engine's heap and cannot be written as constants, so the
    // table gets them from these two functions.
    RunClean("function text() { return '5.5'; } function object() { return {}; }");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A value answers through one reader only. Doubles that are whole and within INT range count
    // as integers, whatever their storage, and ValueToDouble then gives 0.0. The others give 0
    // from ValueToInt and themselves from ValueToDouble: 2147483647.0 reads as INT_MAX and 0.0,
    // and 2147483648.0 as 0 and 2147483648.0. Kinds other than numbers give 0 and 0.0, even the
    // string '5.5'.
    const struct {
        const char* what;
        CoJSValue value;
        INT integer;
        double number;  // NaN: the reader answers NaN
    } cases[] = {
        {"int32 5", CoJSValue{JS::Int32Value(5).asRawBits()}, 5, 0.0},
        {"int32 INT_MIN", CoJSValue{JS::Int32Value(INT_MIN).asRawBits()}, INT_MIN, 0.0},
        {"double 5.0", CoJSValue{JS::DoubleValue(5.0).asRawBits()}, 5, 0.0},
        {"double -0", CoJSValue{JS::DoubleValue(-0.0).asRawBits()}, 0, 0.0},
        {"double 5.5", CoJSValue{JS::DoubleValue(5.5).asRawBits()}, 0, 5.5},
        {"double -5.5", CoJSValue{JS::DoubleValue(-5.5).asRawBits()}, 0, -5.5},
        {"double -2^31", CoJSValue{JS::DoubleValue(-2147483648.0).asRawBits()}, INT_MIN, 0.0},
        {"double -2^31 - 1", CoJSValue{JS::DoubleValue(-2147483649.0).asRawBits()}, 0, -2147483649.0},
        {"double 2^31 - 1", CoJSValue{JS::DoubleValue(2147483647.0).asRawBits()}, INT_MAX, 0.0},
        {"double 2^31", CoJSValue{JS::DoubleValue(2147483648.0).asRawBits()}, 0, 2147483648.0},
        {"double 2^31 - 1.5", CoJSValue{JS::DoubleValue(2147483646.5).asRawBits()}, 0, 2147483646.5},
        {"double 3e9", CoJSValue{JS::DoubleValue(3e9).asRawBits()}, 0, 3e9},
        {"double 1e-300", CoJSValue{JS::DoubleValue(1e-300).asRawBits()}, 0, 1e-300},
        {"+infinity", CoJSValue{JS::DoubleValue(inf).asRawBits()}, 0, inf},
        {"-infinity", CoJSValue{JS::DoubleValue(-inf).asRawBits()}, 0, -inf},
        {"NaN", CoJSValue{JS::CanonicalizedDoubleValue(nan).asRawBits()}, 0, nan},
        {"true", CoJSValue{JS::BooleanValue(true).asRawBits()}, 0, 0.0},
        {"null", CoJSValue{JS::NullValue().asRawBits()}, 0, 0.0},
        {"undefined", CoJSValue{JS::UndefinedValue().asRawBits()}, 0, 0.0},
        {"string '5.5'", calls_->CallFunction("text"), 0, 0.0},
        {"object", calls_->CallFunction("object"), 0, 0.0},
    };
    // The downcast relies on the operator handing out CCoScript objects. Both pointers name the
    // same script and differ only in how the reader is reached.
    auto* framework = static_cast<CCoScript*>(calls_.Get());
    ICoScript* plugIn = calls_.Get();
    for (const auto& c : cases) {
        for (const double got : {framework->ValueToDouble(c.value), plugIn->ValueToDouble(c.value)}) {
            if (std::isnan(c.number)) {
                EXPECT_TRUE(std::isnan(got)) << c.what;
            } else {
                EXPECT_EQ(got, c.number) << c.what;
                // -0.0 == 0.0 holds, so the comparison above would accept a negative zero. The
                // sign bit is tested separately, which matters for the rows "double -0" and the
                // integral negatives.
                EXPECT_FALSE(std::signbit(got) && c.number == 0.0) << c.what << ": 0.0, not -0.0";
            }
        }
        EXPECT_EQ(framework->ValueToInt(c.value), c.integer) << c.what;
        EXPECT_EQ(plugIn->ValueToInt(c.value), c.integer) << c.what;
    }
}

TEST_F(ScriptCalls, CallsReadersAndTheirEdges) {
    RunClean(R"(
        function five() { return 5; }
        function root() { return Math.sqrt(25); }
        function fivePointFive() { return 5.5; }
        function half() { return 2.5; }
        function echo(x) { return x; }
        function exactly(x) { return x === 2000000000; }
        function text() { return "te" + "xt"; }
        function yes() { return true; }
    )");
    // The value readers follow the integer rule of the test above, so the integer 5 has no double
    // reading. Math.sqrt(25) gives the same answer although the engine computes it as a double,
    // because the rule looks at the value and not at the storage.
    EXPECT_EQ(calls_->ValueToDouble(calls_->CallFunction("five")), 0.0);
    EXPECT_EQ(calls_->ValueToDouble(calls_->CallFunction("root")), 0.0) << "integral, held as a double";
    EXPECT_EQ(calls_->ValueToInt(calls_->CallFunction("root")), 5);
    EXPECT_EQ(calls_->ValueToDouble(calls_->CallFunction("fivePointFive")), 5.5);
    // ValueToInt does not round: 2.5 gives 0 here, whereas GetArgInt answers 3 for the same
    // argument. The two conversions must not be swapped for each other.
    EXPECT_EQ(calls_->ValueToInt(calls_->CallFunction("half")), 0);
    // The comparison happens inside the script with ===, so it proves that the integer and the
    // double form of 2000000000 both arrive as exactly that number.
    EXPECT_TRUE(calls_->ValueIsTrue(calls_->CallFunctionInt("exactly", 2000000000)));
    EXPECT_TRUE(calls_->ValueIsTrue(calls_->CallFunctionDouble("exactly", 2000000000.0)));
    EXPECT_EQ(calls_->ValueToInt(calls_->CallFunctionInt("echo", INT_MIN)), INT_MIN);
    EXPECT_STREQ(calls_->ValueToString(calls_->CallFunction("text")), "text");
    EXPECT_EQ(std::u16string(calls_->ValueToUCString(calls_->CallFunctionUCString("echo", u"\u4E2D"))), u"\u4E2D");
    EXPECT_STREQ(calls_->ValueToString(calls_->CallFunctionString("echo", "abc")), "abc");
    EXPECT_EQ(calls_->ValueToString(calls_->CallFunction("five")), nullptr) << "no conversion between kinds";
    EXPECT_EQ(calls_->ValueToUCString(calls_->CallFunction("yes")), nullptr);
    EXPECT_TRUE(calls_->ValueIsTrue(calls_->CallFunction("yes")));
    // Only the boolean true counts. 5 is truthy in JavaScript but not here.
    EXPECT_FALSE(calls_->ValueIsTrue(calls_->CallFunction("five")));
    EXPECT_TRUE(calls_->ValueIsTrue(calls_->CallFunctionBool("echo", true)));
    // null reads as not defined, just as undefined does, while the integer 0 on the next line is
    // defined.
    EXPECT_FALSE(calls_->ValueIsDefined(calls_->CallFunctionValue("echo", CoJSValue{JS::NullValue().asRawBits()})));
    EXPECT_TRUE(calls_->ValueIsDefined(calls_->CallFunctionInt("echo", 0)));
    EXPECT_EQ(TakeLog(), "");

    // Names the Local does not have: one line each and undefined.
    for (const char* name : {"neverDefined", "parseInt", "toString"}) {
        // parseInt and toString are names that ordinary JavaScript code can usually reach. A call
        // by name finds neither of them, so a name counts only when the script's own Local holds
        // it.
        EXPECT_FALSE(calls_->ValueIsDefined(calls_->CallFunction(name))) << name;
        const std::string line = TakeLog();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(line.rfind("Script: ", 0), 0u) << line;
        EXPECT_EQ(Lines(line), 1) << line;
    }
    EXPECT_EQ(calls_->GetFunction("neverDefined"), nullptr);
    EXPECT_EQ(Lines(TakeLog()), 1);
    EXPECT_EQ(calls_->Evaluate(u""), E_FAIL);
    EXPECT_EQ(calls_->Evaluate(nullptr), E_FAIL);
    EXPECT_EQ(calls_->Execute(nullptr), E_HANDLE);
    // 16 stands for a handle that CompileFile never gave out. It must be refused without being
    // read through, since nothing can be expected at that address.
    EXPECT_EQ(calls_->Execute(reinterpret_cast<CoJSScript*>(16)), E_INVALIDARG);
    EXPECT_EQ(calls_->Reserved(), S_OK);
    EXPECT_EQ(TakeLog(), "") << "none of these reaches the engine";
}

// A compiled script belongs to the operator and not to a Local. Execute runs it in the Local of
// the script it is called on, so fromFile appears in calls_ and not in the second script. The
// handle is given back with DestroyScript once nobody runs it any more.
TEST_F(ScriptCalls, ExecuteRunsACompiledFileInThisLocal) {
    plat::testing::WriteHostFile(Host("compiled.js"), "function fromFile() { return 7; }");
    CoJSScript* compiled = nullptr;
    ASSERT_EQ(operator_->CompileFile(&compiled, FilePath("compiled.js").c_str()), S_OK);
    EXPECT_EQ(calls_->Execute(compiled), S_OK);
    EXPECT_EQ(calls_->ValueToInt(calls_->CallFunction("fromFile")), 7);
    ComPtr<ICoScript> other;
    ASSERT_EQ(operator_->CreateScript(other.ReleaseAndGetAddressOf(), 0), S_OK);
    EXPECT_FALSE(other->ValueIsDefined(other->CallFunction("fromFile"))) << "each script has its own Local";
    EXPECT_EQ(Lines(TakeLog()), 1);
    EXPECT_EQ(operator_->DestroyScript(compiled), S_OK);
}

TEST_F(ScriptCalls, LocksCallbacksAndFunctionValues) {
    RunClean("function greet(who) { return 'hi ' + who; }");
    const CoJSValue text = calls_->CallFunctionString("greet", "you");
    // What the lock functions accept. Integers, whole doubles, booleans and undefined are refused;
    // null, fractions and strings are accepted. Locking and unlocking answer alike for the same
    // value, and a further unlock of an accepted value still gives S_OK.
    struct Case {
        const char* what;
        CoJSValue value;
        HRESULT result;
    } cases[] = {
        {"integer", CoJSValue{JS::Int32Value(3).asRawBits()}, E_FAIL},
        {"integral double", CoJSValue{JS::DoubleValue(3.0).asRawBits()}, E_FAIL},
        {"boolean", CoJSValue{JS::BooleanValue(true).asRawBits()}, E_FAIL},
        {"undefined", CoJSValue{JS::UndefinedValue().asRawBits()}, E_FAIL},
        {"null", CoJSValue{JS::NullValue().asRawBits()}, S_OK},
        {"fraction", CoJSValue{JS::DoubleValue(0.5).asRawBits()}, S_OK},
        {"string", text, S_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calls_->LockValue(c.value), c.result) << c.what;
        EXPECT_EQ(calls_->UnlockValue(c.value), c.result) << c.what;
        EXPECT_EQ(calls_->UnlockObject(c.value), c.result) << c.what << ": not locked is no failure";
    }
    // A locked string outlives collections; the lock is counted.
    ASSERT_EQ(calls_->LockObject(text), S_OK);
    ASSERT_EQ(calls_->LockObject(text), S_OK);
    EXPECT_EQ(calls_->UnlockObject(text), S_OK);
    calls_->BeginCall();
    calls_->EndCall();
    EXPECT_STREQ(calls_->ValueToString(text), "hi you");
    EXPECT_EQ(calls_->UnlockObject(text), S_OK);

    // "SetCallback": the id by the integer rules, only functions.
    RunClean(R"(
        function expect(c, what) { if (!c) throw new Error(what); }
        expect(script.SetCallback(1) === false, "one argument");
        expect(script.SetCallback(1, 5) === false, "a number");
        expect(script.SetCallback("7", function(x) { return x * 2; }) === true, "text id");
    )");
    EXPECT_EQ(calls_->GetCallback(1), nullptr);
    ASSERT_NE(calls_->GetCallback(7), nullptr);
    // The function was written inline and no script variable refers to it, so only the callback
    // map can keep it alive through these collections.
    for (int i = 0; i < 3; ++i) {
        calls_->BeginCall();
        EXPECT_EQ(calls_->EndCall(), 0);  // a full collection each time
    }
    EXPECT_EQ(calls_->ValueToInt(calls_->InvokeInt(calls_->GetCallback(7), 21)), 42)
        << "the dropped anonymous function survives in the map";
    // The numeric id 7 addresses the same entry as the earlier text "7". With argument 21 the
    // first function gave 42 and this one gives 22, which tells them apart.
    RunClean("script.SetCallback(7, function(x) { return x + 1; });");
    EXPECT_EQ(calls_->ValueToInt(calls_->InvokeInt(calls_->GetCallback(7), 21)), 22) << "the second replaces the first";

    CoJSObject* greet = calls_->GetFunction("greet");
    ASSERT_NE(greet, nullptr);
    EXPECT_STREQ(calls_->ValueToString(calls_->InvokeString(greet, "me")), "hi me");
    EXPECT_FALSE(calls_->ValueIsDefined(calls_->Invoke(nullptr)));
    EXPECT_EQ(Lines(TakeLog()), 1) << "calling null is one line";
}

// Script and native code alternate 200 levels deep, and each level pushes its own number and a
// matching tag. down(2, "t2") calls probe.down(2), which calls down(1, "t1"), which calls
// probe.down(1), which calls down(0, "t0"). The results come back as 0, 1, 2, so the answer equals
// the starting n. A tag from another level would make the script throw.
TEST_F(ScriptCalls, NestedCallsEachSeeTheirOwnArguments) {
    struct Depth {
        INT reached = 0;
    } depth;
    // probe.down(n): native code calls the script's down(n - 1, "t" + (n - 1)) back.
    ASSERT_EQ(probe_->DefineMethod("down", &depth,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       INT n = 0;
                                       // The argument has to be read before anything is pushed for
                                       // the nested call, because n decides what is pushed.
                                       if (!handler->GetArgInt(0, &n)) return handler->VoidValue();
                                       static_cast<Depth*>(self)->reached = std::max(static_cast<Depth*>(self)->reached, n);
                                       ComPtr<ICoScript> script;
                                       handler->GetScript(script.ReleaseAndGetAddressOf());
                                       // Pushed values become the arguments of the next
                                       // CallFunction, in the order they were pushed. Here they
                                       // are pushed while the outer call's arguments are still in
                                       // use, which is the situation the test is about.
                                       script->PushInt(n - 1);
                                       const std::u16string tag = u"t" + plat::FromUtf8(std::to_string(n - 1));
                                       script->PushUCString(tag.c_str());
                                       return handler->IntValue(script->ValueToInt(script->CallFunction("down")));
                                   }),
              S_OK);
    RunClean(R"(
        function down(n, tag) {
            if (tag !== "t" + n) throw new Error("frame mixed up at " + n + ": " + tag);
            return n === 0 ? 0 : probe.down(n) + 1;
        }
    )");
    calls_->PushInt(200);
    calls_->PushString("t200");
    EXPECT_EQ(calls_->ValueToInt(calls_->CallFunction("down")), 200);
    EXPECT_EQ(depth.reached, 200);
    EXPECT_EQ(TakeLog(), "");
    calls_->PushInt(3);
    calls_->PushString("wrong");
    // The tag "wrong" does not match "t3", so the first level throws. The call then gives
    // undefined and writes a single line.
    EXPECT_FALSE(calls_->ValueIsDefined(calls_->CallFunction("down")));
    EXPECT_EQ(Lines(TakeLog()), 1);
    EXPECT_EQ(calls_->ValueToInt(calls_->CallFunctionInt("down", 0)), 0) << "frames are back at the start";
}

TEST_F(ScriptCalls, CollectionRunsAtTheEndOfTheOutermostCall) {
    RunClean("function makeOne() { new Thing(); } function echo(x) { return x; } var kept = new Thing();");
    // Evaluation is no call: nothing is collected yet.
    EXPECT_EQ(thingSink_.finalizes, 0);
    // BeginCall and EndCall return the depth after the change. This unmatched EndCall leaves it at
    // -1, so the two BeginCalls below reach 0 and 1, and a single EndCall returns to 0 and
    // collects. With only one BeginCall, the next EndCall would go back to -1 and collect nothing.
    EXPECT_EQ(calls_->EndCall(), -1) << "lowering below 0 collects nothing";
    // The returned pointer is dropped on purpose: the object is garbage from the start and must
    // still wait for the end of the bracket. It is the first of the three finalizations counted
    // below.
    calls_->CreateObject(thing_.Get(), 55, 0, true);  // unreachable at once
    EXPECT_EQ(thingSink_.finalizes, 0);
    EXPECT_EQ(calls_->BeginCall(), 0);
    EXPECT_EQ(calls_->BeginCall(), 1);
    calls_->CallFunction("makeOne");
    calls_->CallFunction("makeOne");
    EXPECT_EQ(thingSink_.finalizes, 0) << "inside a bracket nothing is collected";
    EXPECT_EQ(calls_->EndCall(), 0);
    EXPECT_EQ(thingSink_.finalizes, 3) << "the native one and both made by the calls";
    // Outside a bracket the call is itself the outermost one, so its own end collects the object
    // it made.
    calls_->CallFunction("makeOne");
    EXPECT_EQ(thingSink_.finalizes, 4) << "right after the outermost call";

    // A pushed value survives a collection forced while later values are made.
    calls_->PushString("pushed first");
    // Goes behind the interface to the host and collects at once, without waiting for the end of a
    // call. The pushed string is not yet an argument of any call, so only the pending arguments
    // can keep it alive.
    static_cast<CCoScriptSystemOperator*>(operator_.Get())->Inner()->Host()->Collect();
    EXPECT_STREQ(calls_->ValueToString(calls_->CallFunction("echo")), "pushed first");

    // Native creation: records, and what cannot be created.
    const int constructs = thingSink_.constructs;
    CoJSObject* made = calls_->CreateObjectByName("Thing", 5, 6, true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(operator_->GetObjectInstance(made), 5u);
    EXPECT_EQ(operator_->GetObjectItem(made), 6u);
    EXPECT_EQ(calls_->ValueToInstance(calls_->CallFunctionObject("echo", made)), 5u);
    EXPECT_EQ(thingSink_.constructs, constructs) << "native creation calls no OnConstruct";
    EXPECT_EQ(calls_->NewObject("probe", 1, 0, false), nullptr) << "a plain object is no class";
    EXPECT_EQ(calls_->NewObject("Global", 1, 0, false), nullptr);
    EXPECT_EQ(calls_->NewObject("Nothing", 1, 0, false), nullptr);
    EXPECT_EQ(calls_->CreateObject(nullptr, 1, 0, false), nullptr);
    // PushNewObjectByName returns the new object and also leaves it as a pending argument. That is
    // why echo, called next without any further push, gives back instance 9.
    EXPECT_EQ(calls_->ValueToInstance(calls_->PushNewObjectByName("Thing", 9)), 9u);
    EXPECT_EQ(calls_->ValueToInstance(calls_->CallFunction("echo")), 9u);
    EXPECT_FALSE(calls_->ValueIsDefined(calls_->PushNewObject(probe_.Get(), 1)));
    EXPECT_EQ(TakeLog(), "");

    // Teardown: the object kept by the Local is finalized at the script's release.
    const int before = thingSink_.finalizes;
    // The variable kept still refers to its Thing, so no earlier collection could take it. The
    // count is only required to grow, because objects made natively above may go at the same time.
    calls_.Reset();
    EXPECT_GT(thingSink_.finalizes, before);
}

TEST_F(ScriptCalls, LoadScriptOfEveryEncodingRunsAlike) {
    // The literal holds U+4E2D and U+6587 as UTF-8 bytes. Each file below stores the same program
    // in another encoding, and get() must return the same two characters from all of them.
    const std::string text = "var s = \"\xE4\xB8\xAD\xE6\x96\x87\"; function get() { return s; }";
    std::u16string wide = plat::FromUtf8(text);
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    // Writes each UTF-16 unit low byte first for one file and high byte first for the other,
    // behind the matching byte order mark: U+4E2D becomes 2D 4E and 4E 2D.
    for (char16_t c : wide) {
        le += static_cast<char>(c & 0xFF);
        le += static_cast<char>(c >> 8);
        be += static_cast<char>(c >> 8);
        be += static_cast<char>(c & 0xFF);
    }
    std::string cp936 = text;
    // Swaps the six UTF-8 bytes for the four bytes that code page 936 uses for the same two
    // characters. This file carries no mark, so its reading depends on the code page setting,
    // which must be in place before the file is loaded.
    cp936.replace(cp936.find("\xE4\xB8\xAD\xE6\x96\x87"), 6, "\xD6\xD0\xCE\xC4");
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
    const std::pair<const char*, std::string> files[] = {
        {"le.js", le}, {"be.js", be}, {"utf8.js", "\xEF\xBB\xBF" + text}, {"cp936.js", cp936},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        plat::testing::WriteHostFile(Host(name), bytes);
        ComPtr<ICoScript> loaded;
        ASSERT_EQ(operator_->LoadScript(loaded.ReleaseAndGetAddressOf(), FilePath(name).c_str(), 0), S_OK);
        const WCHAR* got = loaded->ValueToUCString(loaded->CallFunction("get"));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::u16string(got), u"\u4E2D\u6587");
    }
    // The override is not tied to the script or the fixture, so it is taken back before the
    // remaining loads and the tests that follow.
    plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
    EXPECT_EQ(TakeLog(), "");

    // A mark alone evaluates nothing; a null path gives an empty Local.
    plat::testing::WriteHostFile(Host("mark.js"), "\xFF\xFE");
    ComPtr<ICoScript> empty;
    EXPECT_EQ(operator_->LoadScript(empty.ReleaseAndGetAddressOf(), FilePath("mark.js").c_str(), 0), S_OK);
    ASSERT_EQ(operator_->LoadScript(empty.ReleaseAndGetAddressOf(), nullptr, 0), S_OK);
    // The test runs inside the script: own property names on its global object would make it
    // throw, and Evaluate would no longer give S_OK.
    EXPECT_EQ(empty->Evaluate(u"if (Object.getOwnPropertyNames(this).length !== 0) throw new Error('not empty');"),
              S_OK);
    EXPECT_EQ(TakeLog(), "");

    // A syntax error on the first line names the file and line 1; nothing is handed out.
    plat::testing::WriteHostFile(Host("bad.js"), "var = ;\nvar fine = 1;");
    // Starts as a non-null marker, so finding nullptr after the failure proves that LoadScript
    // cleared the out pointer itself.
    ICoScript* bad = reinterpret_cast<ICoScript*>(1);
    EXPECT_EQ(operator_->LoadScript(&bad, FilePath("bad.js").c_str(), 0), E_FAIL);
    EXPECT_EQ(bad, nullptr);
    const std::string line = TakeLog();
    EXPECT_EQ(line.rfind("Script: " + plat::ToUtf8(FilePath("bad.js")) + "(1) : SyntaxError", 0), 0u) << line;
    EXPECT_EQ(Lines(line), 1);
    EXPECT_TRUE(FAILED(operator_->LoadScript(&bad, FilePath("missing.js").c_str(), 0)));
    EXPECT_EQ(bad, nullptr);
}

TEST_F(ScriptCalls, ACallbackMayReleaseItsOwnScriptsLastReference) {
    // Detach gives up the pointer without releasing it, so the reference taken by CreateScript now
    // belongs to the callback, which releases it through self. TearDown finds calls_ empty and
    // does not release it a second time.
    ICoScript* own = calls_.Detach();
    ASSERT_EQ(probe_->DefineMethod("drop", own,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       static_cast<ICoScript*>(self)->Release();
                                       return handler->VoidValue();
                                   }),
              S_OK);
    ASSERT_EQ(own->Evaluate(u"function f() { probe.drop(); return 1 + 1; }"), S_OK);
    EXPECT_EQ(own->ValueToInt(own->CallFunction("f")), 2) << "the release takes effect when the call returns";
    EXPECT_EQ(TakeLog(), "");
}

// The "log" methods from scripts write what the same calls from native code write.
TEST_F(ScriptCalls, LogMethodsFromScriptsMatchNativeCalls) {
    EXPECT_EQ(Run(R"(
        function expect(c, what) { if (!c) throw new Error(what); }
        expect(log.Log("one") && log.LogWarning("two") && log.LogError("three"), "lines");
        expect(log.Write("four") && log.Add("five \u4E2D"), "write and add");
        expect(log.EnableDate(false) && log.EnableTime(false), "switches");
    )"), S_OK);  // the lines it writes are the test's subject: Run, not RunClean
    // Takes the script's lines out of the log, so that the TakeLog further down holds only what
    // the native calls wrote. The native calls must keep the same order and texts as the script
    // for the two to be equal.
    const std::string fromScript = TakeLog();
    EXPECT_EQ(log_->Log(u"one"), S_OK);
    EXPECT_EQ(log_->LogWarning(u"two"), S_OK);
    EXPECT_EQ(log_->LogError(u"three"), S_OK);
    EXPECT_EQ(log_->Write(u"four"), S_OK);
    EXPECT_EQ(log_->Add(u"five \u4E2D"), S_OK);
    EXPECT_EQ(fromScript, TakeLog());
    EXPECT_NE(fromScript.find("WARNING: two"), std::string::npos) << fromScript;

    // Names and patterns that would leave the home directory are refused before anything acts.
    RunClean(R"(
        function expect(c, what) { if (!c) throw new Error(what); }
        expect(log.Create("a/b") === false && log.Create("..") === false && log.Create("") === false, "log names");
        expect(log.Create(5) === false, "no text");
        expect(cf.Register("../x.so") === false && cf.Register("/x.so") === false, "patterns");
        expect(cf.Register("C:\\x.so") === false && cf.Register("root:x.so") === false, "prefixes");
    )");

    // An accepted pattern answers as RegisterPlugins of the resolved path does (nothing matches).
    const std::u16string full = std::u16string(framework_->GetStartupPath()) + u"no_such_dir_x/*.so";
    // The native side is given the full path and the script below only the part after the startup
    // path, since cf.Register adds that itself. SUCCEEDED reduces the HRESULT to the boolean that
    // the script method answers with.
    const bool native = SUCCEEDED(framework_->RegisterPlugins(full.c_str()));
    struct Probe {
        bool seen = true;
    } probe;
    ASSERT_EQ(probe_->DefineMethod("take", &probe,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       handler->GetArgBool(0, &static_cast<Probe*>(self)->seen);
                                       return handler->VoidValue();
                                   }),
              S_OK);
    RunClean("probe.take(cf.Register('no_such_dir_x/*.so'));");
    EXPECT_EQ(probe.seen, native);
}

// Untrusted scripts called from native code are stopped by the watchdog; the script goes on.
TEST_F(ScriptCalls, LoopsCalledFromNativeCodeStopOnTheManualClock) {
    plat::SetSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS", "1000");
    plat::SetSettingOverride("VELMORA_SCRIPT_MEMORY_MB", "0");
    plat::ClockSetManual(true);
    RunClean("function spin() { for (;;) {} } script.SetCallback(1, function() { for (;;) {} }); function ok() { return 3; }");
    for (int which = 0; which < 3; ++which) {
        std::atomic<bool> done{false};
        // The test's own thread is stuck inside the script, so a second thread has to move the
        // clock. It does so only while some timed wait is pending, and in steps of two seconds,
        // twice the limit, so one step is enough to end a wait for it.
        std::thread advance([&] {
            while (!done.load()) {
                if (plat::PendingTimedWaits() > 0) plat::ClockAdvance(2 * plat::kClockTicksPerSecond);
                sched_yield();
            }
        });
        CoJSValue result;
        if (which == 2) {
            // Inside a bracket the stop ends the bracket's calls; its line comes at EndCall.
            calls_->BeginCall();
            result = calls_->CallFunction("spin");
            // Until the bracket is closed the script counts as stopped, and even a harmless
            // function gives undefined. EndCall below returns the depth to 0, and after that calls
            // work again.
            EXPECT_FALSE(calls_->ValueIsDefined(calls_->CallFunction("ok"))) << "nothing runs while stopped";
            EXPECT_EQ(calls_->EndCall(), 0);
        } else {
            result = which == 0 ? calls_->CallFunction("spin") : calls_->Invoke(calls_->GetCallback(1));
        }
        // Must come before join: the helper leaves its loop only when it sees this flag, and join
        // would otherwise wait forever.
        done = true;
        advance.join();
        EXPECT_FALSE(calls_->ValueIsDefined(result));
        const std::string line = TakeLog();
        EXPECT_NE(line.find("script stopped after "), std::string::npos) << line;
        EXPECT_EQ(Lines(line), 1) << line;
        EXPECT_EQ(calls_->ValueToInt(calls_->CallFunction("ok")), 3);
    }
    // The clock mode and both settings outlast this fixture, so they are restored for the tests
    // that follow.
    plat::ClockSetManual(false);
    plat::ClearSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS");
    plat::ClearSettingOverride("VELMORA_SCRIPT_MEMORY_MB");
}

// A hook that runs outside any script (finalization at a safe point) gets an empty script.
TEST_F(ScriptCalls, TheBorrowedContextIsAnEmptyScript) {
    // Every field starts with the opposite of what is expected, so a hook that did not run, or
    // stopped early, fails the checks below.
    struct Seen {
        bool got = false, defined = true, pushed = true;
        HRESULT evaluated = S_OK;
        CoJSObject* made = reinterpret_cast<CoJSObject*>(1);
    } seen;
    // The hook is a lambda without captures and finds its record through the sink. Both fields are
    // set before the script drops an instance, because the collection at the end of that call
    // already runs the hook.
    thingSink_.context = &seen;
    thingSink_.onFinalize = [](CountingSink* sink, ICoScriptHandler* handler) {
        auto* s = static_cast<Seen*>(sink->context);
        ComPtr<ICoScript> script;
        s->got = handler->GetScript(script.ReleaseAndGetAddressOf()) == S_OK && script;
        if (!s->got) return;
        s->defined = script->ValueIsDefined(script->CallFunction("anything"));
        s->pushed = script->ValueIsDefined(script->PushInt(1));
        s->evaluated = script->Evaluate(u"var x = 1;");
        s->made = script->CreateObjectByName("Thing", 1, 0, false);
    };
    RunClean("function drop() { new Thing(); }");
    calls_->CallFunction("drop");  // the collection at its end finalizes the instance
    // Exactly one matters for more than the count. The hook writes to the local variable seen, so
    // no further Thing may be left for TearDown to finalize; this is also why the creation inside
    // the hook has to give nullptr.
    EXPECT_EQ(thingSink_.finalizes, 1);
    EXPECT_TRUE(seen.got);
    EXPECT_FALSE(seen.defined);
    EXPECT_FALSE(seen.pushed);
    EXPECT_EQ(seen.evaluated, E_FAIL);
    EXPECT_EQ(seen.made, nullptr);
    EXPECT_EQ(TakeLog(), "");
}

// On another thread a script answers its nothing values and touches nothing.
TEST_F(ScriptCalls, OtherThreadsGetNothing) {
    RunClean("function five() { return 5; } script.SetCallback(1, function() {});");
    const CoJSValue text = calls_->CallFunctionString("String", "x");  // one line: no such Local name
    TakeLog();
    // The starting values are the reverse of the expected ones, so a step that the thread did not
    // reach shows up as a failure.
    struct Seen {
        bool called = true, pushed = true, callback = true, locked = true;
        HRESULT evaluated = S_OK;
        INT begin = 99, end = 99;
    } seen;
    // The owner thread only waits in join while this one runs, so the two do not use the script at
    // the same time. What is tested is the check of the calling thread, not locking.
    std::thread other([&] {
        seen.called = calls_->ValueIsDefined(calls_->CallFunction("five"));
        seen.pushed = calls_->ValueIsDefined(calls_->PushInt(1));
        seen.callback = calls_->GetCallback(1) != nullptr;
        seen.locked = calls_->LockValue(calls_->CallFunction("five")) == S_OK && calls_->LockValue(text) == S_OK;
        seen.evaluated = calls_->Evaluate(u"var x = 1;");
        seen.begin = calls_->BeginCall();
        seen.end = calls_->EndCall();
    });
    other.join();
    EXPECT_FALSE(seen.called);
    EXPECT_FALSE(seen.pushed);
    EXPECT_FALSE(seen.callback);
    EXPECT_FALSE(seen.locked);
    EXPECT_EQ(seen.evaluated, RPC_E_WRONG_THREAD);
    // On the owner thread the first BeginCall would give 1. The 0 shows that the depth was not
    // touched from here, so the owner's own brackets still balance afterwards.
    EXPECT_EQ(seen.begin, 0);
    EXPECT_EQ(seen.end, 0);
    EXPECT_EQ(calls_->ValueToInt(calls_->CallFunction("five")), 5) << "the owner thread goes on";
    EXPECT_EQ(TakeLog(), "");
}

// A script released while native code still holds locked values of it: the locks end with it.
TEST_F(ScriptCalls, ReleasingAScriptEndsItsLocks) {
    RunClean("function make() { return 'kept ' + 'text'; } function obj() { return {a: 1}; }");
    const CoJSValue text = calls_->CallFunction("make");
    const CoJSValue object = calls_->CallFunction("obj");
    // The string is locked once and the object twice, and none of these locks is given back.
    // Releasing the script has to drop them all, whatever their count.
    ASSERT_EQ(calls_->LockValue(text), S_OK);
    ASSERT_EQ(calls_->LockObject(object), S_OK);
    ASSERT_EQ(calls_->LockObject(object), S_OK);
    calls_.Reset();  // the sanitizers see no leak of the lock table and nothing used after it
    // The new script comes from the same operator, so its collection runs after the first script's
    // locks have gone. A root left over from them would be met here.
    ComPtr<ICoScript> next;
    ASSERT_EQ(operator_->CreateScript(next.ReleaseAndGetAddressOf(), 0), S_OK);
    next->BeginCall();
    EXPECT_EQ(next->EndCall(), 0) << "a collection after the release runs cleanly";
}

// Native code calling the script back from inside a native, deeper and deeper, on a 256 KB
// thread: the engine's recursion limit ends it with a line.
TEST_F(ScriptCalls, RecursionThroughNativesOnASmallThreadStackEndsWithALine) {
    // Set only at the very end of the thread's work. false therefore means that the setup failed,
    // and true that the deep call came back instead of overrunning the stack.
    struct Result {
        bool ran = false;
    } result;
    auto body = [](void* raw) -> void* {
        auto* r = static_cast<Result*>(raw);
        ComPtr<ICoScriptSystem> system;
        // The thread makes its own script system, because a script answers nothing on a thread
        // other than its own and the fixture's script cannot be used here.
        if (CreateScriptSystemService(system.ReleaseAndGetAddressOf()) != S_OK) return nullptr;
        ComPtr<ICoScript> script;
        ComPtr<ICoScriptObject> native;
        CountingSink sink;
        if (system->CreateScript(script.ReleaseAndGetAddressOf(), 0) != S_OK ||
            system->CreateObject(native.ReleaseAndGetAddressOf(), nullptr, &sink, "native", 0, false) != S_OK) {
            return nullptr;
        }
        native->DefineMethod("again", nullptr, [](void*, ICoScriptHandler* handler) -> CoJSValue {
            ComPtr<ICoScript> own;
            handler->GetScript(own.ReleaseAndGetAddressOf());
            return own->CallFunction("deeper");
        });
        // The limit of 100000 ends the recursion even if the engine does not, and the missing
        // error line would then fail the test instead of leaving it running.
        if (script->Evaluate(u"var depth = 0; function deeper() { return ++depth < 100000 ? native.again() : depth; }") !=
            S_OK) {
            return nullptr;
        }
        script->CallFunction("deeper");
        r->ran = true;
        return nullptr;
    };
    // std::thread offers no way to choose a stack size, so the thread is made with pthread
    // attributes.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, body, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(result.ran);
    const std::string lines = TakeLog();
    EXPECT_NE(lines.find("too much recursion"), std::string::npos) << lines.substr(0, 400);
}

// The same recursion on the test's own thread, with its ordinary stack, through the fixture's
// script. Each round passes through script, hook and CallFunction, so the engine's limit has to
// hold for native frames in between as well.
TEST_F(ScriptCalls, NativeCallbacksRecursingIntoScriptEndInTooMuchRecursion) {
    ASSERT_EQ(probe_->DefineMethod("again", nullptr,
                                   [](void*, ICoScriptHandler* handler) -> CoJSValue {
                                       ComPtr<ICoScript> script;
                                       handler->GetScript(script.ReleaseAndGetAddressOf());
                                       return script->CallFunction("deeper");
                                   }),
              S_OK);
    RunClean("var depth = 0; function deeper() { if (++depth >= 100000) return depth; return probe.again(); }");
    calls_->CallFunction("deeper");
    const std::string lines = TakeLog();
    EXPECT_NE(lines.find("too much recursion"), std::string::npos) << lines.substr(0, 400);
    // Shows that the script can still be used after the failed recursion and that no late line
    // from it turns up in the log.
    RunClean("depth = 0;");
}

}  // namespace
}  // namespace velmora::script
