// Native fields of every type on a native test structure, read and assigned by scripts.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "framework/script/script_test_support.h"
#include "platform/com/guid_text.h"

namespace velmora::script {
namespace {

using plat::com::ComPtr;
using testing::CountingSink;

// Scripts read and assign each kind of native field while the tests compare the same bytes from
// the C++ side. The structure is the native object: its member offsets go to DefineField, and its
// address becomes the instance word of the script object `r`. The fixture publishes two classes,
// defines the fields on the first and binds `r`, so a test can go straight to running script text.
// Later tests cover read-only fields, missing native objects, foreign classes, withdrawn classes
// and the lifetime of text copies. New script objects must be bound or locked before the next call
// that may collect.
struct Native {
    int32_t i0 = 0;
    // A byte, not a bool: a script write stores 0 or 1, but a read takes any other non-zero byte
    // as true as well.
    uint8_t b1 = 0;
    uint8_t u2 = 0;
    int8_t s3 = 0;
    char pad = 0;  // leaves the double unaligned
    double d4 = 0;
    float f5 = 0;
    GUID g6{};
    int32_t i7 = 0;
    // After a script assignment this points into a copy owned by the object's record, so native
    // code must not free it or keep it past the next assignment.
    const WCHAR* w8 = nullptr;
    const char* n9 = nullptr;
    // Holds the raw bits of an engine value, which the collector does not see here. The object has
    // to be kept alive by a lock elsewhere.
    ULONGLONG v10 = 0;
    ULONGLONG v11 = 0;
    // Defined with type 0 like i0, but not writable, so the two differ only in what an assignment
    // does.
    int32_t ro = 0;
};

// Counts OnAssign and keeps what it was handed.
struct AssignSink : CountingSink {
    int assigns = 0;
    UINT assignArgs = 0;
    DWORD_PTR assignRecordInstance = 0;
    DWORD_PTR firstArgInstance = 0, secondArgInstance = 0;
    // Runs inside the script's assignment, before the statement ends. Argument 0 is the object
    // assigned, argument 1 the one the field already holds, and the handler's own instance is that
    // of the field's holder.
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler* handler) override {
        ++assigns;
        assignArgs = handler->GetArgCount();
        assignRecordInstance = handler->GetInstance();
        handler->GetArgInstance(0, &firstArgInstance);
        handler->GetArgInstance(1, &secondArgInstance);
        return S_OK;
    }
};

class NativeFields : public testing::ScriptFixture {
protected:
    void SetUp() override {
        // The base set-up comes first, because Publish and Eval below rely on what it prepares.
        ScriptFixture::SetUp();
        rec_ = Publish("Rec", &sink_, 1, true);
        other_ = Publish("Other", &otherSink_, 2, true);
        ASSERT_NE(rec_, nullptr);
        ASSERT_NE(other_, nullptr);
        // In the table the digits in a name are its type code, so a failing name tells the type at
        // once. `ro` is the exception.
        struct Definition {
            const char* name;
            DWORD type;
            size_t offset;
            bool writable;
        } const fields[] = {
            {"i0", 0, offsetof(Native, i0), true},   {"b1", 1, offsetof(Native, b1), true},
            {"u2", 2, offsetof(Native, u2), true},   {"s3", 3, offsetof(Native, s3), true},
            {"d4", 4, offsetof(Native, d4), true},   {"f5", 5, offsetof(Native, f5), true},
            {"g6", 6, offsetof(Native, g6), true},   {"i7", 7, offsetof(Native, i7), true},
            {"w8", 8, offsetof(Native, w8), true},   {"n9", 9, offsetof(Native, n9), true},
            {"v10", 10, offsetof(Native, v10), true}, {"v11", 11, offsetof(Native, v11), true},
            {"ro", 0, offsetof(Native, ro), false},
        };
        for (const Definition& f : fields) {
            // The fields differ in type and offset only, so the name is streamed to show which
            // definition failed.
            ASSERT_EQ(rec_->DefineField(f.name, f.type, static_cast<DWORD>(f.offset), f.writable), S_OK) << f.name;
        }
        // 12 is one past the last type code, 11, so this checks the exact upper bound.
        ASSERT_EQ(rec_->DefineField("bad", 12, 0, true), E_INVALIDARG);
        // `expect` throws, so the first failed check ends its script and shows up in the result.
        // It is a global, so every later script can use it.
        ASSERT_EQ(Eval("var r, expect = function(c, what) { if (!c) throw new Error(what); };"), S_OK);
        // The new object is held by nothing until Bind stores it in `r`, so no other script call
        // may come between.
        r_ = Make(rec_, &native_);
        ASSERT_NE(r_, nullptr);
        Bind("r", r_);
    }
    void TearDown() override {
        // The null tests cover a SetUp that stopped early and a test that has already released its
        // class and cleared the pointer. Both classes go before the base tears down.
        if (other_ != nullptr) other_->Release();
        if (rec_ != nullptr) rec_->Release();
        ScriptFixture::TearDown();
    }

