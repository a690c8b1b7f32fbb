/*
 * Publishes native objects and classes into a live script system, runs script text against them,
 * and compares what the script saw with what the native callbacks and sinks recorded. A test
 * usually starts with Publish, defines members whose self pointer is a recorder on the test's
 * stack, runs Check or Eval, and then reads the recorder or the CountingSink. Releasing the last
 * interface reference is itself a tested step: it withdraws the object, so later script calls must
 * answer undefined and reach no callback. Collect is called where a test needs unreachable
 * instances finalized. Later tests bring in a second system on the same thread, for values that
 * cross systems and for the order in which systems end.
 */
#include "framework/script/script_object.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "framework/script/script_test_support.h"
#include <jsapi.h>

namespace velmora::script {
namespace {

using testing::CountingSink;
using testing::Decode;

// What a member callback saw on its last call.
struct Recorder {
    int calls = 0;
    void* self = nullptr;
    INT tag = 0;
    std::string className;
    UINT argc = 0;
    // These are plain copies in a std::vector, which the collector neither traces nor updates.
    // Read only kinds and integers from them after the call, as the tests here do; following a
    // string or object pointer would need a root.
    std::vector<JS::Value> args;
    bool getter = false;
    DWORD_PTR instance = 0;
    // Handed back to the script as an int. A test sets its own number when it must tell which
    // recorder answered; otherwise a served call reads as 1 and a refused one as undefined.
    INT answer = 1;
};

// Serves as both method and property callback. The self pointer given at definition must be a
// Recorder that outlives every call that can still reach it. Each call overwrites the fields of
// the one before and only calls accumulates, so a test reads the fields right after the call it
// cares about.
CoJSValue STDMETHODCALLTYPE Record(void* self, ICoScriptHandler* handler) {
    auto* r = static_cast<Recorder*>(self);
    ++r->calls;
    r->self = self;
    r->tag = handler->GetTag();
    // The class name can be null, and building a std::string from null is undefined behaviour, so
    // null is stored as an empty string.
    r->className = handler->GetClassName() != nullptr ? handler->GetClassName() : "";
    r->argc = handler->GetArgCount();
    r->getter = handler->IsGetter();
    r->instance = handler->GetInstance();
    // Without the clear, a getter read after a one-argument write would still show the written
    // value, and args would no longer match argc.
    r->args.clear();
    for (UINT i = 0; i < r->argc; ++i) {
        CoJSValue value{};
        EXPECT_TRUE(handler->GetArgValue(i, &value));
        r->args.push_back(Decode(value));
    }
    // The index equal to the count is the first one out of range: with three arguments, 0 to 2
    // succeed and 3 must be refused. This runs on every recorded call, also with no arguments,
    // where index 0 is already out of range.
    CoJSValue beyond{};
    EXPECT_FALSE(handler->GetArgValue(r->argc, &beyond));
    return handler->IntValue(r->answer);
}

class Binding : public testing::ScriptFixture {};

// Covers the edges of each constant kind: null text reads back as an empty string, both ends of
// the INT range stay exact, a null name gives E_FAIL and an unknown field type gives E_INVALIDARG.
TEST_F(Binding, ConstantsOfEveryKindReadBack) {
    CountingSink sink;
    ICoScriptObject* object = Publish("k", &sink, 7, false);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->DefineString("nullText", nullptr), S_OK);
    EXPECT_EQ(object->DefineString("text", "abc"), S_OK);
    EXPECT_EQ(object->DefineBool("yes", true), S_OK);
    EXPECT_EQ(object->DefineInt("low", INT_MIN), S_OK);
    EXPECT_EQ(object->DefineInt("high", INT_MAX), S_OK);
    double payloadNan;
    const ULONGLONG bits = 0x7FF8DEADBEEF0001ull;  // a NaN whose payload would decode as another kind
    // The bytes are copied because assigning the integer would convert its numeric value to a
    // double and lose the NaN pattern that the test is about.
    std::memcpy(&payloadNan, &bits, sizeof bits);
    EXPECT_EQ(object->DefineDouble("nan", payloadNan), S_OK);
    EXPECT_EQ(object->DefineDouble("half", 0.5), S_OK);
    EXPECT_EQ(object->DefineUCString("chinese", u"\u4E2D\u6587"), S_OK);
    // A CoJSValue carries the engine's raw value bits, so any JS::Value can be handed over through
    // asRawBits; here it is the int32 42.
    EXPECT_EQ(object->DefineValue("value", CoJSValue{JS::Int32Value(42).asRawBits()}), S_OK);
    EXPECT_EQ(object->DefineString(nullptr, "x"), E_FAIL);
    EXPECT_EQ(object->DefineField("field", 12, 0, true), E_INVALIDARG) << "no such field type";
    EXPECT_EQ(object->DefineField(nullptr, 0, 0, true), E_FAIL);
    // The last line relies on non-strict script, where writing to a read-only property is ignored
    // without an error. Reading "abc" again is what proves that the write had no effect.
    Check(R"(
        function expect(c, what) { if (!c) throw new Error(what); }
        expect(k.nullText === "", "null text");
        expect(k.text === "abc", "text");
        expect(k.yes === true, "bool");
        expect(k.low === -2147483648 && k.high === 2147483647, "int range");
        expect(typeof k.nan === "number" && Number.isNaN(k.nan), "nan");
        expect(k.half === 0.5, "double");
        expect(k.chinese === "\u4E2D\u6587", "wide text");
        expect(k.value === 42, "value");
        k.text = "changed"; expect(k.text === "abc", "read-only");
    )");
    object->Release();
}

TEST_F(Binding, MembersAreHiddenAndOnlyMethodsDelete) {
    CountingSink sink;
    Recorder r;
    ICoScriptObject* plain = Publish("p", &sink, 1, false);
    ICoScriptObject* cls = Publish("C", &sink, 2, true);
    // The same members go on a plain object and on a class, because a class holds them on its
    // prototype and so the delete rules show up differently through an instance.
    for (ICoScriptObject* o : {plain, cls}) {
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->DefineMethod("M", &r, Record), S_OK);
        EXPECT_EQ(o->DefineProperty("P", &r, Record), S_OK);
        EXPECT_EQ(o->DefineInt("K", 3), S_OK);
        EXPECT_EQ(o->DefineMethod("Name", &r, Record), S_OK);
    }
    // Deleting i.Name answers true because the instance has no such own property, and the method
    // is still found on the prototype afterwards. The prototype's own method must therefore be
    // deleted last, or the instance check before it would find nothing.
    Check(R"(
        function expect(c, what) { if (!c) throw new Error(what); }
        var n = 0; for (var x in p) ++n; expect(n === 0, "for-in over a plain object");
        var i = new C(); n = 0; for (var y in i) ++n; expect(n === 0, "for-in over an instance");
        expect(delete p.P === false, "property permanent");
        expect(delete p.K === false, "constant permanent");
        expect(delete p.M === true && typeof p.M === "undefined", "method deletable");
        expect(delete i.Name === true && typeof i.Name === "function", "instance delete is the prototype's");
        expect(delete C.prototype.P === false, "prototype property permanent");
        expect(delete C.prototype.Name === true, "prototype method deletable");
        expect(i instanceof C && i.constructor === C, "instanceof");
    )");
    plain->Release();
    cls->Release();
}

