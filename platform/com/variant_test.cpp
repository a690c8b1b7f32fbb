/*
 * Checks VARIANT conversion, clearing, copying and memory layout with GoogleTest. Small builders
 * make a VARIANT from a plain value, and Same compares a result with the wanted one by type and
 * then by the matching union member. The conversion rules sit in one table of rows, which two
 * tests walk: first from a source into a separate dest, then with one VARIANT as both. A row holds
 * functions instead of VARIANTs, so each run gets fresh values and must clear those that own a
 * BSTR. The later tests cover what the rows cannot express: flags, unknown types, null arguments,
 * reference counts and offsets.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using namespace std::string_literals;

// These sit at namespace scope, so the captureless lambdas in kTable can name them.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the type is certain after VariantInit; the union may hold leftover bytes, so two empty
// VARIANTs are compared by `vt` alone.
VARIANT Empty() {
    VARIANT v;
    VariantInit(&v);
    return v;
}
// A VARIANT of type `vt` whose member `field` holds `value`.
template <class T>
VARIANT Holding(VARTYPE vt, T VARIANT::*field, T value) {
    VARIANT v = Empty();
    v.vt = vt;
    // The value is stored as it is: no BSTR is copied and no reference is added. A BSTR passed in
    // therefore belongs to the returned VARIANT from here on. Nothing checks that `field` is the
    // member `vt` stands for; each builder below has to pair them correctly.
    v.*field = value;
    return v;
}
// Holding deduces T from both the member and the value, and the two must agree exactly. The typed
// parameter of each builder takes care of that: I1(5) first turns the int 5 into a CHAR, which
// then matches `cVal`.
VARIANT I4(LONG x) { return Holding(VT_I4, &VARIANT::lVal, x); }
VARIANT R8(double x) { return Holding(VT_R8, &VARIANT::dblVal, x); }
VARIANT I1(CHAR x) { return Holding(VT_I1, &VARIANT::cVal, x); }
VARIANT Int(INT x) { return Holding(VT_INT, &VARIANT::intVal, x); }
VARIANT R4(FLOAT x) { return Holding(VT_R4, &VARIANT::fltVal, x); }
// Takes a VARIANT_BOOL, not a bool, so that a row can store a true value other than -1. Bool(1)
// keeps the 1, and the row "bool 1->i4" expects it to come out as -1.
VARIANT Bool(VARIANT_BOOL b) { return Holding(VT_BOOL, &VARIANT::boolVal, b); }
// The BSTR is made when a case runs and freed with its VARIANT.
VARIANT Text(std::u16string s) {
    // The length is passed explicitly, so a zero inside the text does not end it: "a\0b" becomes a
    // BSTR of three characters.
    return Holding(VT_BSTR, &VARIANT::bstrVal, SysAllocStringLen(s.data(), static_cast<UINT>(s.size())));
}

// Uses the stored length instead of looking for a terminator, so text after an embedded zero is
// compared too. It reads `bstrVal` without looking at `vt`; the caller must know that the VARIANT
// holds a BSTR.
std::u16string TextOf(const VARIANT& v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

// Equal type and value; NaN equals NaN, and R8 compares bit for bit apart from that.
::testing::AssertionResult Same(const VARIANT& got, const VARIANT& want) {
    // This has to come first: the cases below read the member chosen by want.vt from both
    // VARIANTs. With unequal types, a number in `got` could be taken for a BSTR pointer. It also
    // keeps VT_INT and VT_I4 apart, although both hold a 32-bit integer.
    if (got.vt != want.vt) return ::testing::AssertionFailure() << "vt " << got.vt << ", want " << want.vt;
    switch (want.vt) {
        case VT_EMPTY: return ::testing::AssertionSuccess();
        case VT_I4:
            if (got.lVal == want.lVal) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << got.lVal << ", want " << want.lVal;
        case VT_R8:
            // NaN is unequal to itself under ==, hence the separate test for it. The == also takes
            // 0.0 and -0.0 as equal. There is no tolerance: "0.1" read as R8 must give exactly the
            // double that the literal 0.1 gives.
            if ((std::isnan(want.dblVal) && std::isnan(got.dblVal)) || got.dblVal == want.dblVal) {
                return ::testing::AssertionSuccess();
            }
            return ::testing::AssertionFailure() << got.dblVal << ", want " << want.dblVal;
        case VT_I1:
            if (got.cVal == want.cVal) return ::testing::AssertionSuccess();
            // The int{} makes the message show a number; a CHAR would be streamed as a character.
            return ::testing::AssertionFailure() << int{got.cVal} << ", want " << int{want.cVal};
        case VT_INT:
            if (got.intVal == want.intVal) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << got.intVal << ", want " << want.intVal;
        case VT_R4:
            // The comparison is exact here too, so the text "0.1" must arrive at the very float
            // that 0.1f is, not merely near it.
            if ((std::isnan(want.fltVal) && std::isnan(got.fltVal)) || got.fltVal == want.fltVal) {
                return ::testing::AssertionSuccess();
            }
            return ::testing::AssertionFailure() << got.fltVal << ", want " << want.fltVal;
        case VT_BOOL:
            // Compares the stored number, not its truth: a result of 1 fails where VARIANT_TRUE
            // (-1) is wanted.
            if (got.boolVal == want.boolVal) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << got.boolVal << ", want " << want.boolVal;
        case VT_BSTR:
            // Compares length and content, not pointers, since `got` and `want` are separate
            // allocations.
            if (TextOf(got) == TextOf(want)) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "text differs";
        // A type without a case of its own fails, even when both sides agree on it. A row that
        // expects a new result type needs a case here first.
        default: return ::testing::AssertionFailure() << "unexpected vt";
    }
}

// One conversion and its outcome. `source` and `expected` are functions because a BSTR held in the
// table itself could be cleared only once, while each row is run by two tests and its source is
// built twice in one of them. A row with a success code must have a non-null `expected`, since it
// is called without a check; failure rows leave it null.
struct Conversion {
    const char* what;
    VARIANT (*source)();
    VARTYPE vt;
    HRESULT hr;
    VARIANT (*expected)();  // unused on failure
};

// Wraps an expression in a lambda without captures, which converts to the plain function pointer
// of Conversion. The expression runs at each call, not when the table is built.
#define V(expr) [] { return expr; }

// Some rows sit right on a limit. 2147483647.5 rounds to the even 2147483648 and overflows, while
// -2147483648.5 rounds to the even -2147483648 and fits; 127.5 becomes 128, too big for I1. For
// R4, 3.4028235677973366e38 lies halfway between the largest float and 2^128 and overflows;
// slightly less rounds down to the largest float. The minimum is written -2147483647 - 1 because
// 2147483648 does not fit an int literal. "4\0" "2" is split so that the 2 does not join the octal
// escape.
const Conversion kTable[] = {
    // From EMPTY.
    {"empty->empty", V(Empty()), VT_EMPTY, S_OK, V(Empty())},
    {"empty->i4", V(Empty()), VT_I4, S_OK, V(I4(0))},
    {"empty->r8", V(Empty()), VT_R8, S_OK, V(R8(0))},
    {"empty->bool", V(Empty()), VT_BOOL, S_OK, V(Bool(VARIANT_FALSE))},
    {"empty->bstr", V(Empty()), VT_BSTR, S_OK, V(Text(u""))},
    // From I4.
    {"i4->empty", V(I4(42)), VT_EMPTY, S_OK, V(Empty())},
    {"i4->i4", V(I4(42)), VT_I4, S_OK, V(I4(42))},
    {"i4->r8", V(I4(-2147483647 - 1)), VT_R8, S_OK, V(R8(-2147483648.0))},
    {"i4->bool true", V(I4(42)), VT_BOOL, S_OK, V(Bool(VARIANT_TRUE))},
    {"i4->bool false", V(I4(0)), VT_BOOL, S_OK, V(Bool(VARIANT_FALSE))},
    {"i4->bstr", V(I4(42)), VT_BSTR, S_OK, V(Text(u"42"))},
    {"i4 min->bstr", V(I4(-2147483647 - 1)), VT_BSTR, S_OK, V(Text(u"-2147483648"))},
    // From R8: rounding halves to even, overflow.
    {"r8->empty", V(R8(1.5)), VT_EMPTY, S_OK, V(Empty())},
    {"r8 2.5->i4", V(R8(2.5)), VT_I4, S_OK, V(I4(2))},
    {"r8 3.5->i4", V(R8(3.5)), VT_I4, S_OK, V(I4(4))},
    {"r8 -2.5->i4", V(R8(-2.5)), VT_I4, S_OK, V(I4(-2))},
    {"r8 -3.5->i4", V(R8(-3.5)), VT_I4, S_OK, V(I4(-4))},
    {"r8 0.5->i4", V(R8(0.5)), VT_I4, S_OK, V(I4(0))},
    {"r8 -0.5->i4", V(R8(-0.5)), VT_I4, S_OK, V(I4(0))},
    {"r8 2.4999->i4", V(R8(2.4999)), VT_I4, S_OK, V(I4(2))},
    {"r8 2.5000001->i4", V(R8(2.5000001)), VT_I4, S_OK, V(I4(3))},
    {"r8 -7.6->i4", V(R8(-7.6)), VT_I4, S_OK, V(I4(-8))},
    {"r8 max->i4", V(R8(2147483647.4)), VT_I4, S_OK, V(I4(2147483647))},
    {"r8 max+0.5->i4", V(R8(2147483647.5)), VT_I4, DISP_E_OVERFLOW, nullptr},
    {"r8 min-0.5->i4", V(R8(-2147483648.5)), VT_I4, S_OK, V(I4(-2147483647 - 1))},
    {"r8 min-1->i4", V(R8(-2147483649.0)), VT_I4, DISP_E_OVERFLOW, nullptr},
    {"r8 1e300->i4", V(R8(1e300)), VT_I4, DISP_E_OVERFLOW, nullptr},
    {"r8 nan->i4", V(R8(kNaN)), VT_I4, DISP_E_OVERFLOW, nullptr},
    {"r8 inf->i4", V(R8(-kInf)), VT_I4, DISP_E_OVERFLOW, nullptr},
    {"r8->r8", V(R8(0.1)), VT_R8, S_OK, V(R8(0.1))},
    {"r8->bool true", V(R8(0.1)), VT_BOOL, S_OK, V(Bool(VARIANT_TRUE))},
    {"r8->bool false", V(R8(-0.0)), VT_BOOL, S_OK, V(Bool(VARIANT_FALSE))},
    // R8 as text: 15 significant digits, "C" decimal.
    {"r8 1.5->bstr", V(R8(1.5)), VT_BSTR, S_OK, V(Text(u"1.5"))},
    {"r8 -2.5->bstr", V(R8(-2.5)), VT_BSTR, S_OK, V(Text(u"-2.5"))},
    {"r8 0.1->bstr", V(R8(0.1)), VT_BSTR, S_OK, V(Text(u"0.1"))},
    {"r8 100->bstr", V(R8(100)), VT_BSTR, S_OK, V(Text(u"100"))},
    {"r8 1/3->bstr", V(R8(1.0 / 3)), VT_BSTR, S_OK, V(Text(u"0.333333333333333"))},
    {"r8 15 digits->bstr", V(R8(123456789012345.0)), VT_BSTR, S_OK, V(Text(u"123456789012345"))},
    {"r8 18 digits->bstr", V(R8(123456789012345678.0)), VT_BSTR, S_OK, V(Text(u"1.23456789012346E+17"))},
    {"r8 1e20->bstr", V(R8(1e20)), VT_BSTR, S_OK, V(Text(u"1E+20"))},
    {"r8 1e-5->bstr", V(R8(1e-5)), VT_BSTR, S_OK, V(Text(u"1E-05"))},
    {"r8 -0->bstr", V(R8(-0.0)), VT_BSTR, S_OK, V(Text(u"0"))},
    {"r8 inf->bstr", V(R8(kInf)), VT_BSTR, S_OK, V(Text(u"INF"))},
    {"r8 -inf->bstr", V(R8(-kInf)), VT_BSTR, S_OK, V(Text(u"-INF"))},
    {"r8 nan->bstr", V(R8(kNaN)), VT_BSTR, S_OK, V(Text(u"NAN"))},
    // From BOOL.
    {"bool->empty", V(Bool(VARIANT_TRUE)), VT_EMPTY, S_OK, V(Empty())},
    {"bool true->i4", V(Bool(VARIANT_TRUE)), VT_I4, S_OK, V(I4(-1))},
    {"bool false->i4", V(Bool(VARIANT_FALSE)), VT_I4, S_OK, V(I4(0))},
    {"bool 1->i4", V(Bool(1)), VT_I4, S_OK, V(I4(-1))},
    {"bool true->r8", V(Bool(VARIANT_TRUE)), VT_R8, S_OK, V(R8(-1.0))},
    {"bool false->r8", V(Bool(VARIANT_FALSE)), VT_R8, S_OK, V(R8(0.0))},
    {"bool->bool", V(Bool(VARIANT_TRUE)), VT_BOOL, S_OK, V(Bool(VARIANT_TRUE))},
    {"bool true->bstr", V(Bool(VARIANT_TRUE)), VT_BSTR, S_OK, V(Text(u"True"))},
    {"bool false->bstr", V(Bool(VARIANT_FALSE)), VT_BSTR, S_OK, V(Text(u"False"))},
    // From BSTR to numbers: the whole text is one number, spaces around it allowed.
    {"bstr->empty", V(Text(u"x")), VT_EMPTY, S_OK, V(Empty())},
    {"bstr->bstr", V(Text(u"a\0b"s)), VT_BSTR, S_OK, V(Text(u"a\0b"s))},
    {"bstr 42->i4", V(Text(u"42")), VT_I4, S_OK, V(I4(42))},
    {"bstr spaces->i4", V(Text(u" \t42 \r\n")), VT_I4, S_OK, V(I4(42))},
    {"bstr +5->i4", V(Text(u"+5")), VT_I4, S_OK, V(I4(5))},
    {"bstr 2.5->i4", V(Text(u"2.5")), VT_I4, S_OK, V(I4(2))},
    {"bstr 3.5->i4", V(Text(u"3.5")), VT_I4, S_OK, V(I4(4))},
    {"bstr 1e3->i4", V(Text(u"1E3")), VT_I4, S_OK, V(I4(1000))},
    {"bstr 5.->i4", V(Text(u"5.")), VT_I4, S_OK, V(I4(5))},
    {"bstr min->i4", V(Text(u"-2147483648")), VT_I4, S_OK, V(I4(-2147483647 - 1))},
    {"bstr max+1->i4", V(Text(u"2147483648")), VT_I4, DISP_E_OVERFLOW, nullptr},
    {"bstr 1e400->i4", V(Text(u"1e400")), VT_I4, DISP_E_OVERFLOW, nullptr},
    {"bstr 0.1->r8", V(Text(u"0.1")), VT_R8, S_OK, V(R8(0.1))},
    {"bstr .5->r8", V(Text(u".5")), VT_R8, S_OK, V(R8(0.5))},
    {"bstr -1.25e-2->r8", V(Text(u"-1.25e-2")), VT_R8, S_OK, V(R8(-0.0125))},
    {"bstr 1e308->r8", V(Text(u"1e308")), VT_R8, S_OK, V(R8(1e308))},
    {"bstr 1e309->r8", V(Text(u"1e309")), VT_R8, DISP_E_OVERFLOW, nullptr},
    {"bstr 1e-400->r8", V(Text(u"1e-400")), VT_R8, S_OK, V(R8(0.0))},
    {"bstr 000012->r8", V(Text(u"000012")), VT_R8, S_OK, V(R8(12.0))},
    // Text that is not one number.
    {"bstr 12abc->i4", V(Text(u"12abc")), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr empty->i4", V(Text(u"")), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr spaces only->r8", V(Text(u"   ")), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr 1 2->i4", V(Text(u"1 2")), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr hex->i4", V(Text(u"0x10")), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr comma->r8", V(Text(u"1,5")), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr dot->r8", V(Text(u".")), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr 1e->r8", V(Text(u"1e")), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr e5->r8", V(Text(u"e5")), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr --1->i4", V(Text(u"--1")), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr 1e+-2->r8", V(Text(u"1e+-2")), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr inf->r8", V(Text(u"inf")), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr nan->r8", V(Text(u"NaN")), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr embedded zero->i4", V(Text(u"4\0" "2"s)), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr full-width digit->i4", V(Text(u"\uFF14")), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr True->i4", V(Text(u"True")), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    // From BSTR to BOOL: the words in any case, or a number.
    {"bstr True->bool", V(Text(u"True")), VT_BOOL, S_OK, V(Bool(VARIANT_TRUE))},
    {"bstr FALSE->bool", V(Text(u"FALSE")), VT_BOOL, S_OK, V(Bool(VARIANT_FALSE))},
    {"bstr tRuE->bool", V(Text(u" tRuE ")), VT_BOOL, S_OK, V(Bool(VARIANT_TRUE))},
    {"bstr 1->bool", V(Text(u"1")), VT_BOOL, S_OK, V(Bool(VARIANT_TRUE))},
    {"bstr -1->bool", V(Text(u"-1")), VT_BOOL, S_OK, V(Bool(VARIANT_TRUE))},
    {"bstr 0.0->bool", V(Text(u"0.0")), VT_BOOL, S_OK, V(Bool(VARIANT_FALSE))},
    {"bstr yes->bool", V(Text(u"yes")), VT_BOOL, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr Truth->bool", V(Text(u"Truth")), VT_BOOL, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr empty->bool", V(Text(u"")), VT_BOOL, DISP_E_TYPEMISMATCH, nullptr},
    // Text to I1, INT and R4: the same text rule, each with its own range.
    {"bstr 127->i1", V(Text(u" 127 ")), VT_I1, S_OK, V(I1(127))},
    {"bstr -128->i1", V(Text(u"-128")), VT_I1, S_OK, V(I1(-128))},
    {"bstr 128->i1", V(Text(u"128")), VT_I1, DISP_E_OVERFLOW, nullptr},
    {"bstr -129->i1", V(Text(u"-129")), VT_I1, DISP_E_OVERFLOW, nullptr},
    {"bstr 2.5->i1", V(Text(u"2.5")), VT_I1, S_OK, V(I1(2))},
    {"bstr 127.5->i1", V(Text(u"127.5")), VT_I1, DISP_E_OVERFLOW, nullptr},
    {"bstr 4x->i1", V(Text(u"4x")), VT_I1, DISP_E_TYPEMISMATCH, nullptr},
    {"bstr 42->int", V(Text(u"42")), VT_INT, S_OK, V(Int(42))},
    {"bstr 2.5->int", V(Text(u"2.5")), VT_INT, S_OK, V(Int(2))},
    {"bstr max+1->int", V(Text(u"2147483648")), VT_INT, DISP_E_OVERFLOW, nullptr},
    {"bstr 0.1->r4", V(Text(u"0.1")), VT_R4, S_OK, V(R4(0.1f))},
    {"bstr FLT_MAX->r4", V(Text(u"3.4028234663852886e38")), VT_R4, S_OK, V(R4(3.4028234663852886e38f))},
    {"bstr just below overflow->r4", V(Text(u"3.40282356779733e38")), VT_R4, S_OK, V(R4(3.4028234663852886e38f))},
    {"bstr first overflow->r4", V(Text(u"3.4028235677973366e38")), VT_R4, DISP_E_OVERFLOW, nullptr},
    {"bstr -1e39->r4", V(Text(u"-1e39")), VT_R4, DISP_E_OVERFLOW, nullptr},
    {"bstr 1e-50->r4", V(Text(u"1e-50")), VT_R4, S_OK, V(R4(0.0f))},
    {"bstr x->r4", V(Text(u"x")), VT_R4, DISP_E_TYPEMISMATCH, nullptr},
    // INT is I4 by another name, as a source too.
    {"int->bstr", V(Int(-7)), VT_BSTR, S_OK, V(Text(u"-7"))},
    {"int->r8", V(Int(-7)), VT_R8, S_OK, V(R8(-7.0))},
    {"int->i4", V(Int(-7)), VT_I4, S_OK, V(I4(-7))},
    {"int 300->i1", V(Int(300)), VT_I1, DISP_E_OVERFLOW, nullptr},
    {"r8 inf->r4", V(R8(kInf)), VT_R4, S_OK, V(R4(std::numeric_limits<float>::infinity()))},
    {"i1 is no source", V(I1(5)), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
};

#undef V

// Converts from one VARIANT into another, which must leave the source alone. EXPECT is used
// instead of ASSERT so that one bad row does not hide the rest; `what` names the row in each
// message.
TEST(Variant, ConversionTable) {
    for (const Conversion& c : kTable) {
        VARIANT src = c.source();
        // No row expects -99, so a call that answers S_OK without writing to `dest` is noticed as
        // well.
        VARIANT dest = I4(-99);  // a failure leaves it as it is
        EXPECT_EQ(VariantChangeType(&dest, &src, 0, c.vt), c.hr) << c.what;
        if (SUCCEEDED(c.hr)) {
            VARIANT want = c.expected();
            EXPECT_TRUE(Same(dest, want)) << c.what;
            // Text to text must allocate a new BSTR. If both VARIANTs shared one, the two
            // VariantClear calls at the end of the loop would free it twice.
            if (dest.vt == VT_BSTR && src.vt == VT_BSTR) {
                EXPECT_NE(dest.bstrVal, src.bstrVal) << c.what;
            }
            // `want` owns a BSTR in the rows that expect text; for the other types this only sets
            // it to VT_EMPTY.
            VariantClear(&want);
        } else {
            EXPECT_TRUE(Same(dest, I4(-99))) << c.what;
        }
        // The source is never changed by a conversion into another VARIANT.
        VARIANT again = c.source();
        // The comparison is with a newly built source, not with a saved bit copy, so a change to
        // the characters inside the BSTR would show up as well.
        EXPECT_TRUE(Same(src, again)) << c.what;
        VariantClear(&again);
        VariantClear(&src);
        VariantClear(&dest);
    }
}

// Runs the same rows with `dest` and `src` being one VARIANT. The old value must stay readable
// until the new one is complete, and may be given back only after the conversion has succeeded.
TEST(Variant, ConversionInPlace) {
    for (const Conversion& c : kTable) {
        VARIANT v = c.source();
        // A plain struct copy that shares the BSTR pointer with `v` and owns nothing, so it must
        // not be cleared. After a success that BSTR may already be freed, which is why `before` is
        // read only in the failure branch.
        const VARIANT before = v;
        EXPECT_EQ(VariantChangeType(&v, &v, 0, c.vt), c.hr) << c.what;
        if (SUCCEEDED(c.hr)) {
            VARIANT want = c.expected();
            EXPECT_TRUE(Same(v, want)) << c.what;
            VariantClear(&want);
        } else {
            // Untouched: the same BSTR pointer, not a copy.
            EXPECT_EQ(v.vt, before.vt) << c.what;
            // `llVal` overlays the first 8 bytes of the union and so covers a pointer or a double
            // whole. As integers, the bits of a NaN equal themselves, which a comparison of
            // `dblVal` would deny in the row "r8 nan->i4".
            EXPECT_EQ(v.llVal, before.llVal) << c.what;
        }
        VariantClear(&v);  // the old value was given back exactly once (checked by the sanitizers)
    }
}

// Passes flags that concern how a boolean is written, with a conversion from BOOL to text, where
// an effect would be visible. The result must match the "bool true->bstr" row, which runs with
// flags 0.
TEST(Variant, FlagsChangeNothing) {
    VARIANT src = Bool(VARIANT_TRUE);
    VARIANT dest = Empty();
    EXPECT_EQ(VariantChangeType(&dest, &src, VARIANT_ALPHABOOL | VARIANT_LOCALBOOL | VARIANT_NOUSEROVERRIDE, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(dest), u"True");
    VariantClear(&dest);
}

TEST(Variant, PairsOutsideTheTableAndUnknownTypes) {
    VARIANT i2 = Empty();
    i2.vt = VT_I2;
    i2.iVal = 3;
    VARIANT null = Empty();
    null.vt = VT_NULL;
    VARIANT bogus = Empty();
    // 0x7777 contains the VT_BYREF bit, and the remaining 0x3777 is no VARENUM value either. It
    // therefore stays unknown whether or not the bit is masked off.
    bogus.vt = 0x7777;
    // These VARIANTs can be stored directly, unlike in kTable, because none of them owns anything.
    // The cases separate a known type without a conversion from an unknown type: VT_BYREF | VT_I4
    // (0x4003) is a mismatch, while VT_BYREF | VT_EMPTY (0x4000) is a bad type, as VT_EMPTY cannot
    // be taken by reference.
    struct Case {
        const char* what;
        VARIANT src;
        VARTYPE vt;
        HRESULT hr;
    } cases[] = {
        {"i2->i4", i2, VT_I4, DISP_E_TYPEMISMATCH},
        {"i2->i2 is a copy", i2, VT_I2, S_OK},
        {"null->i4", null, VT_I4, DISP_E_TYPEMISMATCH},
        {"i4->unknown", I4(1), VT_UNKNOWN, DISP_E_TYPEMISMATCH},
        {"i4->byref i4", I4(1), VT_BYREF | VT_I4, DISP_E_TYPEMISMATCH},
        {"unknown target", I4(1), 0x7777, DISP_E_BADVARTYPE},
        {"unknown source", bogus, VT_I4, DISP_E_BADVARTYPE},
        {"byref empty target", I4(1), VT_BYREF | VT_EMPTY, DISP_E_BADVARTYPE},
    };
    for (Case& c : cases) {
        VARIANT dest = Empty();
        EXPECT_EQ(VariantChangeType(&dest, &c.src, 0, c.vt), c.hr) << c.what;
        // On failure `dest` must still be the VT_EMPTY it started as. The one success is the I2
        // copy, which owns nothing, so the loop needs no VariantClear.
        EXPECT_EQ(dest.vt, SUCCEEDED(c.hr) ? c.vt : VARTYPE{VT_EMPTY}) << c.what;
    }
    // I4 to R8 is a valid pair, so the error can come only from the old type of `dest`: what it
    // holds cannot be given back.
    VARIANT dest = bogus;
    VARIANT src = I4(1);
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_R8), DISP_E_BADVARTYPE) << "a dest it cannot clear";
    EXPECT_EQ(VariantChangeType(nullptr, &src, 0, VT_R8), E_INVALIDARG);
    // `dest` still has the unknown type here, so this also requires the null check to win over
    // DISP_E_BADVARTYPE.
    EXPECT_EQ(VariantChangeType(&dest, nullptr, 0, VT_R8), E_INVALIDARG);
}

// Here `dest` owns a BSTR beforehand, which the table tests never try with a separate source.
// Overwriting the pointer without freeing it would leak the old text.
TEST(Variant, ConversionReplacesWhatDestHeld) {
    VARIANT dest = Text(u"old text");
    VARIANT src = I4(7);
    ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_BSTR), S_OK);  // "old text" is freed
    EXPECT_EQ(TextOf(dest), u"7");
    VariantClear(&dest);
}

// Counts references, to see what VARIANTs take and give back.
class CountingUnknown : public IUnknown {
public:
    // Nulls the out-pointer before refusing, as COM requires of a failed QueryInterface.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Only counts and never deletes, so the tests can keep the object on the stack and still read
    // `refs` after the last release.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Starts at 1 for the reference held by the test itself.
    ULONG refs = 1;
};

TEST(Variant, ClearGivesBackWhatItOwns) {
    CountingUnknown unk;
    VARIANT v = Empty();
    v.vt = VT_UNKNOWN;
    v.punkVal = &unk;
    // VariantClear releases one reference, so the one `v` is going to give back is added by hand:
    // the count goes from 1 to 2 here and back to 1 after the clear.
    unk.AddRef();
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(unk.refs, 1u);
    EXPECT_EQ(v.vt, VT_EMPTY);

    // Plain assignment does not clear the old value; it loses nothing here because the clear above
    // left `v` empty.
    v = Text(u"freed");
    EXPECT_EQ(VariantClear(&v), S_OK);  // LeakSanitizer would report a lost BSTR
    EXPECT_EQ(v.vt, VT_EMPTY);

    // A by-reference VARIANT owns nothing.
    BSTR owned = SysAllocString(u"not mine");
    v.vt = VT_BYREF | VT_BSTR;
    // `byref` points at the local variable, not at the characters. The clear must leave the string
    // alone, so it is still readable below and is freed by its real owner.
    v.byref = &owned;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(std::u16string(owned), u"not mine");
    SysFreeString(owned);

    v.vt = VT_UNKNOWN;
    // A null interface pointer is a valid value of VT_UNKNOWN, so the clear must skip the Release
    // call and still succeed.
    v.punkVal = nullptr;
    EXPECT_EQ(VariantClear(&v), S_OK);

    v.vt = 0x7777;
    v.lVal = 5;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, 0x7777);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, CopyIsDeep) {
    VARIANT src = Empty();
    src.vt = VT_BSTR;
    // The copy has to go by bytes. Counted in two-byte characters, 5 bytes give a length of 2, and
    // a copy of 4 bytes would lose the final "d".
    src.bstrVal = SysAllocStringByteLen("a\0bcd", 5);  // embedded zero, odd byte length
    VARIANT dest = Text(u"to be replaced");
    ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
    EXPECT_EQ(dest.vt, VT_BSTR);
    EXPECT_NE(dest.bstrVal, src.bstrVal);
    EXPECT_EQ(SysStringByteLen(dest.bstrVal), 5u);
    EXPECT_EQ(std::memcmp(dest.bstrVal, src.bstrVal, 5), 0);
    VariantClear(&src);
    VariantClear(&dest);

    CountingUnknown unk;
    src.vt = VT_UNKNOWN;
    // No AddRef here: `src` borrows the test's own reference, so the count stays at 1 and only the
    // copy raises it to 2. For that reason `src` is not cleared afterwards.
    src.punkVal = &unk;
    ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
    EXPECT_EQ(dest.punkVal, &unk);
    EXPECT_EQ(unk.refs, 2u);
    VariantClear(&dest);
    EXPECT_EQ(unk.refs, 1u);

    // Clearing the destination first would drop the only reference to 0 before the copy could add
    // one. The count must still be 1 afterwards.
    EXPECT_EQ(VariantCopy(&src, &src), S_OK) << "copy onto itself";
    EXPECT_EQ(unk.refs, 1u);

    VARIANT bad = Empty();
    bad.vt = 0x7777;
    // Gives `dest` a known value, so the check after the failed copy can tell that it was not
    // cleared.
    dest = I4(3);
    EXPECT_EQ(VariantCopy(&dest, &bad), DISP_E_BADVARTYPE);
    EXPECT_TRUE(Same(dest, I4(3)));
    EXPECT_EQ(VariantCopy(nullptr, &src), E_INVALIDARG);
}

TEST(Variant, LayoutIsTheWindowsOne) {
    EXPECT_EQ(sizeof(VARIANT), 24u);
    EXPECT_EQ(offsetof(VARIANT, vt), 0u);
    // `vt` and three reserved words take 4 * 2 = 8 bytes, so the union starts at 8; its 16 bytes
    // bring the total to 24.
    EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
    EXPECT_EQ(offsetof(VARIANT, dblVal), 8u);
    EXPECT_EQ(offsetof(VARIANT, bstrVal), 8u);
    EXPECT_EQ(VARIANT_TRUE, -1);
    VARIANT v;
    // Sets a type other than VT_EMPTY first; otherwise the check below could pass on leftover
    // memory even if VariantInit wrote nothing.
    v.vt = VT_I4;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

}  // namespace
