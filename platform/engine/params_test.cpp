/*
 * Pins down the text forms of parameter values, the GUIDs of the type table, the typed access to
 * parameters and the packing of a color into ARGB. The plain tests look a type up and call the
 * parse and format functions directly, with no engine context. The ParameterReads tests need live
 * objects, so their fixture starts an engine bench and creates parameters in its context.
 * GoogleTest builds a new fixture for each test, so no parameter or object carries over from one
 * to the next.
 */
#include <gtest/gtest.h>

#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"

namespace {

namespace T = engine_types;

// Every type with a default text a block uses: the text parses, and the value written back as
// text parses to the same value again.
TEST(EngineParameterTypes, DefaultTextsParseAndRoundTrip) {
    // formatted is the expected output, which may differ from the input: "0x10" comes back as
    // "16", and "1,0,0" gains its alpha.
    struct Case {
        EngineGuid type;
        const char* text;
        const char* formatted;
    };
    const Case cases[] = {
        {T::kInteger, "0", "0"},
        {T::kInteger, "12", "12"},
        {T::kInteger, "0x10", "16"},
        {T::kInteger, "-2147483648", "-2147483648"},
        {T::kFloat, "1", "1"},
        {T::kFloat, "100", "100"},
        {T::kFloat, "0.1", "0.1"},
        {T::kBoolean, "TRUE", "1"},
        {T::kBoolean, "false", "0"},
        {T::kBoolean, "1", "1"},
        {T::kTime, "0m 3s 0ms", "0m 3s 0ms"},
        {T::kTime, "0m 0s 0ms", "0m 0s 0ms"},
        {T::kTime, "1500", "0m 1s 500ms"},
        {T::kTime, "2m 1s 250.5ms", "2m 1s 250.5ms"},
        {T::kPercentage, "100", "100"},
        {T::kPercentage, "50", "50"},
        {T::kVector, "0,0,0", "0,0,0"},
        {T::kVector, "0,0,1", "0,0,1"},
        {T::kVector2D, "0,0", "0,0"},
        {T::kColor, "1,0,0", "1,0,0,1"},
        {T::kColor, "0.5,0.25,0,0.75", "0.5,0.25,0,0.75"},
        {T::kRectangle, "1,2,3,4", "1,2,3,4"},
        {T::kString, "Image.bmp", "Image.bmp"},
        {T::kString, "Load.wav", "Load.wav"},
        {T::kString, "\xCB\xCE\xCC\xE5", "\xCB\xCE\xCC\xE5"},  // 宋体 in code page 936
        {T::kString, "", ""},
        {T::kSpriteTextAlignment, "Left", "Left"},
        {T::kSpriteTextAlignment, "4", "Right"},
        {T::kFontWeight, "NORMAL", "NORMAL"},
        {T::kFontWeight, "700", "BOLD"},
        {T::kRegisteredClass, "3D Object", "3D Object"},
        {T::kRegisteredClass, "27", "2D Entity"},
        {T::kOnDuplicate, "Use Current", "Use Current"},
        {T::kError, "-55", "Plug-ins Missing"},
        {T::kCopyDependencies, "3", "3"},
        {T::kObjectArray, "1,2,3", "1,2,3"},
        {T::kEntity3D, "", ""},
    };
    for (const Case& c : cases) {
        const EngineParameterType* type = EngineFindParameterType(c.type);
        // An assertion that stops the test, because type is dereferenced right after.
        ASSERT_NE(type, nullptr);
        EngineValue v;
        ASSERT_TRUE(EngineParseValue(*type, c.text, &v)) << type->name << " \"" << c.text << "\"";
        const std::string text = EngineFormatValue(*type, v);
        EXPECT_EQ(text, c.formatted) << type->name << " \"" << c.text << "\"";
        EngineValue again;
        // Second pass: the written text must parse again and then format to itself, so the form is
        // stable after one round.
        ASSERT_TRUE(EngineParseValue(*type, text, &again)) << text;
        EXPECT_EQ(EngineFormatValue(*type, again), text);
    }
}

// Looks at the stored numbers, which a round trip cannot prove: a wrong scale used both ways would
// still return the same text.
TEST(EngineParameterTypes, ValuesOfTheTextForms) {
    EngineValue v;
    ASSERT_TRUE(EngineParseValue(*EngineFindParameterType(T::kPercentage), "100", &v));
    EXPECT_FLOAT_EQ(v.f[0], 1.0f);
    ASSERT_TRUE(EngineParseValue(*EngineFindParameterType(T::kTime), "0m 3s 0ms", &v));
    EXPECT_FLOAT_EQ(v.f[0], 3000.0f);
    ASSERT_TRUE(EngineParseValue(*EngineFindParameterType(T::kSpriteTextAlignment), "Left", &v));
    EXPECT_EQ(v.i, 2);
    ASSERT_TRUE(EngineParseValue(*EngineFindParameterType(T::kFontWeight), "NORMAL", &v));
    EXPECT_EQ(v.i, 400);
    ASSERT_TRUE(EngineParseValue(*EngineFindParameterType(T::kRegisteredClass), "3D Object", &v));
    EXPECT_EQ(v.i, CKCID_3DOBJECT);
    ASSERT_TRUE(EngineParseValue(*EngineFindParameterType(T::kColor), "0,0,1", &v));
    EXPECT_FLOAT_EQ(v.f[3], 1.0f);  // alpha defaults to opaque
    const EngineValue white = EngineDefaultValue(*EngineFindParameterType(T::kColor));
    // Four channels of 1 add up to 4, so one check covers white and full alpha.
    EXPECT_FLOAT_EQ(white.f[0] + white.f[1] + white.f[2] + white.f[3], 4.0f);
}

// Covers leftovers, empty text, values out of range, wrong component counts, unknown names and bad
// ids.
TEST(EngineParameterTypes, BadTextsAreRefusedAndLeaveTheValue) {
    struct Case {
        EngineGuid type;
        const char* text;
    };
    const Case cases[] = {
        {T::kInteger, "12x"},       {T::kInteger, ""},          {T::kInteger, "2147483648"},
        {T::kFloat, "abc"},         {T::kFloat, "1e999"},       {T::kFloat, "nan"},
        {T::kBoolean, "yes"},       {T::kTime, "3 seconds"},    {T::kVector, "1,2"},
        {T::kVector, "1,2,3,4"},    {T::kVector2D, "1"},        {T::kColor, "1,2"},
        {T::kRectangle, "1,2,3"},   {T::kSpriteTextAlignment, "Middle"},
        {T::kRegisteredClass, "Teapot"}, {T::kRegisteredClass, "999"},
        {T::kEntity3D, "-1"},       {T::kObjectArray, "1,,2"},
    };
    for (const Case& c : cases) {
        const EngineParameterType* type = EngineFindParameterType(c.type);
        EngineValue v;
        // A marker value: if a failed parse wrote to its output, 77 would be gone.
        v.i = 77;
        EXPECT_FALSE(EngineParseValue(*type, c.text, &v)) << type->name << " \"" << c.text << "\"";
        EXPECT_EQ(v.i, 77);
    }
}

// GUIDs are compared as literals, so a changed constant fails here even if the table and its users
// still agree with each other.
TEST(EngineParameterTypes, GuidsAreExact) {
    EXPECT_EQ(EngineFindParameterTypeByName("Integer")->guid, EngineGuid(0x5A5716FD, 0x44E276D7));
    EXPECT_EQ(EngineFindParameterTypeByName("Time")->guid, EngineGuid(0x54B4422B, 0x730F0F4F));
    EXPECT_EQ(EngineFindParameterTypeByName("ObjectArray")->guid, EngineGuid(0x71DF7142, 0xC437133A));
    EXPECT_EQ(EngineFindParameterTypeByName("Sprite Text Holder")->guid, EngineGuid(0x5C2E69E3, 0xFE156F09));
    EXPECT_EQ(EngineFindParameterTypeByName("Font Weight")->guid, EngineGuid(0x4376013F, 0x0B3462C0));
    EXPECT_EQ(EngineFindParameterTypeByName("Error")->guid, EngineGuid(0x03F35054, 0x0CF137C5));
    EXPECT_EQ(EngineFindParameterTypeByName("On Duplicate")->guid, EngineGuid(0x09694A19, 0x35A2358B));
    // Only both words together name a type.
    EXPECT_EQ(EngineFindParameterType(EngineGuid(0x5A5716FD, 0)), nullptr);
    // Every GUID names one type.
    const auto& all = EngineParameterTypes();
    // Compares each pair once; lookup by GUID returns the first match, so a duplicate would hide
    // the later type.
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i].guid, all[j].guid) << all[i].name;
}