// Two objects with different tags show that a call is matched to its own object, and defining "f"
// twice shows that the second definition replaces the first: only later is called, and its 77 is
// the result.
TEST_F(Binding, MethodCallsSeeTheirSelfClassAndArguments) {
    CountingSink sink;
    Recorder first, later, other;
    ICoScriptObject* plain = Publish("obj", &sink, 5, false);
    ICoScriptObject* another = Publish("other", &sink, 6, false);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(another, nullptr);
    ASSERT_EQ(plain->DefineMethod("f", &first, Record), S_OK);
    ASSERT_EQ(plain->DefineMethod("f", &later, Record), S_OK);  // the later one is the property
    ASSERT_EQ(another->DefineMethod("g", &other, Record), S_OK);
    later.answer = 77;
    Check(R"(if (obj.f(1, "two", null) !== 77) throw new Error("result");)");
    EXPECT_EQ(first.calls, 0);
    ASSERT_EQ(later.calls, 1);
    EXPECT_EQ(later.self, &later);
    EXPECT_EQ(later.tag, 5);
    EXPECT_EQ(later.className, "obj");
    ASSERT_EQ(later.argc, 3u);
    EXPECT_TRUE(later.args[0].isInt32() && later.args[0].toInt32() == 1);
    EXPECT_TRUE(later.args[1].isString());
    EXPECT_TRUE(later.args[2].isNull());

    // A method applied to something that is not an object of its class gives undefined.
    struct Case {
        const char* text;
    } cases[] = {
        {"if (obj.f.call({}) !== undefined) throw 1;"},
        {"if (obj.f.call(other) !== undefined) throw 2;"},
        {"if (other.g.call(obj) !== undefined) throw 3;"},
        {"if (obj.f.call(5) !== undefined) throw 4;"},
    };
    // The receivers are a bare object, another published object in both directions, and a
    // primitive. None may reach a callback, which the unchanged counts of 1 and 0 confirm
    // afterwards.
    for (const Case& c : cases) Check(c.text);
    EXPECT_EQ(later.calls, 1);
    EXPECT_EQ(other.calls, 0);
    plain->Release();
    another->Release();
}