    // A natively created instance of `cls` over `native` (not owned).
    CoJSObject* Make(ICoScriptObject* cls, void* native) {
        return script_->CreateObject(cls, reinterpret_cast<DWORD_PTR>(native), 0, false);
    }
    // Stores `object` in the Local variable `name` (declared with var first).
    void Bind(const char* name, CoJSObject* object) {
        // For the name b this runs "var b; function bind_b(value) { b = value; }". The function is
        // needed because an object pointer cannot be written in script text; the next call passes
        // it as an argument.
        ASSERT_EQ(Eval(std::string("var ") + name + "; function bind_" + name + "(value) { " + name + " = value; }"), S_OK);
        script_->CallFunctionObject((std::string("bind_") + name).c_str(), object);
    }

    // Publish is handed the addresses of these sinks, so they live in the fixture and outlast the
    // release of the classes in TearDown.
    AssignSink sink_, otherSink_;
    ICoScriptObject* rec_ = nullptr;
    ICoScriptObject* other_ = nullptr;
    Native native_;
    CoJSObject* r_ = nullptr;
};

// The cases share one native structure and run in order, so the zero GUID is checked before a GUID
// is assigned. For the byte types only the low 8 bits are kept: 300 is 0x12C, leaving 0x2C or 44,
// and 200 is 0xC8, which reads as -56 when signed. The narrow text works alike: U+4E2D leaves
// 0x2D, a hyphen.
TEST_F(NativeFields, EachTypeConvertsOnWriteAndRead) {
    struct Case {
        const char* script;                    // assignments and checks, run with S_OK and no line
        std::function<bool(const Native&)> stored;  // what the native structure holds afterwards
    } cases[] = {
        {"r.i0 = 2.5; expect(r.i0 === 3, 'rounded');", [](const Native& n) { return n.i0 == 3; }},
        {"r.i0 = -2147483648; expect(r.i0 === -2147483648, 'whole range');",
         [](const Native& n) { return n.i0 == INT_MIN; }},
        {"r.i0 = 9; r.i0 = '4x'; expect(r.i0 === 9, 'unchanged');", [](const Native& n) { return n.i0 == 9; }},
        {"r.i0 = ' 12 '; expect(r.i0 === 12, 'text');", [](const Native& n) { return n.i0 == 12; }},
        {"r.b1 = 'true'; expect(r.b1 === true, 'bool');", [](const Native& n) { return n.b1 == 1; }},
        {"r.b1 = 0.3; expect(r.b1 === false, 'rounds to 0');", [](const Native& n) { return n.b1 == 0; }},
        {"r.u2 = 300; expect(r.u2 === 44, 'low 8 bits');", [](const Native& n) { return n.u2 == 44; }},
        {"r.u2 = -1; expect(r.u2 === 255, 'unsigned');", [](const Native& n) { return n.u2 == 255; }},
        {"r.s3 = 200; expect(r.s3 === -56, 'signed');", [](const Native& n) { return n.s3 == -56; }},
        {"r.d4 = 1.25; expect(r.d4 === 1.25, 'double');", [](const Native& n) { return n.d4 == 1.25; }},
        {"r.d4 = 7; expect(r.d4 === 7, 'integer');", [](const Native& n) { return n.d4 == 7.0; }},
        {"r.f5 = 0.1; expect(r.f5 === Math.fround(0.1), 'float');", [](const Native& n) { return n.f5 == 0.1f; }},
        {"r.f5 = 1e39; expect(r.f5 === Infinity, 'beyond the float range');",
         [](const Native& n) { return std::isinf(n.f5) && n.f5 > 0; }},
        {"expect(r.g6 === '{00000000-0000-0000-0000-000000000000}' && r.g6.length === 38, 'zero guid');"
         "r.g6 = 'x'; expect(r.g6 === '{00000000-0000-0000-0000-000000000000}', 'refused text');",
         [](const Native& n) { return IsEqualGUID(n.g6, GUID{}); }},
        {"r.g6 = '{6e9a7768-cd2c-40b8-8721-0507ee3493dc}';"
         "expect(r.g6 === '{6E9A7768-CD2C-40B8-8721-0507EE3493DC}', 'upper case');",
         [](const Native& n) { return IsEqualGUID(n.g6, IID_ICoScriptObject); }},
        {"r.i7 = 2147483647; expect(r.i7 === 2147483647, 'type 7');",
         [](const Native& n) { return n.i7 == INT_MAX; }},
        {"r.w8 = '\\u4E2D\\u6587'; expect(r.w8 === '\\u4E2D\\u6587', 'wide');",
         [](const Native& n) { return n.w8 != nullptr && std::u16string(n.w8) == u"\u4E2D\u6587"; }},
        {"r.w8 = 'again'; r.w8 = 5; expect(r.w8 === 'again', 'a number is no text');",
         [](const Native& n) { return std::u16string(n.w8) == u"again"; }},
        {"r.n9 = 'a\\u4E2Db'; expect(r.n9 === 'a-b', 'narrow: low 8 bits');",
         [](const Native& n) { return n.n9 != nullptr && std::string(n.n9) == "a-b"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Check(c.script);
        // The script has checked what it reads back; this checks the stored bytes, so an error
        // made equally in writing and reading would still show.
        EXPECT_TRUE(c.stored(native_));
    }

    // Reads of what native code stored.
    native_.w8 = nullptr;
    // Only the field's pointer is cleared. The copy that the script assigned stays with the
    // record, which still frees it.
    native_.n9 = nullptr;
    double nan;
    // A NaN with its sign bit set and a payload. Taken over unchanged, such bits could pass for a
    // tagged engine value, so the read has to turn them into the standard NaN.
    const ULONGLONG bits = 0xFFF9DEADBEEF0001ull;
    std::memcpy(&nan, &bits, sizeof bits);
    native_.d4 = nan;
    // A value no script write can leave here, since those store only 0 or 1.
    native_.b1 = 7;
    Check("expect(r.w8 === '' && r.n9 === '', 'null text'); expect(Number.isNaN(r.d4), 'NaN'); "
          "expect(r.b1 === true, 'any non-zero byte');");
    EXPECT_EQ(native_.w8, nullptr) << "reading stores nothing";
}

TEST_F(NativeFields, ReadOnlyFieldsAndEmptyInstancesStopWritesSilently) {
    native_.ro = 5;
    Check("expect(r.ro === 5, 'read-only is readable');");
    // Eval instead of Check, because the script is expected to end. The setter fails with no
    // exception pending, which gives E_FAIL and leaves the log empty.
    EXPECT_EQ(Eval("r.ro = 6;"), E_FAIL);
    EXPECT_EQ(TakeLog(), "") << "no line";
    EXPECT_EQ(native_.ro, 5);

    // The object has a record, but its instance word is 0. Reads then pass with undefined, while a
    // write ends the script as it does for a read-only field.
    CoJSObject* empty = Make(rec_, nullptr);
    Bind("e", empty);
    Check("expect(e.i0 === undefined && e.w8 === undefined, 'no native object');");
    EXPECT_EQ(Eval("e.i0 = 1;"), E_FAIL);
    EXPECT_EQ(TakeLog(), "");
    Check("expect(Rec.prototype.i0 === undefined, 'the prototype has no native object');");
    // Shows that the context still runs scripts after two of them were ended without an exception.
    Check("var after = 1;");
}

TEST_F(NativeFields, ObjectFieldsActOnlyOnObjectsOfTheSameClass) {
    Native a, b, c;
    // Each new object is unprotected until the Local holds it: bound before the next call collects.
    CoJSObject* objectA = Make(rec_, &a);
    // Builds the same bits that the fields hold: an engine object value, not the bare object
    // pointer.
    const CoJSValue valueA{JS::ObjectValue(*reinterpret_cast<JSObject*>(objectA)).asRawBits()};
    // The native fields do not keep A alive, and no script variable refers to it, so the lock must
    // last until the final check.
    ASSERT_EQ(script_->LockObject(valueA), S_OK);
    native_.v10 = valueA.bits;
    // Both fields hold the same object A, so a change made through v10 is also seen through v11.
    native_.v11 = valueA.bits;
    Bind("b", Make(rec_, &b));
    Bind("c", Make(other_, &c));

    // Each assignment is dropped for a different reason: c has another class, {} has no record,
    // and null is no object. None of them ends the script.
    Check("r.v10 = c; r.v10 = {}; r.v10 = null; r.v11 = c; r.v11 = {};");
    EXPECT_EQ(script_->ValueToInstance(valueA), reinterpret_cast<DWORD_PTR>(&a)) << "another class changes nothing";
    EXPECT_EQ(sink_.assigns + otherSink_.assigns, 0) << "and calls no sink";

    // Type 10 copies the instance word of b into the record of A. Reading the field still gives A,
    // which now stands over the same native object as b.
    Check("r.v10 = b; expect(r.v10 !== b, 'the stored value never changes');");
    EXPECT_EQ(script_->ValueToInstance(valueA), reinterpret_cast<DWORD_PTR>(&b)) << "the instance word is copied";
    EXPECT_EQ(native_.v10, valueA.bits);

    // Type 11 copies nothing itself; it leaves the work to the sink of the assigned object's
    // class.
    Check("r.v11 = b;");
    EXPECT_EQ(sink_.assigns, 1);
    EXPECT_EQ(sink_.assignArgs, 2u);
    EXPECT_EQ(sink_.assignRecordInstance, reinterpret_cast<DWORD_PTR>(&native_)) << "the record whose field it is";
    EXPECT_EQ(sink_.firstArgInstance, reinterpret_cast<DWORD_PTR>(&b)) << "the new object";
    // Argument 1 is A, yet its instance is &b and not &a, because the v10 assignment above has
    // already redirected it.
    EXPECT_EQ(sink_.secondArgInstance, reinterpret_cast<DWORD_PTR>(&b)) << "the field's value (A, now over b)";
    EXPECT_EQ(script_->UnlockObject(valueA), S_OK);
}

// A field's accessors applied to an instance of another class or to a plain object pass: reads
// give undefined and writes change nothing; on an instance of their own class they still serve.
TEST_F(NativeFields, AccessorsOnObjectsOfAnotherClassPass) {
    Native foreign;
    foreign.i0 = 3;
    Bind("o", Make(other_, &foreign));
    native_.i0 = 4;
    // The accessors sit on the prototype and are called with a chosen `this`. On a foreign object
    // the setter returns quietly, unlike on an object with no native instance, where it would end
    // the script.
    Check(R"(
        var d = Object.getOwnPropertyDescriptor(Rec.prototype, 'i0');
        expect(d.get.call(o) === undefined, 'read on another class');
        expect(d.get.call({}) === undefined, 'read on a plain object');
        d.set.call(o, 9);
        d.set.call({}, 9);
        expect(d.get.call(r) === 4, 'read on its own class');
        d.set.call(r, 6);
    )");
    EXPECT_EQ(foreign.i0, 3);
    EXPECT_EQ(native_.i0, 6);
}

// A class withdrawn while a script still uses its instances: reads give undefined, writes change
// nothing, construction and native creation are refused.
TEST_F(NativeFields, AWithdrawnClassLeavesItsInstancesInert) {
    native_.i0 = 4;
    Check("expect(r.i0 === 4, 'before');");
    // Drops the last reference and so withdraws the class, while the variable `r` still holds an
    // instance of it.
    rec_->Release();
    // Keeps TearDown from releasing the class a second time.
    rec_ = nullptr;
    // The withdrawn class makes the record lookup come back empty, so the write passes silently
    // and the script runs on. An instance word of 0 would have ended it.
    Check("expect(r.i0 === undefined, 'read'); r.i0 = 5;");
    EXPECT_EQ(native_.i0, 4) << "the write changed nothing";
    EXPECT_EQ(Eval("new Rec();"), E_FAIL);
    EXPECT_EQ(TakeLog(), "") << "refused without a line";
    // The 1 is just a non-zero word with no object behind it; creation is refused by the class,
    // not for lack of an instance.
    EXPECT_EQ(script_->CreateObjectByName("Rec", 1, 0, false), nullptr);
}

// An OnAssign that releases the last reference of a class: the holder's (whose record the hook
// runs on), the value's (whose sink it is), or both at once when they are one class. The classes'
// memory stays until the hook is over; afterwards a withdrawn holder's record answers as none
// (instance 0, SetInstance E_FAIL) and a withdrawn value class as no class (tag -1, no name).
TEST_F(NativeFields, AnOnAssignThatWithdrawsAClassSeesNoRecordOrClassAfterwards) {
    struct DroppingSink : CountingSink {
        ICoScriptObject* drop = nullptr;
        DWORD_PTR keep = 0;  // what SetInstance is given: the holder's own native object
        int assigns = 0;
        // The starting values here and below are ones that no expected outcome has, so each check
        // proves that the hook wrote its result: `after` begins at 1 where 0 may be expected, and
        // `set` at S_FALSE.
        DWORD_PTR before = 0, after = 1;
        HRESULT set = S_FALSE;
        INT tag = 0;
        const char* name = "";
        // The name is copied inside the hook, so the later comparison does not depend on the class
        // still owning its text.
        std::string nameText;
        HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler* handler) override {
            ++assigns;
            before = handler->GetInstance();
            // Everything after this line runs with the class possibly withdrawn, so `before` has
            // to be read first.
            drop->Release();
            after = handler->GetInstance();
            // Writes back the address the holder already has, so a success leaves its record as it
            // was.
            set = handler->SetInstance(keep);
            tag = handler->GetTag();
            name = handler->GetClassName();
            if (name != nullptr) nameText = name;
            return S_OK;
        }
    };
    enum class Drop { kOneClass, kHolder, kValue };
    struct Case {
        Drop drop;
        bool recordLeft;  // the holder's record still serves after the hook's release
        bool classLeft;   // the value's class still serves
    } const cases[] = {
        {Drop::kOneClass, false, false},
        {Drop::kHolder, false, true},
        {Drop::kValue, true, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(round);
        ++round;
        // Each round publishes under new names, Val1 to Val3, because the classes of earlier
        // rounds may have left withdrawn constructors behind.
        const std::string suffix = std::to_string(round);
        DroppingSink valueSink, holderSink;
        ICoScriptObject* value = Publish(("Val" + suffix).c_str(), &valueSink, 40 + round, true);
        ASSERT_NE(value, nullptr);
        // With one class the holder and the value share it, so a single release withdraws both at
        // once.
        ICoScriptObject* holder = value;
        if (c.drop != Drop::kOneClass) {
            holder = Publish(("Holder" + suffix).c_str(), &holderSink, 50 + round, true);
            ASSERT_NE(holder, nullptr);
        }
        ASSERT_EQ(holder->DefineField("v11", 11, offsetof(Native, v11), true), S_OK);
        Native holderNative, storedNative, givenNative;
        CoJSObject* stored = Make(value, &storedNative);
        const CoJSValue storedValue{JS::ObjectValue(*reinterpret_cast<JSObject*>(stored)).asRawBits()};
        // Locked before the next object is made, since the field's bits alone would not keep it.
        ASSERT_EQ(script_->LockObject(storedValue), S_OK);
        holderNative.v11 = storedValue.bits;
        Bind("h", Make(holder, &holderNative));
        Bind("g", Make(value, &givenNative));
        // kOneClass needs no case of its own: there value and holder are the same pointer.
        valueSink.drop = c.drop == Drop::kHolder ? holder : value;
        valueSink.keep = reinterpret_cast<DWORD_PTR>(&holderNative);

        // The two halves serve different rounds. With the holder withdrawn the read gives
        // undefined; in the kValue round the field still reads, and gives the stored object
        // instead of g.
        Check("h.v11 = g; expect(h.v11 === undefined || h.v11 !== g, 'the stored value never changes');");
        EXPECT_EQ(valueSink.assigns, 1);
        EXPECT_EQ(valueSink.before, reinterpret_cast<DWORD_PTR>(&holderNative));
        // The holder's record decides this and the next check; the tag and name checks after them
        // follow the value's class.
        EXPECT_EQ(valueSink.after, c.recordLeft ? reinterpret_cast<DWORD_PTR>(&holderNative) : 0u);
        EXPECT_EQ(valueSink.set, c.recordLeft ? S_OK : E_FAIL);
        EXPECT_EQ(valueSink.tag, c.classLeft ? 40 + round : -1);
        if (c.classLeft) {
            EXPECT_EQ(valueSink.nameText, "Val" + suffix);
        } else {
            EXPECT_EQ(valueSink.name, nullptr);
        }
        EXPECT_EQ(holderNative.v11, storedValue.bits) << "the field itself is never written";
        // What is left of the pair still serves; the withdrawn class constructs nothing.
        EXPECT_EQ(Eval("new Val" + suffix + "();"), c.classLeft ? S_OK : E_FAIL);
        if (c.drop == Drop::kValue) {
            // The second assignment finds both objects of the same class, but that class is
            // withdrawn, so it stops before the sink and the count stays at 1.
            Check("h.v11 = g; expect(h.v11 !== undefined, 'the holder still reads its field');");
            EXPECT_EQ(valueSink.assigns, 1) << "a withdrawn class's sink is not called";
        }
        EXPECT_EQ(TakeLog(), "");
        EXPECT_EQ(script_->UnlockObject(storedValue), S_OK);
        Check("h = null; g = null;");
        // An empty call pair gives the system its chance to collect, so h and g can go while this
        // round's native structures still exist.
        script_->BeginCall();
        script_->EndCall();
        // Releases only what the hook left. In the kOneClass round the hook already dropped the
        // single reference, so nothing remains.
        if (c.drop == Drop::kHolder) value->Release();
        if (c.drop == Drop::kValue) holder->Release();
    }
}

// The copies of text fields belong to the binding: freed when replaced and at finalization
// (the sanitizers see neither a leak nor a use after free).
TEST_F(NativeFields, TextCopiesAreFreedOnReassignmentAndFinalization) {
    struct Probe {
        std::u16string seenAtFinalize;
        Native* native = nullptr;
    } probe;
    sink_.context = &probe;
    sink_.onFinalize = [](CountingSink* sink, ICoScriptHandler* handler) {
        auto* p = static_cast<Probe*>(sink->context);
        auto* n = reinterpret_cast<Native*>(handler->GetInstance());
        // Takes a copy of the text, because the buffer w8 points to is freed with the record once
        // the hook is over.
        if (n != nullptr && n->w8 != nullptr) p->seenAtFinalize = n->w8;
    };
    Native owned;
    CoJSObject* object = script_->CreateObject(rec_, reinterpret_cast<DWORD_PTR>(&owned), 0, true);
    Bind("o", object);
    // Each second assignment uses the same offset as the first and so replaces its copy: 'first'
    // and 'x' are freed here, while 'second' and 'y' last until finalization.
    Check("o.w8 = 'first'; o.w8 = 'second'; o.n9 = 'x'; o.n9 = 'y';");
    EXPECT_EQ(std::u16string(owned.w8), u"second");
    EXPECT_EQ(std::string(owned.n9), "y");
    // Removes the only thing that holds the object; the C++ pointer `object` does not protect it.
    // The empty call pair below then lets it be finalized.
    Check("o = null;");
    script_->BeginCall();
    script_->EndCall();
    EXPECT_EQ(probe.seenAtFinalize, u"second") << "the copy is still there while OnFinalize runs";
}

}  // namespace
}  // namespace velmora::script
