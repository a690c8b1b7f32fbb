/*
 * Tests the text format that describes a set of engine objects, from reading and refusing it to
 * loading it into a context and writing it back. Most tests pass a text to an engine file, whose
 * open step parses and checks it; a separate load step then creates the objects and fills an
 * array, and the tests query the context for the result. A small timer behaviour gives the loader
 * something to instantiate, and its callback records messages in a global list that the fixture
 * empties before each test. Number parsing is tested directly, without a context.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "platform/engine/composition.h"
#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"

namespace {

namespace T = engine_types;

// The behavior records in the test texts spell out this same pair as 0x4FC911AC,0x111E0FC1, so a
// change here must be made in them too, or the timer would no longer be found.
constexpr EngineGuid kTimer{0x4FC911AC, 0x111E0FC1};

// Clears both inputs and fires output 1, "Loop Out", without looking at the duration. One run is
// therefore enough for LoadBuildsWhatTheFileSays to see that the behaviour was executed.
int TimerFunction(const EngineBehaviorContext& ctx) {
    BehaviorActivateInput(ctx.behavior, 0, false);
    BehaviorActivateInput(ctx.behavior, 1, false);
    BehaviorActivateOutput(ctx.behavior, 1, true);
    return 0;
}

// Filled by TimerCallback for whichever timer received the message, so counts taken from it cover
// all timers of a test together. SetUp empties it because it outlives the fixture.
std::vector<int32_t> g_messages;
int TimerCallback(const EngineBehaviorContext& ctx) {
    g_messages.push_back(ctx.callbackMessage);
    return 0;
}

// The order of the declarations fixes the indexes used elsewhere: "Loop In" is input 1, "Loop Out"
// is output 1 and "Duration" is input parameter 0. Reordering them breaks TimerFunction and the
// checks that read by index. The -6 for a null prototype is also expected word for word in a
// console line by the prototype failure test.
CKERROR MakeTimer(EnginePrototype** out) {
    EnginePrototype* p = CreateBehaviorPrototype("Timer");
    if (!p) return -6;
    PrototypeDeclareInput(p, "In");
    PrototypeDeclareInput(p, "Loop In");
    PrototypeDeclareOutput(p, "Out");
    PrototypeDeclareOutput(p, "Loop Out");
    PrototypeDeclareInParameter(p, "Duration", T::kTime, "0m 3s 0ms");
    PrototypeDeclareInParameter(p, "Where", T::kEntity3D, nullptr);
    PrototypeDeclareOutParameter(p, "Elapsed", T::kTime, "0m 0s 0ms");
    PrototypeDeclareSetting(p, "Dynamic", T::kBoolean, "TRUE");
    PrototypeDeclareLocalParameter(p, "Start", T::kInteger, "0");
    PrototypeSetFunction(p, TimerFunction);
    // All bits are set so that the callback gets both the loaded and the created message; the load
    // test counts the first and expects none of the second.
    PrototypeSetCallback(p, TimerCallback, 0xFFFFFFFFu, nullptr);
    *out = p;
    return 0;
}

// Ties the GUID to MakeTimer. The bench receives this function in its constructor, so the timer is
// registered before a test body opens a text that names it.
void DeclareTimer(EngineDeclarationList* list) {
    EngineDeclaration* d = CreateObjectDeclaration("Timer");
    DeclarationSetGuid(d, kTimer);
    DeclarationSetType(d, ENGINE_DECLARATION_BEHAVIOR);
    DeclarationSetVersion(d, 0x00010005);
    DeclarationSetCreationFunction(d, MakeTimer);
    DeclarationListAdd(list, d);
}

// One record of every kind.
const char kEveryKind[] = R"(VMCOMP 1
# a comment line
needs 4 0x4245_NC,0x0
attribute-type "CamFOV" "Integer"
attribute-type "Quit"
variable "Player/Focus Lost Behavior" 3
variable "Game/Lives" 5
level @lvl "Demo"
  attribute "CamSparate" "800"
  start-scene @main
scene @main "Main"
  member @cam
  member @cube
  member @frame
  inactive @idle
mesh @box "Box"
  vertex -1 -1 -1 0 0
  vertex 1 -1 -1 1 0
  vertex 1 1 -1 1 1
  triangle 0 1 2
  color 1 0 0 1
texture @tex "Tex"
  image 2 2 checker 0xFF000000 0xFFFFFFFF 1
group @grp "Group"
  member @cube
wave-sound @snd "Ping"
  length 1500
object @cam camera "Camera"
  position 0 2 -8
  fov 1.134
object @cube 3d-object "Cube \"1\""
  position 1.5 0 0.25
  axes 0 1 0 -1 0 0 0 0 1
  mesh @box
  parent @cam
  attribute "CamFOV" "6500"
object @hero character "Hero"
  part @arm
object @arm body-part "Arm"
object @curve curve "Path"
  mesh @box
  hidden
object @spr3 sprite3d "Billboard"
  size 2 3
  texture @tex
object @frame 2d-entity "Frame"
  rect 10 20 110 40
  z-order 3
  pickable 0
  absolute-children
object @spr sprite "Logo"
  rect 0 0 16 16
  parent @frame
  source 0 0 0.5 0.5
  use-source
  image 2 1
  row 0xFF112233 0xFF445566
object @txt sprite-text "Label"
  surface 64 32
  text "宋体 text\nline"
  text-color 0xFF00FF00
  align 2
  font "宋体" 12 400 0 2
parameter @p1 "Seconds" "Time" "0m 2s 0ms"
parameter @p2 "Alias" "Time"
  source @p1
parameter @p3 "Who" "Entity3D"
  object @cube
behavior @t1 0x4FC911AC,0x111E0FC1 owner @lvl
  in "Duration" source @p2
  in "Where" object @cube
  setting "Dynamic" "FALSE"
  link "Loop Out" @t1 "Loop In"
  start "In"
behavior @idle 0x4FC911AC,0x111E0FC1 owner @cube
  in "Duration" output @t1 "Elapsed"
  version 7
timeline
  at 500ms once set-attribute @lvl "CamFOV" "7000"
  at frame 3 remove-attribute @lvl "CamSparate"
  at 1s activate @t1 "Loop In"
  at 2s message @cube "OnClick"
  at 2s variable "Game/Lives" 4
  at 3s console "done"
)";

// Swaps the malformed GUID in the needs line for a well-formed one, which the bench does have, so
// that opening gives ENGINE_OK and not the missing plugins code. The text must contain the
// malformed token: if find returned npos, replace would throw std::out_of_range.
std::string Fixed(const char* text) {
    std::string s = text;
    const std::string bad = "0x4245_NC,0x0";
    s.replace(s.find(bad), bad.size(), "0x42454E43,0x00000000");
    return s;
}

// Each test gets its own instance, hence its own bench and context; only the hooks and g_messages
// are shared between tests, and these are what SetUp and TearDown take care of.
class Compositions : public ::testing::Test {
protected:
    // The bench member is already constructed when this runs, so clearing the list here also drops
    // messages sent while the bench was being built.
    void SetUp() override {
        EngineControlResetHooks();
        g_messages.clear();
    }
    // A hook such as the null prototype switch stays set until it is reset. Resetting here as well
    // keeps it from reaching tests that do not use this fixture.
    void TearDown() override { EngineControlResetHooks(); }
    EngineTestBench bench{{DeclareTimer}};
    EngineContext* c() { return bench.Context(); }

    // Only parses and checks the text; no objects come from this call. On failure the position and
    // cause are read from EngineControlFileLastError for the same file.
    CKERROR Open(EngineFile* f, const std::string& text) {
        return FileOpenMemory(f, text.data(), static_cast<uint32_t>(text.size()), 3);
    }
    // Clears the context, loads `text` and returns the writer's output.
    std::string LoadAndSave(const std::string& text) {
        // Removes the bench's own objects and those of an earlier load. Otherwise the second round
        // of a save and load comparison would write both sets.
        EngineContextClearAll(c());
        EngineFile* f = EngineContextCreateFile(c());
        // EXPECT and not ASSERT, because the fatal gtest macros return without a value and cannot
        // be used in a function that returns a string.
        EXPECT_EQ(Open(f, text), ENGINE_OK) << EngineControlFileLastError(f);
        EngineObjectArray* a = EngineCreateObjectArray();
        EXPECT_EQ(FileLoadData(f, a), ENGINE_OK);
        // The array only lists what was loaded. The objects belong to the context and survive the
        // deletion of both the array and the file, which is why they can be saved afterwards.
        EngineDeleteObjectArray(a);
        EngineContextDeleteFile(c(), f);
        return EngineControlSaveComposition(c());
    }
};

// The two saved texts are compared with each other, not with the handwritten input, since the
// writer normalises: "FALSE" becomes "0", 0x0 becomes 0x00000000 and labels such as @lvl become
// numbered ones such as @o1.
TEST_F(Compositions, SaveLoadSaveIsByteIdentical) {
    const std::string first = LoadAndSave(Fixed(kEveryKind));
    const std::string second = LoadAndSave(first);
    EXPECT_EQ(first, second);
    // Two equal outputs would also result if the writer dropped the same record both times, or
    // wrote nothing at all. These pieces prove that the content is there. Where a number depends
    // on the writer's labelling, the piece stops right after the @ or the letter.
    for (const char* piece : {"needs 4 0x42454E43,0x00000000", "attribute-type \"Quit\"\n", "variable \"Game/Lives\" 5",
                              "object @o", " camera \"Camera\"", "fov 1.134", "\"Cube \\\"1\\\"\"", "text \"宋体 text\\nline\"",
                              "image 2 1\n  row 0xFF112233 0xFF445566", "  at 500ms once set-attribute @o1 \"CamFOV\" \"7000\"",
                              "in \"Duration\" output @", "link \"Loop Out\" @", "start \"In\"", "version 7",
                              "setting \"Dynamic\" \"0\"", "inactive @"})
        EXPECT_NE(first.find(piece), std::string::npos) << piece << "\n" << first;
}

TEST_F(Compositions, LoadBuildsWhatTheFileSays) {
    LoadAndSave(Fixed(kEveryKind));
    EngineLevel* level = EngineContextGetCurrentLevel(c());
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->Name(), "Demo");
    // Fatal on purpose: the next line takes element 0 of the id list, which must exist.
    ASSERT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_CAMERA), 1);
    auto* cam = static_cast<CKCamera*>(EngineContextGetObject(c(), EngineContextGetObjectIdsByClass(c(), CKCID_CAMERA)[0]));
    EXPECT_FLOAT_EQ(cam->GetFov(), 1.134f);
    auto* cube = static_cast<CK3dEntity*>(EngineContextGetObject(c(), EngineContextGetObjectIdsByClass(c(), CKCID_3DOBJECT)[0]));
    EXPECT_EQ(cube->Name(), "Cube \"1\"");
    EXPECT_EQ(cube->GetParent(), cam);
    ASSERT_NE(cube->GetCurrentMesh(), nullptr);
    EXPECT_EQ(cube->GetCurrentMesh()->GetFaceCount(), 1);
    int a, b, cc;
    // The box has the single face "triangle 0 1 2", so the third index comes back as 2.
    EXPECT_TRUE(cube->GetCurrentMesh()->GetFaceVertexIndex(0, &a, &b, &cc));
    EXPECT_EQ(cc, 2);
    auto* txt = static_cast<EngineSpriteText*>(EngineContextGetObject(c(), EngineContextGetObjectIdsByClass(c(), CKCID_SPRITETEXT)[0]));
    // The file holds the font name in UTF-8, while the engine keeps it in code page 936, where the
    // two characters are CB CE and CC E5. The save test sees UTF-8 again, so the conversion runs
    // both ways.
    EXPECT_STREQ(txt->GetFont().name.c_str(), "\xCB\xCE\xCC\xE5");
    // The record ends in 12 400 0 2; the underline value is the last of the four and keeps its 2
    // instead of being reduced to a truth value.
    EXPECT_EQ(txt->GetFont().underline, 2);
    const int32_t fov = AttributeManagerGetTypeByName(EngineContextGetAttributeManager(c()), "CamFOV");
    // The attribute type was declared as "Integer" in the same text, so the quoted "6500" has been
    // converted to a 32-bit number and can be read into an int32_t.
    int32_t v = 0;
    EXPECT_EQ(ParameterGetValue(ObjectGetAttributeParameter(cube, fov), &v), ENGINE_OK);
    EXPECT_EQ(v, 6500);
    EXPECT_EQ(EngineContextGetFocusLostBehavior(c()), 3);
    // A loaded behaviour gets 11 and not 7.
    EXPECT_EQ(std::count(g_messages.begin(), g_messages.end(), ENGINE_MSG_LOADED), 2);
    // Both @t1 and @idle were loaded by now, so a created message sent to either of them would
    // show up in this count.
    EXPECT_EQ(std::count(g_messages.begin(), g_messages.end(), ENGINE_MSG_CREATED), 0);
    // The starting scene, the level-owned behaviour runs; the inactive one does not.
    ASSERT_EQ(LevelLaunchScene(level, nullptr, 0, 1), ENGINE_OK);
    EXPECT_EQ(EngineContextGetCurrentScene(c())->Name(), "Main");
    // The order matters: the scene is launched first, then the context is reset, set playing and
    // processed once. In that single pass the "In" input named by the start line lets @t1 run.
    EngineContextReset(c(), 0);
    EngineContextPlay(c());
    EngineContextProcess(c());
    const EngineObjectId* behaviors = EngineContextGetObjectIdsByClass(c(), CKCID_BEHAVIOR);
    // Element 0 is @t1 because its record stands before that of @idle, and ids are listed in
    // creation order.
    auto* t1 = static_cast<EngineBehavior*>(EngineContextGetObject(c(), behaviors[0]));
    EXPECT_TRUE(BehaviorIsOutputFired(t1, 1));
    float seconds = 0;
    // Input 0 is "Duration". It takes its value from @p2, which has @p1 as its source, and @p1 is
    // "0m 2s 0ms", or 2000 milliseconds. The prototype's own default of 3 seconds would read as
    // 3000.
    EXPECT_EQ(BehaviorGetInputValue(t1, 0, &seconds), ENGINE_OK);
    EXPECT_EQ(seconds, 2000.0f);  // through the alias to its source
}

// Each text must fail while it is being opened, with the given code, and the message must begin
// with the position and contain the cause. The file must then behave as if nothing had been
// opened.
TEST_F(Compositions, RefusalsNameLineColumnAndCauseAndCreateNothing) {
    struct Case {
        const char* text;
        CKERROR code;
        // Both numbers count from 1, and columns count bytes. In "  vertex 1 2 x 0 0" the two
        // blanks are columns 1 and 2, the keyword starts at 3, and the bad x is at 14.
        const char* where;  // "line:column"
        const char* cause;
    };
    // A bad token is reported at its own column, while a fault that involves other lines, such as
    // a cycle or a vertex index, is reported at column 3, where the property starts. Indexes are
    // checked against the complete mesh: "triangle 0 0 1" may precede the vertices, but with two
    // vertices "triangle 0 2 1" is refused. The index 3000000000 exceeds the 32-bit maximum of
    // 2147483647 and is reported as negative.
    const Case cases[] = {
        {"hello\n", ENGINE_ERR_NOT_COMPOSITION, "1:1", "not a composition"},
        {"VMCOMP 2\n", ENGINE_ERR_BAD_COMPOSITION, "1:8", "version"},
        {"VMCOMP 1\nlevel @l \"unterminated\n", ENGINE_ERR_BAD_COMPOSITION, "2:10", "unterminated string"},
        {"VMCOMP 1\nmesh @m \"M\"\n  vertex 1 2 x 0 0\n", ENGINE_ERR_BAD_COMPOSITION, "3:14", "bad number"},
        {"VMCOMP 1\nmesh @m \"M\"\n  vertex 1 -1e39 0 0 0\n", ENGINE_ERR_BAD_COMPOSITION, "3:12", "out of the float range"},
        {"VMCOMP 1\nmesh @m \"M\"\n  vertex 1 --2 0 0 0\n", ENGINE_ERR_BAD_COMPOSITION, "3:12", "bad number"},
        {"VMCOMP 1\nobject @o 3d-object \"O\"\n  position 1 +-2 0\n", ENGINE_ERR_BAD_COMPOSITION, "3:14", "bad number"},
        {"VMCOMP 1\nobject @c camera \"C\"\n  fov 4e38\n", ENGINE_ERR_BAD_COMPOSITION, "3:7", "out of the float range"},
        {"VMCOMP 1\nobject @o teapot \"T\"\n", ENGINE_ERR_BAD_COMPOSITION, "2:11", "unknown class"},
        {"VMCOMP 1\nobject @o 3d-object \"A\"\n  mesh @nowhere\n", ENGINE_ERR_BAD_COMPOSITION, "3:8", "no record has the label @nowhere"},
        {"VMCOMP 1\nmesh @m \"A\"\nmesh @m \"B\"\n", ENGINE_ERR_BAD_COMPOSITION, "3:6", "duplicate label"},
        // The first fault in the file is the one reported, a duplicate label included.
        {"VMCOMP 1\nmesh @m \"A\"\nmesh @m \"B\"\nobject @o teapot \"T\"\n", ENGINE_ERR_BAD_COMPOSITION, "3:6", "duplicate label @m"},
        {"VMCOMP 1\nmesh @m \"A\"\nobject @o teapot \"T\"\nmesh @m \"B\"\n", ENGINE_ERR_BAD_COMPOSITION, "3:11", "unknown class"},
        {"VMCOMP 1\nmesh @m \"A\"\nmesh @m \"B\" extra\n", ENGINE_ERR_BAD_COMPOSITION, "3:6", "duplicate label @m"},
        {"VMCOMP 1\nmesh @m \"A\"\nmesh @m \"B\"\n  triangle 0 1 2\n", ENGINE_ERR_BAD_COMPOSITION, "3:6", "duplicate label @m"},
        {"VMCOMP 1\nmesh @a \"A\"\nmesh @b \"B\"\nmesh @a \"C\"\nmesh @b \"D\"\n", ENGINE_ERR_BAD_COMPOSITION, "4:6", "duplicate label @a"},
        {"VMCOMP 1\nmesh @m \"M\"\n  vertex 0 0 0 0 0\n  triangle 0 0 3000000000\n", ENGINE_ERR_BAD_COMPOSITION, "4:3", "negative vertex index"},
        {"VMCOMP 1\nmesh @m \"M\"\n  triangle 0 0 1\n  vertex 0 0 0 0 0\n  vertex 0 0 0 0 0\n  triangle 0 2 1\n", ENGINE_ERR_BAD_COMPOSITION, "6:3", "vertex index out of range"},
        {"VMCOMP 1\nobject @a 3d-object \"A\"\n  parent @b\nobject @b 3d-object \"B\"\n  parent @a\n",
         ENGINE_ERR_BAD_COMPOSITION, "3:3", "cyclic parent"},
        {"VMCOMP 1\nparameter @a \"A\" \"Integer\"\n  source @a\n", ENGINE_ERR_BAD_COMPOSITION, "3:3", "cyclic source"},
        {"VMCOMP 1\nmesh @m \"M\"\n  vertex 0 0 0 0 0\n  triangle 0 0 1\n", ENGINE_ERR_BAD_COMPOSITION, "4:3", "out of range"},
        {"VMCOMP 1\ntexture @t \"T\"\n  image 5000 1 fill 0\n", ENGINE_ERR_BAD_COMPOSITION, "3:9", "image width out of range"},
        {"VMCOMP 1\nmesh @m \"\xC3\x28\"\n", ENGINE_ERR_BAD_COMPOSITION, "2:10", "invalid UTF-8"},
        {"VMCOMP 1\nmesh @m \"\xF0\x9F\x98\x80\"\n", ENGINE_ERR_BAD_COMPOSITION, "2:9", "code page 936"},
        {"VMCOMP 1\nobject @o 3d-object \"A\"\n  fov 1\n", ENGINE_ERR_BAD_COMPOSITION, "3:3", "not a property"},
        {"VMCOMP 1\nobject @c camera \"C\"\n  mesh @c\n", ENGINE_ERR_BAD_COMPOSITION, "3:8", "not a Mesh"},
        {"VMCOMP 1\ntexture @t \"T\"\n  image 2 2\n  row 0 0\n", ENGINE_ERR_BAD_COMPOSITION, "3:3", "fewer rows"},
        {"VMCOMP 1\nlevel @a \"A\"\nlevel @b \"B\"\n", ENGINE_ERR_BAD_COMPOSITION, "3:1", "one level"},
        {"VMCOMP 1\n  hidden\n", ENGINE_ERR_BAD_COMPOSITION, "2:3", "outside a record"},
        {"VMCOMP 1\nbehavior @b 0x1 owner @x\n", ENGINE_ERR_BAD_COMPOSITION, "2:13", "bad GUID"},
        {"VMCOMP 1\ntimeline\n  at soon console \"x\"\n", ENGINE_ERR_BAD_COMPOSITION, "3:6", "time"},
    };
    for (const Case& k : cases) {
        EngineFile* f = EngineContextCreateFile(c());
        // The bench has a level of its own, so the count is compared with this starting value and
        // not with zero.
        const int before = EngineContextGetObjectCountByClass(c(), CKCID_MESH) + EngineContextGetObjectCountByClass(c(), CKCID_LEVEL);
        EXPECT_EQ(Open(f, k.text), k.code) << k.text;
        const std::string& e = EngineControlFileLastError(f);
        // With a start position of 0, rfind can only match at the beginning, which makes this a
        // prefix test. The ": " is part of the prefix so that an expected 3:1 does not accept
        // 3:12.
        EXPECT_EQ(e.rfind(std::string(k.where) + ": ", 0), 0u) << k.text << " -> " << e;
        EXPECT_NE(e.find(k.cause), std::string::npos) << k.text << " -> " << e;
        EngineObjectArray* a = EngineCreateObjectArray();
        // A refused open leaves no half-read composition behind, so the load has nothing to work
        // on and the array stays empty.
        EXPECT_EQ(FileLoadData(f, a), ENGINE_ERR_NO_FILE_OPEN);
        EXPECT_EQ(ObjectArrayGetCount(a), 0);
        EngineDeleteObjectArray(a);
        EXPECT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_MESH) + EngineContextGetObjectCountByClass(c(), CKCID_LEVEL), before);
        EngineContextDeleteFile(c(), f);
    }
}

// Numbers read exactly as std::from_chars reads them, whichever way they are converted; one
// sign at most.
TEST(CompositionNumbers, ReadAsFromCharsReadsThem) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // Several values sit on an edge. 9007199254740993 is 2^53 + 1, which a double cannot hold, and
    // rounds to the even neighbour 9007199254740992. Hexadecimal stops at 32 bits, so 0xFFFFFFFF
    // passes and 0x100000000 does not. A single plus sign and the 0x prefix are accepted here
    // although from_chars with its default format takes neither.
    const Case cases[] = {
        {"0", true, 0.0}, {"-0", true, -0.0}, {"1.5", true, 1.5}, {"-12.25", true, -12.25}, {"+2", true, 2.0},
        {"0.1", true, 0.1}, {"007", true, 7.0}, {".5", true, 0.5}, {"5.", true, 5.0}, {"1e3", true, 1000.0},
        {"123456789012345", true, 123456789012345.0}, {"9007199254740993", true, 9007199254740992.0},
        {"0.30000000000000004", true, 0.30000000000000004}, {"0x10", true, 16.0}, {"-0xFFFFFFFF", true, -4294967295.0},
        {"", false, 0}, {"-", false, 0}, {"--1", false, 0}, {"+-1", false, 0}, {"-+1", false, 0}, {"1..2", false, 0},
        {"1.2.3", false, 0}, {"0x", false, 0}, {"0x100000000", false, 0}, {"inf", false, 0}, {"nan", false, 0},
        {"1e999", false, 0}, {" 1", false, 0}, {"1 ", false, 0}, {"12a", false, 0},
    };
    for (const Case& k : cases) {
        // No case expects 12345, so a parser that reports success without storing a result is
        // caught.
        double d = 12345.0;
        EXPECT_EQ(composition::ParseNumber(k.text, &d), k.ok) << k.text;
        if (k.ok) {
            EXPECT_EQ(d, k.value) << k.text;
            // Needed for "-0", since -0.0 == 0.0 holds and the comparison above would not notice a
            // lost sign.
            EXPECT_EQ(std::signbit(d), std::signbit(k.value)) << k.text;
        }
    }
    // Random decimals of 1 to 18 digits with the point anywhere, some with leading zeros,
    // against from_chars bit for bit.
    std::mt19937_64 random(15);
    // The generator has a fixed seed, so every run tests the same texts and a failure can be
    // repeated.
    for (int i = 0; i < 200000; ++i) {
        std::string text = random() % 2 ? "-" : "";
        const int digits = 1 + static_cast<int>(random() % 18);
        // The range includes 0 and digits, and neither puts a point into the text: 0 is excluded
        // by k > 0 below, and k never reaches digits. With 3 digits, point 1 gives a form like
        // 1.23 and point 3 gives 123.
        const int point = static_cast<int>(random() % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point && k > 0) text += '.';
            // Three times in four the first digit is drawn from 1 to 9, otherwise from 0 to 9.
            // About one text in forty therefore starts with a zero, while most use their full
            // number of significant digits.
            text += static_cast<char>('0' + (k == 0 && random() % 4 ? 1 + random() % 9 : random() % 10));
        }
        double got = 0, want = 0;
        ASSERT_TRUE(composition::ParseNumber(text, &got)) << text;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
        ASSERT_EQ(ec, std::errc()) << text;
        // from_chars succeeds as soon as a leading part is a number, so the end pointer has to
        // show that the whole text was used.
        ASSERT_EQ(end, text.data() + text.size()) << text;
        // Comparing the bytes also tells -0 from 0, which == would not. ASSERT ends the test at
        // the first difference instead of printing up to 200000 of them.
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text << ": " << got << " vs " << want;
    }
}

TEST_F(Compositions, LimitsAreCheckedBeforeAllocating) {
    // The long line is a comment, which shows that the length limit applies even to text that is
    // otherwise ignored.
    std::string longLine = "VMCOMP 1\n# " + std::string(70000, 'x') + "\n";
    EngineFile* f = EngineContextCreateFile(c());
    EXPECT_EQ(Open(f, longLine), ENGINE_ERR_OVER_LIMIT);
    EXPECT_NE(EngineControlFileLastError(f).find("2:"), std::string::npos);
    std::string deep = "VMCOMP 1\n";
    // Builds a chain in which each entity has the previous one as its parent. 70 entities give 69
    // links, which is past the limit of 64, and every label is already defined when it is used.
    for (int i = 0; i < 70; ++i) {
        deep += "object @e" + std::to_string(i) + " 3d-entity \"e\"\n";
        if (i) deep += "  parent @e" + std::to_string(i - 1) + "\n";
    }
    // The same file object is opened again after a refusal, so a failed open must not block the
    // next one.
    EXPECT_EQ(Open(f, deep), ENGINE_ERR_OVER_LIMIT);
    EXPECT_NE(EngineControlFileLastError(f).find("deeper than 64"), std::string::npos);
    // A null pointer with a length and a valid pointer with length 0 are both argument errors,
    // distinct from the codes for a faulty text.
    EXPECT_EQ(FileOpenMemory(f, nullptr, 10, 3), ENGINE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(FileOpenMemory(f, "VMCOMP 1\n", 0, 3), ENGINE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(FileOpenFile(f, "/no/such/dir/game.vmo", 0x83), ENGINE_ERR_FILE_NOT_FOUND);
    EngineContextDeleteFile(c(), f);
}

TEST_F(Compositions, AMeshHoldsAtMostAMillionVertices) {
    std::string text = "VMCOMP 1\nmesh @m \"M\"\n";
    text.reserve(20u * 1000002u);
    // Each line is 19 bytes long, so the 20 bytes per vertex reserved above cover the whole text
    // without reallocation.
    for (int i = 0; i < 1000000; ++i) text += "  vertex 0 0 0 0 0\n";
    // 999999 is the highest valid index with a million vertices, so the last vertex must really
    // have been stored.
    text += "  triangle 0 999999 1\n";
    EngineFile* f = EngineContextCreateFile(c());
    EXPECT_EQ(Open(f, text), ENGINE_OK) << EngineControlFileLastError(f);
    // The vertex after the millionth is refused where it stands.
    text += "  vertex 0 0 0 0 0\n";
    EXPECT_EQ(Open(f, text), ENGINE_ERR_OVER_LIMIT);
    EXPECT_EQ(EngineControlFileLastError(f).rfind("1000004:3: ", 0), 0u) << EngineControlFileLastError(f);
    EXPECT_NE(EngineControlFileLastError(f).find("more than 1000000 vertices"), std::string::npos);
    // The count belongs to one mesh: the next one starts again.
    text.insert(text.size() - std::strlen("  vertex 0 0 0 0 0\n"), "mesh @n \"N\"\n");
    // The new mesh line went in just before the last vertex, so @m keeps exactly a million and @n
    // has one.
    EXPECT_EQ(Open(f, text), ENGINE_OK) << EngineControlFileLastError(f);
    EngineContextDeleteFile(c(), f);
}

TEST_F(Compositions, TextsWithEscapesKeepTheirOwnBytesBesidePlainOnes) {
    // Two escaped texts and a plain one on one line, and an escaped text beside labels.
    LoadAndSave("VMCOMP 1\nparameter @p \"Say \\\"hi\\\"\" \"String\" \"a\\\\b\\x41\\n\"\n"
                "mesh @m \"plain\"\nmesh @n \"x\\x42y\"\n");
    ASSERT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_PARAMETER), 1);
    auto* p = static_cast<EngineParameter*>(EngineContextGetObject(c(), EngineContextGetObjectIdsByClass(c(), CKCID_PARAMETER)[0]));
    EXPECT_EQ(p->Name(), "Say \"hi\"");
    // The doubled backslash becomes a single one, so the b after it is an ordinary letter; \x41
    // becomes A and \n a line break.
    EXPECT_EQ(ParameterGetValueAsText(p), "a\\bA\n");
    ASSERT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_MESH), 2);
    const EngineObjectId* meshes = EngineContextGetObjectIdsByClass(c(), CKCID_MESH);
    EXPECT_EQ(EngineContextGetObject(c(), meshes[0])->Name(), "plain");
    // The hexadecimal escape takes two digits, so \x42 gives B and the y after it stays a letter.
    EXPECT_EQ(EngineContextGetObject(c(), meshes[1])->Name(), "xBy");
}

TEST_F(Compositions, MissingPluginsAreReportedAndTheLoadGoesOn) {
    const std::string text =
        "VMCOMP 1\nneeds 4 0x11111111,0x1\nneeds 4 0x22222222,0x2\nneeds 4 0x42454E43,0x0\n"
        "level @l \"L\"\nbehavior @b 0x12345678,0x9 owner @l\n";
    EngineFile* f = EngineContextCreateFile(c());
    ASSERT_EQ(Open(f, text), ENGINE_ERR_PLUGINS_MISSING);
    const auto& needs = FileGetMissingPlugins(f);
    // The three needs lines share category 4 and are gathered into one entry that holds all three
    // GUIDs.
    ASSERT_EQ(needs.size(), 1u);
    EXPECT_EQ(needs[0].category, ENGINE_PLUGIN_BEHAVIOR);
    ASSERT_EQ(needs[0].guids.size(), 3u);
    ASSERT_EQ(needs[0].present.size(), 1u);
    // Bit i belongs to guids[i]. The third GUID is the one that is present, hence 1 << 2, or 0x4.
    EXPECT_EQ(needs[0].present[0], 0x4u);  // only the bench's own entry is there: two clear bits
    // Taken after opening, so that only lines written by the load itself are counted.
    const size_t consoleBefore = bench.Console().size();
    EngineObjectArray* a = EngineCreateObjectArray();
    // The missing plugins code is a notice and not a refusal: unlike the faulty texts, this file
    // stays open and can be loaded.
    EXPECT_EQ(FileLoadData(f, a), ENGINE_OK);
    EXPECT_EQ(ObjectArrayGetCount(a), 1);  // the level; the unknown block is left out
    ASSERT_EQ(bench.Console().size(), consoleBefore + 1);
    // The text says 0x9, but the message prints both halves of the GUID with eight digits.
    EXPECT_NE(bench.Console().back().find("0x12345678,0x00000009 is not registered"), std::string::npos);
    EngineDeleteObjectArray(a);
    EngineContextDeleteFile(c(), f);
}

TEST_F(Compositions, TheCallersBytesAreNotKept) {
    std::string text = Fixed(kEveryKind);
    EngineContextClearAll(c());
    EngineFile* f = EngineContextCreateFile(c());
    ASSERT_EQ(Open(f, text), ENGINE_OK);
    // The text is overwritten between opening and loading. If the file still pointed into the
    // caller's buffer, the load would meet these bytes instead of the names and values.
    std::memset(text.data(), 0xCC, text.size());
    EngineObjectArray* a = EngineCreateObjectArray();
    ASSERT_EQ(FileLoadData(f, a), ENGINE_OK);
    EXPECT_EQ(EngineContextGetCurrentLevel(c())->Name(), "Demo");
    EngineDeleteObjectArray(a);
    EngineContextDeleteFile(c(), f);
}

TEST_F(Compositions, PrototypeFailureLeavesTheBehaviourOutWithAConsoleLine) {
    // With this hook on, CreateBehaviorPrototype returns null and MakeTimer gives up with -6, the
    // number looked for in the console line. TearDown switches it off again.
    EngineControlSetPrototypeNull(true);
    const std::string text = "VMCOMP 1\nlevel @l \"L\"\nbehavior @b 0x4FC911AC,0x111E0FC1 owner @l\n  link \"Out\" @b \"In\"\n";
    EngineFile* f = EngineContextCreateFile(c());
    // Opening still succeeds, because the prototype is only needed when the load creates the
    // behaviour. The load then also has to cope with a link whose two ends name the block that was
    // left out.
    ASSERT_EQ(Open(f, text), ENGINE_OK);
    EngineObjectArray* a = EngineCreateObjectArray();
    EXPECT_EQ(FileLoadData(f, a), ENGINE_OK);
    EXPECT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_BEHAVIOR), 0);
    EXPECT_NE(bench.Console().back().find("could not be made (-6)"), std::string::npos);
    EngineDeleteObjectArray(a);
    EngineContextDeleteFile(c(), f);
}

TEST_F(Compositions, LoadIntoAnArrayKeepsTheCurrentLevelAndAppliesLoadModes) {
    EngineLevel* level = bench.Level();
    const std::string objects =
        "VMCOMP 1\nmesh @m \"Shared\"\n  vertex 0 0 0 0 0\nobject @p 3d-object \"Parent\"\n  mesh @m\n"
        "object @c 3d-object \"Child\"\n  parent @p\n";
    EngineObjectArray* a = EngineCreateObjectArray();
    ASSERT_EQ(EngineContextLoadFromMemory(c(), static_cast<uint32_t>(objects.size()), objects.data(), a, 0x23), ENGINE_OK);
    // The array follows the order of the file: the mesh is at 0, the parent at 1 and the child at
    // 2. The index reads below rely on this.
    EXPECT_EQ(ObjectArrayGetCount(a), 3);
    EXPECT_EQ(EngineContextGetCurrentLevel(c()), level);
    EXPECT_FALSE(ObjectIsInScene(ObjectArrayGetObject(a, c(), 1), bench.Scene()));
    const EngineObjectId firstMesh = ObjectArrayGetId(a, 0);
    // "Use existing" for meshes: the second load's entity points at the first load's mesh.
    EngineContextSetAutomaticLoadMode(c(), 0, 0, 3, 3);
    EngineObjectArray* b = EngineCreateObjectArray();
    ASSERT_EQ(EngineContextLoadFromMemory(c(), static_cast<uint32_t>(objects.size()), objects.data(), b, 0x33), ENGINE_OK);
    // The staged mesh gave way to the existing one and is not listed, so the parent moves up to
    // index 0.
    ASSERT_EQ(ObjectArrayGetCount(b), 2);
    auto* parent2 = static_cast<CK3dEntity*>(ObjectArrayGetObject(b, c(), 0));
    EXPECT_EQ(parent2->GetCurrentMesh()->GetID(), firstMesh);
    EXPECT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_MESH), 1);
    // "Rename" for objects.
    EngineContextSetAutomaticLoadMode(c(), 2, 0, 0, 0);
    EngineObjectArray* d = EngineCreateObjectArray();
    ASSERT_EQ(EngineContextLoadFromMemory(c(), static_cast<uint32_t>(objects.size()), objects.data(), d, 0x23), ENGINE_OK);
    // Two earlier loads each left an object called "Parent", yet the suffix is the first free
    // number and not a count of duplicates, so it is 2.
    EXPECT_EQ(ObjectArrayGetObject(d, c(), 1)->Name(), "Parent (2)");
    EXPECT_EQ(EngineContextLoadFromMemory(c(), 0, objects.data(), d, 0x23), ENGINE_ERR_INVALID_ARGUMENT);
    for (auto* arr : {a, b, d}) EngineDeleteObjectArray(arr);
}

// Duplicates are matched against every existing object of the class by exact name, the first
// in creation order when several share it; a replaced object is gone for the next staged one.
TEST_F(Compositions, LoadModesMatchTheFirstExistingObjectOfTheName) {
    // The creation order matters, since firstA and firstMesh must be older than their namesakes.
    // The lower-case "a" is there to show that names are compared with regard to case.
    CKObject* firstA = bench.CreateObject(CKCID_3DOBJECT, "A");
    CKObject* secondA = bench.CreateObject(CKCID_3DOBJECT, "A");
    bench.CreateObject(CKCID_3DOBJECT, "A (2)");
    CKObject* lowerA = bench.CreateObject(CKCID_3DOBJECT, "a");
    auto* firstMesh = static_cast<EngineMesh*>(bench.CreateObject(CKCID_MESH, "M"));
    bench.CreateObject(CKCID_MESH, "M");
    // The modes for objects and for meshes are set separately: 1 replaces, 2 renames and 3 uses
    // the existing object. The returned pointers remain usable after the array is deleted because
    // the context owns the objects.
    auto load = [&](const std::string& text, int objects, int meshes) {
        EngineContextSetAutomaticLoadMode(c(), objects, 0, meshes, 0);
        EngineObjectArray* a = EngineCreateObjectArray();
        EXPECT_EQ(EngineContextLoadFromMemory(c(), static_cast<uint32_t>(text.size()), text.data(), a, 0x23), ENGINE_OK);
        std::vector<CKObject*> got;
        for (int i = 0; i < ObjectArrayGetCount(a); ++i) got.push_back(ObjectArrayGetObject(a, c(), i));
        EngineDeleteObjectArray(a);
        return got;
    };
    // Rename: "A" and "A (2)" are taken, so the staged "A" becomes "A (3)"; "b" matches nothing.
    std::vector<CKObject*> got = load("VMCOMP 1\nobject @x 3d-object \"A\"\nobject @y 3d-object \"b\"\n", 2, 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->Name(), "A (3)");
    EXPECT_EQ(got[1]->Name(), "b");
    // Use existing, for meshes: the entity's mesh is the first "M", the staged mesh is dropped.
    got = load("VMCOMP 1\nmesh @m \"M\"\n  vertex 0 0 0 0 0\nobject @e 3d-object \"E\"\n  mesh @m\n", 0, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(static_cast<CK3dEntity*>(got[0])->GetCurrentMesh(), firstMesh);
    // Still the two meshes made at the start, so the staged one did not stay behind as an unused
    // object.
    EXPECT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_MESH), 2);
    // Replace: two staged "A" take the two existing ones, first then second; "a" takes only "a".
    const EngineObjectId gone[] = {firstA->GetID(), secondA->GetID(), lowerA->GetID()};
    got = load("VMCOMP 1\nobject @x 3d-object \"A\"\nobject @y 3d-object \"A\"\nobject @z 3d-object \"a\"\n", 1, 0);
    ASSERT_EQ(got.size(), 3u);
    // The lookup goes by ids saved before the load, because the pointers to the replaced objects
    // must not be used any more.
    for (EngineObjectId id : gone) EXPECT_EQ(EngineContextGetObject(c(), id), nullptr);
    int upper = 0, lower = 0;
    for (EngineObjectId id : std::vector<EngineObjectId>(c()->IdsByClass(CKCID_3DOBJECT))) {
        upper += c()->Find(id)->Name() == "A";
        lower += c()->Find(id)->Name() == "a";
    }
    // Only exact names count, so "A (2)" and "A (3)" are not included. Had the second staged "A"
    // replaced the first staged one instead of the older object, a single "A" would be left.
    EXPECT_EQ(upper, 2);
    EXPECT_EQ(lower, 1);
}

// A parent the load finds existing (use existing) becomes the parent of the loaded children, 3D
// and 2D, and the children index knows them under it.
TEST_F(Compositions, ChildrenOfAReusedParentTakeTheExistingOne) {
    auto* parent = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "P"));
    auto* panel = static_cast<CK2dEntity*>(bench.CreateObject(CKCID_2DENTITY, "Panel"));
    const std::string text =
        "VMCOMP 1\nobject @p 3d-object \"P\"\nobject @c 3d-object \"C\"\n  parent @p\n"
        "object @s 2d-entity \"Panel\"\nobject @t 2d-entity \"T\"\n  parent @s\n";
    // Mode 3 for objects covers the 3D "P" and the 2D "Panel" alike.
    EngineContextSetAutomaticLoadMode(c(), 3, 0, 0, 0);
    EngineObjectArray* a = EngineCreateObjectArray();
    ASSERT_EQ(EngineContextLoadFromMemory(c(), static_cast<uint32_t>(text.size()), text.data(), a, 0x23), ENGINE_OK);
    std::vector<CKObject*> got;
    for (int i = 0; i < ObjectArrayGetCount(a); ++i) got.push_back(ObjectArrayGetObject(a, c(), i));
    EngineDeleteObjectArray(a);
    // Of the four records the two parents resolve to existing objects and are not listed, which
    // leaves "C" and "T" in file order.
    ASSERT_EQ(got.size(), 2u);
    auto* child = static_cast<CK3dEntity*>(got[0]);
    auto* label = static_cast<CK2dEntity*>(got[1]);
    EXPECT_EQ(child->Name(), "C");
    EXPECT_EQ(child->GetParent(), parent);
    EXPECT_EQ(label->GetParent(), panel);
    // The index is asked with the existing parent's id. A child still filed under the dropped
    // staged parent would be absent here, even if GetParent were right.
    ASSERT_EQ(c()->ChildrenInOrder(parent->GetID()).size(), 1u);
    EXPECT_EQ(c()->ChildrenInOrder(parent->GetID())[0], child);
    // Destroying the existing parent now detaches the loaded child.
    EXPECT_EQ(EngineContextDestroyObject(c(), parent, 0, nullptr), ENGINE_OK);
    EXPECT_EQ(child->ParentId(), 0u);
}

TEST_F(Compositions, CopiesGetFreshIdsAndCopyWhatTheDependenciesSay) {
    auto* mesh = static_cast<EngineMesh*>(bench.CreateObject(CKCID_MESH, "m"));
    auto* parent = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "p"));
    auto* child = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "c"));
    parent->SetCurrentMesh(mesh);
    child->SetParent(parent);
    EngineObjectArray* ids = EngineCreateObjectArray();
    ObjectArrayAddObject(ids, parent->GetID());
    // No dependency flags are passed, so the mesh is shared with the original and the child is not
    // copied; the result holds one object.
    EngineObjectArray* shared = EngineContextCopyObjects(c(), ids, 0, ENGINE_COPY_DYNAMIC | ENGINE_COPY_AWAKE, 0);
    ASSERT_EQ(ObjectArrayGetCount(shared), 1);
    auto* copy = static_cast<CK3dEntity*>(ObjectArrayGetObject(shared, c(), 0));
    EXPECT_NE(copy->GetID(), parent->GetID());
    EXPECT_EQ(copy->Name(), "p");
    EXPECT_EQ(copy->GetCurrentMesh(), mesh);
    EXPECT_EQ(copy->GetObjectFlags() & 0x30u, 0x30u);
    EXPECT_FALSE(ObjectIsInScene(copy, bench.Scene()));
    // With both dependency flags the copy gets its own mesh and its own child. The copied parent
    // is still the first entry of the result.
    EngineObjectArray* deep = EngineContextCopyObjects(c(), ids, ENGINE_COPY_MESH | ENGINE_COPY_CHILDREN, 0, 0);
    auto* copy2 = static_cast<CK3dEntity*>(ObjectArrayGetObject(deep, c(), 0));
    EXPECT_NE(copy2->GetCurrentMesh(), mesh);
    EXPECT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_3DOBJECT), 5);  // p, c, copy, copy2, its child
    for (auto* arr : {ids, shared, deep}) EngineDeleteObjectArray(arr);
}

}  // namespace