// Member functions called from loops hot enough for the engine's jits to compile them serve
// every call with its own arguments and `this`, and refuse every call on a foreign `this`, the
// same as when interpreted (each function carries its binding as jit information, which the
// jits must leave alone).
TEST_F(Binding, MembersServeEveryCallFromCompiledLoops) {
    CountingSink sink;
    struct Echo {
        int calls = 0;
        long long sum = 0;
    } echo, size;
    // One body serves the method and the property. IsGetter is true for method calls as well as
    // property reads, so m(i) gives i + 1 and reading p, which has no argument, gives 0 + 1. Only
    // a property write takes the -1 branch, and an assignment ignores that result.
    const auto echoArg = [](void* self, ICoScriptHandler* handler) -> CoJSValue {
        auto* e = static_cast<Echo*>(self);
        ++e->calls;
        INT value = 0;
        if (handler->GetArgCount() == 1 && handler->GetArgInt(0, &value)) e->sum += value;
        return handler->IntValue(handler->IsGetter() ? value + 1 : -1);
    };
    ICoScriptObject* hot = Publish("hot", &sink, 4, false);
    ASSERT_NE(hot, nullptr);
    ASSERT_EQ(hot->DefineMethod("m", &echo, echoArg), S_OK);
    ASSERT_EQ(hot->DefineProperty("p", &size, echoArg), S_OK);
    // Each m(i) gives i + 1, so total is 449985000 + 30000 = 450015000, and each read of p adds 1.
    // The plain object borrows the function without being its published object, so the calls at
    // multiples of 7 must be refused: 30000 / 7 rounded up is 4286.
    Check(R"(
        (function () {
            var o = hot, plain = {m: o.m}, total = 0, reads = 0, refused = 0;
            for (var i = 0; i < 30000; ++i) {
                total += o.m(i);
                reads += o.p;
                if (i % 7 === 0 && plain.m(i) === undefined) ++refused;
                if (i % 11 === 0) o.p = i;
                if (i % 13 === 0) o.m(0);  // a call whose result is ignored
            }
            if (total !== 30000 * 29999 / 2 + 30000) throw new Error("method results " + total);
            if (reads !== 30000) throw new Error("property results " + reads);
            if (refused !== Math.ceil(30000 / 7)) throw new Error("refusals " + refused);
        })();
    )");
    // The extra m(0) runs for i = 0, 13, 26 and so on: 29999 / 13 is 2307 in integer division,
    // plus one for i = 0, gives 2308 and a total of 32308 calls. Refused calls would raise this
    // number if they got through.
    EXPECT_EQ(echo.calls, 30000 + (29999 / 13 + 1)) << "a call on a foreign this reaches no callback";
    // The extra calls pass 0, so they count as calls but leave the sum at 0 + 1 + ... + 29999 =
    // 449985000.
    EXPECT_EQ(echo.sum, 30000LL * 29999 / 2);
    // Each pass reads p once and every eleventh pass also writes it: 29999 / 11 is 2727, plus one
    // for i = 0, so 30000 + 2728 = 32728 calls.
    EXPECT_EQ(size.calls, 30000 + (29999 / 11 + 1));
    hot->Release();
}

// A hook that runs script which calls another object's method sees its own call state again
// when that inner hook returns, and after the outer hook the state is empty.
TEST_F(Binding, ANestedHookLeavesTheOuterCallStateAsItWas) {
    CountingSink sink;
    struct Outer {
        int calls = 0;
        bool sameAfter = false;
    } outer;
    Recorder inner;
    ICoScriptObject* outerObject = Publish("outerObj", &sink, 5, false);
    ICoScriptObject* innerObject = Publish("innerObj", &sink, 6, false);
    ASSERT_NE(outerObject, nullptr);
    ASSERT_NE(innerObject, nullptr);
    ASSERT_EQ(innerObject->DefineMethod("m", &inner, Record), S_OK);
    ASSERT_EQ(outerObject->DefineMethod("run", &outer,
                                        [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                            auto* o = static_cast<Outer*>(self);
                                            ++o->calls;
                                            // Taken before the nested call so that the count can
                                            // be compared on both sides of it.
                                            const UINT argc = handler->GetArgCount();
                                            plat::com::ComPtr<ICoScript> script;
                                            handler->GetScript(script.ReleaseAndGetAddressOf());
                                            // Runs innerObj.m(1, 2, 3) with tag 6 while this hook
                                            // is still open. Its state differs from the outer one
                                            // in tag, argument count and class name, so anything
                                            // left behind by the inner call would fail the
                                            // comparison below.
                                            script->CallFunction("callInner");
                                            const char* name = handler->GetClassName();
                                            o->sameAfter = handler->GetTag() == 5 && argc == 2 &&
                                                           handler->GetArgCount() == 2 && handler->IsGetter() &&
                                                           name != nullptr && std::strcmp(name, "outerObj") == 0;
                                            return handler->IntValue(7);
                                        }),
              S_OK);
    Check(R"(
        function callInner() { return innerObj.m(1, 2, 3); }
        if (outerObj.run("a", "b") !== 7) throw new Error("outer result");
    )");
    EXPECT_EQ(outer.calls, 1);
    EXPECT_EQ(inner.calls, 1);
    EXPECT_EQ(inner.tag, 6);
    EXPECT_EQ(inner.argc, 3u);
    EXPECT_TRUE(outer.sameAfter) << "the outer hook's state after the inner one returned";
    // The script hands out its handler outside any hook too, so the idle state can be asked
    // directly: tag -1, no arguments and a null class name.
    plat::com::ComPtr<ICoScriptHandler> handler;
    ASSERT_EQ(script_->QueryInterface(IID_ICoScriptHandler, reinterpret_cast<void**>(handler.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(handler->GetTag(), -1) << "no hook runs";
    EXPECT_EQ(handler->GetArgCount(), 0u);
    EXPECT_EQ(handler->GetClassName(), nullptr);
    outerObject->Release();
    innerObject->Release();
}

TEST_F(Binding, PropertiesTellReadsFromWrites) {
    CountingSink sink;
    Recorder r;
    ICoScriptObject* object = Publish("o", &sink, 3, false);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->DefineProperty("Size", &r, Record), S_OK);
    r.answer = 9;
    Check("if (o.Size !== 9) throw 1;");
    EXPECT_TRUE(r.getter);
    EXPECT_EQ(r.argc, 0u);
    // A write reaches the same callback as a read. It is told apart by IsGetter being false and by
    // the one argument, which is the assigned value.
    Check("o.Size = 12;");
    EXPECT_FALSE(r.getter);
    ASSERT_EQ(r.argc, 1u);
    EXPECT_TRUE(r.args[0].isInt32() && r.args[0].toInt32() == 12);
    EXPECT_EQ(r.calls, 2);
    // Read through another object: passes without a callback.
    Check("var d = Object.getOwnPropertyDescriptor(o, 'Size'); if (d.get.call({}) !== undefined) throw 1;");
    EXPECT_EQ(r.calls, 2);
    object->Release();
}

TEST_F(Binding, ConstructionCallsTheSinkAndKeepsTheInstance) {
    CountingSink sink;
    Recorder r;
    // The sink gives this word to the next instance it constructs. The method call afterwards must
    // see the same 100, which ties the record made at construction to the one found from `this`.
    sink.nextInstance = 100;
    ICoScriptObject* cls = Publish("Thing", &sink, 4, true);
    ASSERT_NE(cls, nullptr);
    ASSERT_EQ(cls->DefineMethod("id", &r, Record), S_OK);
    Check("var t = new Thing(1, 2, 3); t.id();");
    EXPECT_EQ(sink.constructs, 1);
    EXPECT_EQ(sink.constructArgs, 3u);
    EXPECT_EQ(r.instance, 100u) << "the instance the sink set";
    EXPECT_EQ(r.tag, 4);

    // Refused constructions fail with no line.
    struct Case {
        const char* text;
    } refused[] = {
        {"Thing(1);"},                                      // without new
        {"class Sub extends Thing {}; new Sub();"},         // a script subclass
        {"Reflect.construct(Thing, [], Array);"},           // another new.target
    };
    // Each of these must fail before the sink is asked, so the construct count stays at 1
    // afterwards, and the failure must leave the log empty.
    for (const Case& c : refused) {
        EXPECT_EQ(Eval(c.text), E_FAIL) << c.text;
        EXPECT_EQ(TakeLog(), "") << c.text;
    }
    EXPECT_EQ(sink.constructs, 1);
    cls->Release();
}

TEST_F(Binding, RefusedAndUnreachableInstancesAreFinalizedOnce) {
    CountingSink sink;
    ICoScriptObject* cls = Publish("Item", &sink, 8, true);
    ASSERT_NE(cls, nullptr);
    sink.nextInstance = 1;
    // The refused instances are still given their words, so each one is owed a finalize although
    // the script never received the object.
    sink.constructAnswer = E_FAIL;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Eval("new Item();"), E_FAIL);
        EXPECT_EQ(TakeLog(), "") << "a silent refusal writes no line";
    }
    sink.constructAnswer = S_OK;
    // The loop sits in a function and keeps no reference, so all five instances are unreachable by
    // the time the collection runs.
    Check("(function() { for (var i = 0; i < 5; ++i) new Item(); })();");
    sink.nextInstance = 0;
    Check("new Item();");  // no instance word: finalized without OnFinalize
    system_->Host()->Collect();
    ASSERT_EQ(sink.finalizes, 8) << "3 refused and 5 accepted, each once";
    // The order in which a collection finalizes objects is not part of the contract, so the words
    // are sorted before comparing. Words 1 to 3 belong to the refused instances and 4 to 8 to the
    // accepted ones.
    std::vector<DWORD_PTR> seen = sink.finalizedInstances;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<DWORD_PTR>{1, 2, 3, 4, 5, 6, 7, 8}));
    for (INT tag : sink.finalizedTags) EXPECT_EQ(tag, 8);
    // A second collection must find nothing left to finalize; a record still attached after its
    // finalize would show up here as a ninth call.
    system_->Host()->Collect();
    EXPECT_EQ(sink.finalizes, 8);
    cls->Release();
}