class ParameterReads : public ::testing::Test {
protected:
    EngineTestBench bench{{}};
    // Creates a standalone parameter named "p" and hands it to the bench's context. With a null
    // text it keeps its default value.
    EngineParameter* Make(EngineGuid type, const char* text) {
        std::vector<std::unique_ptr<CKObject>> made;
        EngineParameter* p = engine_internal::MakeParameter(bench.Context(), EngineFindParameterType(type), "p",
                                                            EngineParameterRole::Standalone, 0, made);
        // made owns the new object only until this call; without the handover it would be
        // destroyed on return and p would dangle.
        bench.Context()->Adopt(std::move(made[0]));
        if (text) {
            // Only an EXPECT, so a bad text marks the test as failed but the parameter is still
            // returned.
            EXPECT_EQ(ParameterSetValueFromText(p, text), ENGINE_OK);
        }
        return p;
    }
};

// A read of another form answers the mismatch code and writes nothing.
TEST_F(ParameterReads, TypedReadsRefuseOtherForms) {
    EngineParameter* s = Make(T::kString, "hello");
    EngineParameter* f = Make(T::kFloat, "2.5");
    EngineParameter* i = Make(T::kBoolean, "TRUE");
    EngineParameter* e = Make(T::kSpriteTextAlignment, "Right");
    // Marker values; the checks further down confirm that refused reads left them alone.
    int32_t n = -1;
    float x = -1;
    VxVector v{9, 9, 9};
    std::string text = "kept";
    EXPECT_EQ(ParameterGetValue(s, &n), ENGINE_ERR_TYPE_MISMATCH);
    EXPECT_EQ(ParameterGetValue(f, &n), ENGINE_ERR_TYPE_MISMATCH);
    EXPECT_EQ(ParameterGetValue(i, &x), ENGINE_ERR_TYPE_MISMATCH);
    EXPECT_EQ(ParameterGetValue(f, &v), ENGINE_ERR_TYPE_MISMATCH);
    EngineParameter* whole = Make(T::kInteger, "5");  // an integer form is no vector either
    EXPECT_EQ(ParameterGetValue(whole, &v), ENGINE_ERR_TYPE_MISMATCH);
    Vx2DVector w{9, 9};
    EXPECT_EQ(ParameterGetValue(whole, &w), ENGINE_ERR_TYPE_MISMATCH);
    EXPECT_EQ(ParameterGetValue(i, &text), ENGINE_ERR_TYPE_MISMATCH);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(x, -1);
    EXPECT_EQ(v.x, 9);
    EXPECT_EQ(w.x, 9);
    EXPECT_EQ(text, "kept");
    // Boolean and enum values are readable as integers: TRUE gives 1, and Right gives its number
    // 4.
    EXPECT_EQ(ParameterGetValue(i, &n), ENGINE_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ParameterGetValue(e, &n), ENGINE_OK);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(ParameterGetValue(f, &x), ENGINE_OK);
    EXPECT_EQ(x, 2.5f);
    char small[3];
    // Three bytes hold two characters and the terminator, so the cut string still counts as a
    // success.
    EXPECT_EQ(ParameterGetString(s, small, sizeof small), ENGINE_OK);
    EXPECT_STREQ(small, "he");
    EXPECT_EQ(ParameterGetValue(nullptr, &n), ENGINE_ERR_INVALID_ARGUMENT);
}