// Both classes use tag 1 on purpose. Construct and finalize calls must be routed by the class an
// instance came from, because a tag is not unique between sinks.
TEST_F(Binding, OneTagFromTwoSinksReachesEachSink) {
    CountingSink a, b;
    a.nextInstance = 10;
    b.nextInstance = 20;
    ICoScriptObject* ca = Publish("A", &a, 1, true);
    ICoScriptObject* cb = Publish("B", &b, 1, true);
    Check("new A(); new B(); new B();");
    EXPECT_EQ(a.constructs, 1);
    EXPECT_EQ(b.constructs, 2);
    system_->Host()->Collect();
    EXPECT_EQ(a.finalizedInstances, (std::vector<DWORD_PTR>{10}));
    EXPECT_EQ(b.finalizes, 2);
    ca->Release();
    cb->Release();
}

TEST_F(Binding, APublishedObjectSurvivesItsPropertyBeingCleared) {
    CountingSink sink;
    Recorder r;
    ICoScriptObject* object = Publish("keep", &sink, 2, false);
    ASSERT_EQ(object->DefineMethod("m", &r, Record), S_OK);
    ASSERT_EQ(object->SetInstance(0x1234), S_OK);
    // Fetched before the script drops its property, and used afterwards as the lookup key. The
    // pointer stays valid through the collection only because the published object roots its
    // engine object.
    CoJSObject* engineObject = object->GetJSObject();
    Check("keep = null;");
    system_->Host()->Collect();
    EXPECT_EQ(sink.finalizes, 0);
    EXPECT_EQ(system_->GetObjectInstance(engineObject), 0x1234u) << "its record is still in place";
    EXPECT_EQ(object->GetInstance(), 0x1234u);
    object->Release();
}

TEST_F(Binding, WithdrawnClassFinalizesItsInstancesAtOnce) {
    CountingSink sink;
    Recorder r;
    sink.nextInstance = 1;
    ICoScriptObject* cls = Publish("W", &sink, 3, true);
    ASSERT_EQ(cls->DefineMethod("m", &r, Record), S_OK);
    ASSERT_EQ(cls->DefineProperty("p", &r, Record), S_OK);
    // The script keeps two instances and the constructor under names of its own, so they stay
    // reachable after the withdrawal and can be tried again. The one call to m shows that the
    // member worked before.
    Check("var local = new W(); globalThis.kept = new W(); var ctor = W; local.m();");
    EXPECT_EQ(r.calls, 1);
    // This is the last interface reference, so the class is withdrawn inside the call. Both
    // instances must be finalized by the next line with no collection in between, although the
    // script still holds them.
    cls->Release();
    EXPECT_EQ(sink.finalizes, 2) << "each owned instance at once";
    ICoScriptObject* found = nullptr;
    EXPECT_EQ(system_->FindObject(&found, "W"), E_NOINTERFACE);
    Check(R"(
        if (local.m() !== undefined || kept.m() !== undefined) throw new Error("method");
        if (local.p !== undefined) throw new Error("property");
    )");
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(Eval("new ctor();"), E_FAIL);
    system_->Host()->Collect();
    EXPECT_EQ(sink.finalizes, 2) << "nothing finalized twice";
}

TEST_F(Binding, WithdrawnPlainObjectAnswersUndefined) {
    CountingSink sink;
    Recorder r;
    ICoScriptObject* object = Publish("gone", &sink, 3, false);
    ASSERT_EQ(object->DefineMethod("m", &r, Record), S_OK);
    Check("var held = gone;");
    object->Release();
    Check("if (held.m() !== undefined) throw 1;");
    EXPECT_EQ(r.calls, 0);
}

// What a member's callback that releases the last reference of its own class (`cls`) asks
// before and after that release.
struct WithdrawProbe {
    // Every answer field starts with a value different from the expected one: after is 1 but must
    // become 0, set is S_OK but must become E_FAIL, tag is 0 but must become -1, and name must
    // become null. A callback that never ran therefore fails the test.
    ICoScriptObject* cls = nullptr;
    bool getter = false;
    DWORD_PTR before = 0;
    DWORD_PTR after = 1;
    HRESULT set = S_OK;
    INT tag = 0;
    const char* name = "";

    // The same questions are asked on both sides of the Release, which must drop the last
    // reference for the test to mean anything. The probe belongs to the test and not to the class,
    // so writing to it stays valid after the class is gone.
    static CoJSValue Drop(void* self, ICoScriptHandler* handler) {
        auto* p = static_cast<WithdrawProbe*>(self);
        p->getter = handler->IsGetter();
        p->before = handler->GetInstance();
        p->cls->Release();
        p->after = handler->GetInstance();
        p->set = handler->SetInstance(9);
        p->tag = handler->GetTag();
        p->name = handler->GetClassName();
        return handler->VoidValue();
    }
};

// A method whose callback releases the last reference of its own class: the withdrawal finalizes
// the instance at once and its record and the class's memory go, so what the callback asks
// afterwards answers as for no record and no class.
TEST_F(Binding, ACallbackThatWithdrawsItsClassSeesNoRecordAfterwards) {
    CountingSink sink;
    sink.nextInstance = 7;
    WithdrawProbe probe;
    probe.cls = Publish("Self", &sink, 3, true);
    ASSERT_NE(probe.cls, nullptr);
    ASSERT_EQ(probe.cls->DefineMethod("drop", &probe, WithdrawProbe::Drop), S_OK);
    // The first drop withdraws the class while its own method is running. The second must be
    // turned away before the callback, which would otherwise use the released class pointer again;
    // before still holding 7 shows that it was.
    Check("var s = new Self(); s.drop(); if (s.drop() !== undefined) throw new Error('served after withdrawal');");
    EXPECT_EQ(probe.before, 7u);
    EXPECT_EQ(sink.finalizes, 1);
    EXPECT_EQ(sink.finalizedInstances, (std::vector<DWORD_PTR>{7}));
    EXPECT_EQ(probe.after, 0u);
    EXPECT_EQ(probe.set, E_FAIL);
    EXPECT_EQ(probe.tag, -1) << "the class went with its withdrawal";
    EXPECT_EQ(probe.name, nullptr);
}

// A property whose callback releases the last reference of its own class, on a read and on a
// write: as for a method, what the callback asks afterwards answers as for no record and no
// class, and the property serves nothing afterwards.
TEST_F(Binding, APropertyThatWithdrawsItsClassSeesNoRecordAfterwards) {
    struct Case {
        const char* className;
        const char* access;  // the first access, which withdraws the class
        bool getter;
    } const cases[] = {
        {"ReadGone", "var v = s.p;", true},
        {"WriteGone", "s.p = 4;", false},
    };
    // Each case publishes under its own name with a fresh sink and probe, because the withdrawal
    // uses up the class and both cases share one system.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        CountingSink sink;
        sink.nextInstance = 7;
        WithdrawProbe probe;
        probe.cls = Publish(c.className, &sink, 3, true);
        ASSERT_NE(probe.cls, nullptr);
        ASSERT_EQ(probe.cls->DefineProperty("p", &probe, WithdrawProbe::Drop), S_OK);
        // For the first case this builds: var s = new ReadGone(); var v = s.p; and then the check
        // that reading s.p again gives undefined. The write case differs only in s.p = 4, which
        // must report IsGetter as false.
        Check(std::string("var s = new ") + c.className + "(); " + c.access +
              " if (s.p !== undefined) throw new Error('served after withdrawal');");
        EXPECT_EQ(probe.getter, c.getter);
        EXPECT_EQ(probe.before, 7u);
        EXPECT_EQ(sink.finalizes, 1);
        EXPECT_EQ(sink.finalizedInstances, (std::vector<DWORD_PTR>{7}));
        EXPECT_EQ(probe.after, 0u);
        EXPECT_EQ(probe.set, E_FAIL);
        EXPECT_EQ(probe.tag, -1);
        EXPECT_EQ(probe.name, nullptr);
    }
}