// Builds the chain c -> b -> a with different own values, so the number read shows which parameter
// answered.
TEST_F(ParameterReads, LinkedParametersReadTheirSource) {
    EngineParameter* a = Make(T::kInteger, "5");
    EngineParameter* b = Make(T::kInteger, "1");
    EngineParameter* c = Make(T::kInteger, "2");
    ASSERT_EQ(ParameterSetSource(b, a), ENGINE_OK);
    ASSERT_EQ(ParameterSetSource(c, b), ENGINE_OK);
    int32_t n = 0;
    EXPECT_EQ(ParameterGetValue(c, &n, 1), ENGINE_OK);
    EXPECT_EQ(n, 5);
    // Without following, c answers with its own 2; linking did not overwrite it.
    EXPECT_EQ(ParameterGetValue(c, &n, 0), ENGINE_OK);
    EXPECT_EQ(n, 2);
    // The climb from c passes b and reaches a, the parameter being linked.
    EXPECT_EQ(ParameterSetSource(a, c), ENGINE_ERR_INVALID_ARGUMENT);  // would make a cycle
    EXPECT_EQ(ParameterGetValueAsText(c), "5");
}

TEST_F(ParameterReads, ObjectValuesAreCheckedAgainstTheClass) {
    // Left at its default, so it holds no object until the accepted set below.
    EngineParameter* p = Make(T::kEntity2D, nullptr);
    CKObject* frame = bench.CreateObject(CKCID_2DENTITY, "Frame");
    CKObject* cube = bench.CreateObject(CKCID_3DOBJECT, "Cube");
    // A 3D object is not a 2D entity; the refused set leaves the parameter empty, as the next line
    // checks.
    EXPECT_EQ(ParameterSetObject(p, cube), ENGINE_ERR_TYPE_MISMATCH);
    EXPECT_EQ(ParameterGetObject(p), nullptr);
    EXPECT_EQ(ParameterSetObject(p, frame), ENGINE_OK);
    EXPECT_EQ(ParameterGetObject(p), frame);
    EXPECT_EQ(ParameterGetValueAsText(p), "Frame");
    // The parameter still holds the id after this; the read has to notice that the object is gone.
    EngineContextDestroyObject(bench.Context(), frame, 0, nullptr);
    EXPECT_EQ(ParameterGetObject(p), nullptr);  // a stale id reads as none
}