// A callback that throws a C++ exception: the call answers undefined and the script goes on, and
// the caller's call state is back in place (its argument count, its arguments and the text it
// copied before the nested call), also when the thrower had copied text of its own.
TEST_F(Binding, ACallbackThatThrowsLeavesItsCallersStateInPlace) {
    struct Seen {
        int throws = 0;
        UINT countAfter = 0;
        bool getterAfter = false;
        bool copyIntact = false;
        std::u16string lastArgument;
    } seen;
    CountingSink sink;
    ICoScriptObject* object = Publish("thrower", &sink, 6, false);
    ASSERT_NE(object, nullptr);
    CoScriptCallback raise = [](void* self, ICoScriptHandler* handler) -> CoJSValue {
        const WCHAR* text = nullptr;
        handler->GetArgUCString(0, &text);  // a copy of its own, given back by the unwinding
        ++static_cast<Seen*>(self)->throws;
        throw std::runtime_error("publisher fault");
    };
    // Copies its first argument, lets the nested call throw, and then asks for everything again.
    // The pointer in first was obtained before the nested call and is compared only after it, so
    // it must survive the thrower's unwinding.
    CoScriptCallback outer = [](void* self, ICoScriptHandler* handler) -> CoJSValue {
        auto* s = static_cast<Seen*>(self);
        const WCHAR* first = nullptr;
        if (!handler->GetArgUCString(0, &first)) return handler->VoidValue();
        plat::com::ComPtr<ICoScript> script;
        if (handler->GetScript(script.ReleaseAndGetAddressOf()) != S_OK) return handler->VoidValue();
        script->CallFunction("callRaise");
        s->countAfter = handler->GetArgCount();
        s->getterAfter = handler->IsGetter();
        s->copyIntact = std::u16string(first) == u"outer text";
        const WCHAR* last = nullptr;
        // Argument 2 is converted for the first time after the nested call, so reading "third"
        // proves that the argument list itself is back, and not only the count.
        if (handler->GetArgUCString(2, &last)) s->lastArgument = last;
        return handler->IntValue(8);
    };
    ASSERT_EQ(object->DefineMethod("raise", &seen, raise), S_OK);
    ASSERT_EQ(object->DefineMethod("outer", &seen, outer), S_OK);
    // The thrower's argument is 2000 characters against the 10 of "outer text", so its copy is far
    // larger than its caller's. The afterRaise flag is set only if the script carries on past the
    // call that threw.
    Check("function callRaise() {"
          "  if (thrower.raise('" + std::string(2000, 'r') + "') !== undefined) throw new Error('a value');"
          "  globalThis.afterRaise = true;"
          "}"
          "if (thrower.outer('outer text', 2, 'third') !== 8) throw new Error('outer answer');"
          "if (globalThis.afterRaise !== true) throw new Error('the script stopped');");
    EXPECT_EQ(seen.throws, 1);
    EXPECT_EQ(seen.countAfter, 3u);
    EXPECT_TRUE(seen.getterAfter) << "a method call, not a property write";
    EXPECT_TRUE(seen.copyIntact);
    EXPECT_EQ(seen.lastArgument, u"third");
    object->Release();
}

// An OnConstruct that releases the last reference of its class: the class and the new record
// stay in memory until the hook is over, and what the sink asks afterwards answers as for no
// class and no record.
TEST_F(Binding, AConstructorThatWithdrawsItsClassSeesNoRecordAfterwards) {
    struct DroppingSink : CountingSink {
        ICoScriptObject* cls = nullptr;
        HRESULT set = S_OK;
        DWORD_PTR instance = 1;
        INT tag = 0;
        // The release comes first, so the word 5 is offered to a record that the withdrawal has
        // already taken away. Returning S_OK still lets the script's new expression succeed.
        HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) override {
            ++constructs;
            cls->Release();
            set = handler->SetInstance(5);
            instance = handler->GetInstance();
            tag = handler->GetTag();
            return S_OK;
        }
    } sink;
    sink.cls = Publish("Gone", &sink, 3, true);
    ASSERT_NE(sink.cls, nullptr);
    // The global name still holds the constructor after the withdrawal, which lets the script copy
    // it to ctor and try it again below.
    Check("var g = new Gone(); var ctor = Gone;");
    EXPECT_EQ(sink.constructs, 1);
    EXPECT_EQ(sink.set, E_FAIL);
    EXPECT_EQ(sink.instance, 0u);
    EXPECT_EQ(sink.tag, -1);
    EXPECT_EQ(Eval("new ctor();"), E_FAIL) << "a withdrawn class constructs nothing";
    system_->Host()->Collect();
    EXPECT_EQ(sink.finalizes, 0) << "finalized at the withdrawal, with no instance word";
}

// Member functions a script kept after their object was withdrawn (and its memory went) serve
// nothing, also applied to an object published afterwards with the same tag and members.
TEST_F(Binding, FunctionsOfAWithdrawnObjectServeNoLaterObject) {
    CountingSink sink;
    Recorder first, second;
    ICoScriptObject* object = Publish("early", &sink, 5, false);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->DefineMethod("m", &first, Record), S_OK);
    ASSERT_EQ(object->DefineProperty("p", &first, Record), S_OK);
    // Takes the bare method and the bare getter, so both outlive their native object once it is
    // released.
    Check("var m = early.m, get = Object.getOwnPropertyDescriptor(early, 'p').get;");
    object->Release();
    ICoScriptObject* later = Publish("later", &sink, 5, false);
    ASSERT_NE(later, nullptr);
    ASSERT_EQ(later->DefineMethod("m", &second, Record), S_OK);
    ASSERT_EQ(later->DefineProperty("p", &second, Record), S_OK);
    // The later object has the same tag and member names, so only the identity of the binding can
    // tell the two apart. A kept function must serve neither the new object nor its own withdrawn
    // one.
    Check(R"(
        if (m.call(later) !== undefined) throw new Error("kept method on the later object");
        if (get.call(later) !== undefined) throw new Error("kept getter on the later object");
        if (m.call(early) !== undefined || get.call(early) !== undefined) throw new Error("on its own object");
        if (later.m() !== 1 || later.p !== 1) throw new Error("the later object's own members");
    )");
    EXPECT_EQ(first.calls, 0);
    // One call of later.m and one read of later.p. The kept functions must have added nothing to
    // either recorder.
    EXPECT_EQ(second.calls, 2);
    later->Release();
}

// An OnFinalize that releases its own class object, or publishes a new object.
TEST_F(Binding, FinalizeHooksMayReleaseAndPublish) {
    CountingSink sink;
    sink.nextInstance = 1;
    ICoScriptObject* cls = Publish("R", &sink, 3, true);
    struct Context {
        ICoScriptObject* cls;
        CCoScriptSystem* system;
        ICoScriptObject* published = nullptr;
    } context{cls, system_};
    sink.context = &context;
    // Runs once for each instance and does its two jobs only the first time: published guards the
    // creation and cls guards the release.
    sink.onFinalize = [](CountingSink* s, ICoScriptHandler*) {
        auto* c = static_cast<Context*>(s->context);
        if (c->published == nullptr) {
            c->system->CreateObject(&c->published, nullptr, s, "late", 0, false);
        }
        if (c->cls != nullptr) {
            ICoScriptObject* cls = c->cls;
            // Cleared before the Release, because that call withdraws the class and may finalize
            // the other instance, which enters this hook again. With the pointer still set, the
            // nested run would release the class a second time.
            c->cls = nullptr;
            cls->Release();
        }
    };
    Check("new R(); new R();");
    system_->Host()->Collect();
    EXPECT_EQ(sink.finalizes, 2);
    ASSERT_NE(context.published, nullptr);
    Check("if (typeof late !== 'object') throw 1;");
    context.published->Release();
}

// Values from native code: an object of another system is refused, a string of another system
// is copied into this one.
TEST_F(Binding, DefineValueRefusesObjectsOfAnotherSystem) {
    CCoScriptSystem* other = nullptr;
    ASSERT_EQ(CCoScriptSystem::Create(&other), S_OK);
    CountingSink sink;
    ICoScriptObject* foreign = nullptr;
    ASSERT_EQ(other->CreateObject(&foreign, nullptr, &sink, "foreign", 1, false), S_OK);
    ICoScriptObject* here = Publish("here", &sink, 1, false);
    // The engine's raw bits say nothing about which system an object belongs to, so DefineValue
    // has to find that out from the object itself and refuse it.
    CoJSValue foreignValue{JS::ObjectValue(*reinterpret_cast<JSObject*>(foreign->GetJSObject())).asRawBits()};
    EXPECT_EQ(here->DefineValue("alien", foreignValue), E_INVALIDARG);
    ICoScriptObject* otherText = nullptr;
    ASSERT_EQ(other->CreateObject(&otherText, nullptr, &sink, "text", 1, false), S_OK);
    ASSERT_EQ(otherText->DefineString("s", "copied"), S_OK);
    {
        JSContext* cx = other->Context();
        // Reading the property has to happen in the realm of the system that owns the object. The
        // realm is still entered when here defines the value, so the copy must go to the zone of
        // here and not to the current one.
        JSAutoRealm realm(cx, other->GlobalObject());
        JS::Rooted<JSObject*> object(cx, reinterpret_cast<JSObject*>(otherText->GetJSObject()));
        JS::Rooted<JS::Value> s(cx);
        ASSERT_TRUE(JS_GetProperty(cx, object, "s", &s));
        ASSERT_TRUE(s.isString());
        EXPECT_EQ(here->DefineValue("fromOther", CoJSValue{s.get().asRawBits()}), S_OK);
    }
    Check("if (typeof here.alien !== 'undefined' || here.fromOther !== 'copied') throw 1;");
    otherText->Release();
    foreign->Release();
    here->Release();
    // Released after the objects published on it, each of which holds a reference on its system.
    other->Release();
}