// After the change to String the old 42 must not show through: the read succeeds and replaces "x"
// with empty text.
TEST_F(ParameterReads, RetypeResetsTheValue) {
    EngineParameter* p = Make(T::kInteger, "42");
    ASSERT_EQ(ParameterSetType(p, T::kString), ENGINE_OK);
    std::string s = "x";
    EXPECT_EQ(ParameterGetValue(p, &s), ENGINE_OK);
    EXPECT_EQ(s, "");
    // No type has this GUID, so the retype is refused.
    EXPECT_EQ(ParameterSetType(p, EngineGuid(1, 2)), ENGINE_ERR_INVALID_ARGUMENT);
}

TEST(EngineColor, FloatToArgbRoundsAndClamps) {
    EXPECT_EQ(EngineColorToArgb({1, 0, 0, 1}), 0xFFFF0000u);
    // 0.5 * 255 is 127.5, which must round up to 128 (0x80); cutting it off would give 0x7F.
    EXPECT_EQ(EngineColorToArgb({0.5f, 0.5f, 0.5f, 0.5f}), 0x80808080u);
    // Out-of-range channels are held at the ends: 2 becomes FF and -1 becomes 00, with alpha in
    // the top byte.
    EXPECT_EQ(EngineColorToArgb({2, -1, 0, 1}), 0xFFFF0000u);
}

}  // namespace