// A callback's text result made in another system's zone reaches the script as a copy in the
// caller's zone; one made in the caller's zone is handed on as it is.
TEST_F(Binding, CallbackTextOfAnotherSystemIsCopiedIntoTheCaller) {
    CCoScriptSystem* other = nullptr;
    ASSERT_EQ(CCoScriptSystem::Create(&other), S_OK);
    JSContext* cx = system_->Context();  // one context per thread: both systems share it
    // The entered realm decides the zone a new string is allocated in, which is how one helper
    // makes both the foreign and the local text. A failed allocation becomes undefined and is
    // caught by the isString assertion below.
    const auto make = [cx](CCoScriptSystem* in, const char* text) {
        JSAutoRealm realm(cx, in->GlobalObject());
        JSString* made = JS_NewStringCopyZ(cx, text);
        return made != nullptr ? JS::StringValue(made) : JS::UndefinedValue();
    };
    struct Texts {
        // Persistent roots keep both strings alive while only native code refers to them, and
        // follow them if the collector moves them. The address comparisons at the end therefore
        // read the roots again instead of using saved pointers.
        JS::PersistentRooted<JS::Value> foreign, own;
    } texts{JS::PersistentRooted<JS::Value>(cx, make(other, "from the other system")),
            JS::PersistentRooted<JS::Value>(cx, make(system_, "from this system"))};
    ASSERT_TRUE(texts.foreign.get().isString() && texts.own.get().isString());
    CountingSink sink;
    ICoScriptObject* object = Publish("texts", &sink, 1, false);
    ASSERT_NE(object, nullptr);
    const auto foreign = [](void* self, ICoScriptHandler*) {
        return CoJSValue{static_cast<Texts*>(self)->foreign.get().asRawBits()};
    };
    const auto own = [](void* self, ICoScriptHandler*) {
        return CoJSValue{static_cast<Texts*>(self)->own.get().asRawBits()};
    };
    ASSERT_EQ(object->DefineMethod("foreign", &texts, foreign), S_OK);
    ASSERT_EQ(object->DefineMethod("own", &texts, own), S_OK);
    Check(R"(
        var a = texts.foreign(), b = texts.own();
        if (a !== "from the other system" || b !== "from this system") throw new Error("text");
        function getA() { return a; }
        function getB() { return b; }
    )");
    // The script stored both results in globals, so these calls return the very strings it
    // received, and their zones and addresses can be inspected natively.
    const JS::Value a = Decode(script_->CallFunction("getA"));
    const JS::Value b = Decode(script_->CallFunction("getB"));
    ASSERT_TRUE(a.isString() && b.isString());
    JS::Zone* zone = JS::GetObjectZone(system_->GlobalObject());
    EXPECT_EQ(JS::GetStringZone(a.toString()), zone) << "copied into the caller's zone";
    EXPECT_NE(a.toString(), texts.foreign.get().toString());
    EXPECT_EQ(JS::GetStringZone(b.toString()), zone);
    EXPECT_EQ(b.toString(), texts.own.get().toString()) << "a string of the caller's zone is not copied";
    object->Release();
    // The roots are cleared before the other system is released, since a persistent root would
    // otherwise go on keeping that system's string alive.
    texts.foreign.reset();
    texts.own.reset();
    other->Release();
}

// A hook that releases the system's last outside reference: the system ends after the hook.
TEST_F(Binding, SystemReleasedFromInsideAHook) {
    CCoScriptSystem* other = nullptr;
    ASSERT_EQ(CCoScriptSystem::Create(&other), S_OK);
    CCoScript* otherScript = nullptr;
    ASSERT_EQ(CCoScript::Init(other, &otherScript), S_OK);
    struct Held {
        CCoScriptSystem* system;
        ICoScriptObject* object = nullptr;
    } held{other};
    CountingSink sink;
    ASSERT_EQ(other->CreateObject(&held.object, nullptr, &sink, "o", 1, false), S_OK);
    ASSERT_EQ(held.object->DefineMethod("drop", &held,
                                        [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                            auto* h = static_cast<Held*>(self);
                                            // Drops the object while its own method is running,
                                            // then the test's reference on the system. Both
                                            // pointers are cleared, and the second o.drop() in the
                                            // script must never get here, because it would call
                                            // through null.
                                            h->object->Release();
                                            h->object = nullptr;
                                            h->system->Release();
                                            h->system = nullptr;
                                            return handler->VoidValue();
                                        }),
              S_OK);
    // Taken with the other system already alive, so the count must stay the same after the hook
    // and fall by exactly one once the script, its last holder, is released.
    const int systems = CCoScriptSystem::LiveSystems();
    EXPECT_EQ(Eval(otherScript, "o.drop(); o.drop();"), S_OK);
    EXPECT_EQ(CCoScriptSystem::LiveSystems(), systems) << "the script still holds its system";
    otherScript->Release();
    EXPECT_EQ(CCoScriptSystem::LiveSystems(), systems - 1);
}

TEST_F(Binding, SystemEndsWithInstancesOnGlobal) {
    CountingSink sink;
    sink.nextInstance = 5;
    ICoScriptObject* cls = Publish("G", &sink, 3, true);
    Check("globalThis.g = new G();");
    const int systems = CCoScriptSystem::LiveSystems();
    // Withdraws the class and so finalizes the instance that the global property still refers to.
    // The single finalize at the end shows that the system's teardown does not finalize it again.
    cls->Release();
    script_->Release();
    // The fixture's own pointers are cleared along with the references, so that nothing later goes
    // through a script or system that has already ended.
    script_ = nullptr;
    system_->Release();
    system_ = nullptr;
    EXPECT_EQ(CCoScriptSystem::LiveSystems(), systems - 1) << "the instance on Global kept nothing alive";
    EXPECT_EQ(sink.finalizes, 1);
    // The thread's context ends with its last system (the framework object's): see TearDown.
}

}  // namespace
}  // namespace velmora::script
