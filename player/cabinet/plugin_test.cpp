// The "Quandel" plug-in: its record, its registration with the engine, the declarations and
// prototypes of its 28 blocks against a table written out here by hand (the games' file format),
// the blocks not built yet, and the init and exit callbacks driving the cabinet link.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "player/cabinet/blocks_testing.h"
#include "player/cabinet/simulator_testing.h"

namespace {

using cabinet::testing::BlockBench;
using cabinet::testing::Bytes;
using cabinet::testing::Commands;
using cabinet::testing::Eventually;

// Parameter types by GUID.
constexpr EngineGuid kInt{0x5A5716FD, 0x44E276D7};
constexpr EngineGuid kFlt{0x47884C3F, 0x432C2C20};
constexpr EngineGuid kStr{0x6BD010E2, 0x115617EA};
constexpr EngineGuid kBool{0x1AD52A8E, 0x5E741920};
constexpr EngineGuid kTim{0x54B4422B, 0x730F0F4F};
constexpr EngineGuid kPct{0xF3C84B4E, 0x0FFACC34};
constexpr EngineGuid kVec{0x48824EAE, 0x2FE47960};
constexpr EngineGuid kVec2{0x4EFCB34A, 0x6079E42F};
constexpr EngineGuid kCol{0x57D42FEE, 0x7CBB3B91};
constexpr EngineGuid kRect{0x7AB20D20, 0x693044A9};
constexpr EngineGuid kAlign{0x6E49509A, 0x2F067425};
constexpr EngineGuid kClass{0x19644E43, 0x4D6F6123};
constexpr EngineGuid kCopyDep{0x748D4E0D, 0x3BF7195B};
constexpr EngineGuid kObj{0x30EC20AB, 0x6DF6517D};
constexpr EngineGuid kBeObj{0x71D80779, 0x402F42F3};
constexpr EngineGuid kEnt3D{0x5B8A05D5, 0x31EA28D4};
constexpr EngineGuid kTex{0x155B2870, 0x183679F8};
constexpr EngineGuid kGrp{0x5C0F151B, 0x6F0547FD};
constexpr EngineGuid kArr{0x71DF7142, 0xC437133A};
constexpr EngineGuid kHolder{0x5C2E69E3, 0xFE156F09};
constexpr EngineGuid kWeight{0x4376013F, 0x0B3462C0};

// Author GUID of the first ten rows of the table. Rows further down bring their own author GUIDs
// in line, apart from the two that use `kV`.
constexpr EngineGuid kA{0x4E3D18B2, 0x08E70E77};
// Author GUID shared by two rows: the date and time block and the ray intersection block.
constexpr EngineGuid kV{0x56495254, 0x4F4F4C53};

// An expected input or output parameter. It keeps bare pointers, so the texts behind `name` and
// `def` must outlive it; string literals do, and ReaderBytes keeps its built names in static
// storage for the same reason.
struct Param {
    const char* name;
    EngineGuid type;
    const char* def = nullptr;  // null: no default
};
// An expected local parameter. Settings and plain locals share one list in the prototype, so
// `setting` tells them apart: "Start Time" of the timer is a plain local (false), "Dynamic" of the
// object loader is a setting (true).
struct LocalPin {
    const char* name;
    EngineGuid type;
    const char* def;
    bool setting;
};
// What the prototype's callback pointer must be: null, the engine's shared EngineEmptyCallback, or
// some other function. The last case can't name the function expected, so the test only rules out
// the first two.
enum Callback { kNoCallback, kEmptyCallback, kOwnCallback };

// One expected block: the declaration fields first, then the prototype fields. The rows are filled
// by position, so a field added or moved here shifts the values of the rows that follow that
// order; `managers` comes last with a default so that a row without needed managers can leave it
// off.
struct Golden {
    const char* name;
    EngineGuid guid;
    EngineGuid author;
    const char* authorName;
    uint32_t version;
    // Class the block may be placed on. The declaration test also derives the owner of its trial
    // block from it.
    CK_CLASSID cls;
    const char* description;
    const char* category;
    // The prototype has a name of its own, which need not equal the declaration's: "UserBB Save
    // Image" has the prototype "UserBB SaveImage".
    const char* prototype;
    std::vector<std::string> inputs, outputs;
    std::vector<Param> in;
    std::vector<LocalPin> locals;
    std::vector<Param> out;
    uint32_t prototypeFlags, behaviorFlags;
    Callback callback;
    // Compared for each row, also where there is no callback; the rows marked kNoCallback expect 0
    // here.
    uint32_t mask;
    std::vector<EngineGuid> managers = {};
};

// Makes integer parameters without a default, one for each name and in the order given. Only the
// pointers are stored, so callers pass literals.
std::vector<Param> Ints(std::initializer_list<const char*> names) {
    std::vector<Param> out;
    for (const char* n : names) out.push_back({n, kInt});
    return out;
}

// Makes the reader block's 32 integer outputs, "byte1" to "byte32". The numbers start at 1, so
// output index 0 is "byte1" and index 31 is "byte32".
std::vector<Param> ReaderBytes() {
    static std::vector<std::string> names;
    // The names are built once and then left alone. Adding to the vector later could move the
    // strings, and short strings hold their characters inside themselves, so the c_str() pointers
    // already handed out would dangle.
    if (names.empty())
        for (int i = 1; i <= 32; ++i) names.push_back("byte" + std::to_string(i));
    std::vector<Param> out;
    for (const auto& n : names) out.push_back({n.c_str(), kInt});
    return out;
}

// Author name of all rows but two, the gauge and the ray intersection, which spell out their own.
const char* const kQ = "brelmotavinquer";
// Category of all rows but the gauge, which is filed elsewhere.
const char* const kU = "UserBBs";

// The expected blocks, built on the first call and shared by reference afterwards. Row order is
// part of the expectation, because row i is compared with declaration i. The values are literals
// and are not taken from the plug-in's own table; otherwise a mistaken edit there would change
// both sides and go unnoticed.
const std::vector<Golden>& Table() {
    static const std::vector<Golden> t = {
        {"UserBB Reader", {0x66B70F31, 0x7C457F66}, kA, kQ, 1, 19, "RS232 #1 Reader", kU, "UserBB Reader", {"Read"},
         {"Succeeded", "Failed"}, {}, {}, ReaderBytes(), 0, 0, kEmptyCallback, 0xDF3F},
        {"UserBB Coins", {0x2CB34810, 0x34F443A4}, kA, kQ, 1, 19, "Platform Coins", kU, "UserBB Coins", {"Check"},
         {"Coin Insert"}, {}, {}, {}, 0, 0, kEmptyCallback, 0xDF3F},
        {"UserBB Timer", {0x5B4419B3, 0x20F34540}, kA, kQ, 1, 19, "Timer", kU, "UserBB Timer", {"In", "Loop In"},
         {"Out", "Loop Out"}, {{"Duration", kFlt}}, {{"Start Time", kInt, "0", false}},
         {{"Time Float", kFlt}, {"Time Int", kInt}}, 0, 0, kEmptyCallback, 0xDF3F},
        {"UserBB INI File", {0x54BA27D5, 0x29F2265C}, kA, kQ, 1, 19, "INI File Reader", kU, "UserBB INI File",
         {"Read", "Write"}, {"Succeeded", "Failed"},
         {{"File Path", kStr}, {"Section", kStr}, {"Key", kStr}, {"Value", kStr}}, {},
         {{"String", kStr}, {"Value", kInt}}, 0, 0, kEmptyCallback, 0xDF3F},
        {"UserBB Coins Gun", {0x7D455DC5, 0x30565F8C}, kA, kQ, 1, 19, "Platform Coins Gun", kU, "UserBB Coins Gun",
         {"Check"}, {"Coin A", "Coin B"}, {}, {}, {}, 0, 0, kEmptyCallback, 0xDF3F},
        {"UserBB Gun Error", {0x5CC32148, 0x2AEB3E41}, kA, kQ, 1, 19, "Platform Gun Error", kU, "UserBB Gun Error",
         {"Get"}, {"OK", "Error"}, {}, {}, Ints({"Bonus Error"}), 0, 0, kEmptyCallback, 0xDF3F},
        {"UserBB Gun Status", {0x45E1694B, 0x03C13D70}, kA, kQ, 1, 19, "Platform Gun Status", kU, "UserBB Gun Status",
         {"Force"}, {"Succeeded"}, {}, {},
         Ints({"Gun(A) Buttons", "Gun(A) X-Axis", "Gun(A) Y-Axis", "Gun(B) Buttons", "Gun(B) X-Axis", "Gun(B) Y-Axis"}),
         0, 0, kEmptyCallback, 0xDF3F},
        {"UserBB Gun Vibrate", {0x03116B02, 0x0D411C1E}, kA, kQ, 1, 19, "Platform Gun Vibrate", kU,
         "UserBB Gun Vibrate",
         {"Gun A Vibrate Enable", "Gun B Vibrate Enable", "Gun A Vibrate Disable", "Gun B Vibrate Disable",
          "Gun A Light On", "Gun B Light On", "Gun A Light Off", "Gun B Light Off", "3D Mode On", "3D Mode Off",
          "Plat Light On", "Plat Light Off", "Gun A Play", "Gun A Stop", "Gun B Play", "Gun B Stop"},
         {"Succeeded"}, {}, {}, {}, 0, 0, kOwnCallback, 0xDF3F},
        {"UserBB Shutdown", {0x212438E0, 0x5BB07A3E}, kA, kQ, 1, 19, "Platform Shutdown", kU, "UserBB Shutdown",
         {"Shutdown"}, {"Succeeded", "Failed"}, {}, {}, {}, 0, 0, kEmptyCallback, 0xDF3F},
        {"UserBB Stereo", {0x3B893A45, 0x7B5B3195}, kA, kQ, 1, 19, "Platform Stereo", kU, "UserBB Stereo",
         {"Stereo Enable", "Stereo Disable"}, {"Succeeded"}, {}, {}, {}, 0, 0, kEmptyCallback, 0xDF3F},
        {"UserBB GetSystemDateTime", {0x7C073E05, 0x2DCC3BB2}, kV, kQ, 0x00010000, 19, "Get System DateTime.", kU,
         "UserBB GetSystemDateTime", {"In"}, {"Out"}, {}, {},
         Ints({"Year", "Month", "Day", "Hour", "Minute", "Second"}), 1, 0, kNoCallback, 0},
        {"UserBB Save Image", {0x17BC7F2D, 0x11576126}, {0x6068566D, 0x0E5B2C63}, kQ, 0x00010000, 19,
         "Save BMP,TGA,JPG,PNG and GIF Image to Disk File.", kU, "UserBB SaveImage", {"In"}, {"Success", "Error"},
         {{"Image", kTex}, {"DiskFile", kStr, "Image.bmp"}}, {}, {{"OutErr", kStr}}, 1, 0, kNoCallback, 0},
        {"UserBB Play Sound Instance", {0x02FE761C, 0x6BA37EC3}, {0x0E1D6E28, 0x25166EE2}, kQ, 0x00010000, 25,
         "Plays the totality of a sound once, optionally attaching it to an object.", kU,
         "UserBB Play Sound Instance", {"Play"}, {"Start Playing", "End Playing"},
         {{"2D", kBool, "FALSE"},
          {"Object", kEnt3D},
          {"Position", kVec, "0,0,0"},
          {"Direction", kVec, "0,0,1"},
          {"Min Delay", kFlt, "0"},
          {"Volume", kFlt, "1"}},
         {}, Ints({"Position", "Length"}), 1, 0x40000, kNoCallback, 0, {{0xDCE135F6, 0x00000000}}},
        {"UserBB 2D Text CN", {0x5EA9130D, 0x57F841CA}, {0x72B97FEE, 0x7B9F3B02}, kQ, 0x00010000, 27,
         "2D Text Display to target(2DFrame) CN", kU, "UserBB 2D Text CN", {"On", "Off"}, {"Exit On", "Exit Off"},
         {{"Font Name", kStr, "\xCB\xCE\xCC\xE5"},
          {"Font Weight", kWeight, "NORMAL"},
          {"Italic", kBool, "FALSE"},
          {"Underline", kBool, "FALSE"},
          {"Alignment", kAlign, "Left"},
          {"Font Size", kInt, "12"},
          {"Offset", kVec2},
          {"Color", kCol},
          {"Text", kStr}},
         {{"Sprite Text", kHolder, nullptr, false}}, {}, 1, 0x40000, kOwnCallback, 0xFFFFFFFF},
        {"UserBB Internal Coins", {0x2AE96CC3, 0x7A706886}, {0x4DAC0BA2, 0x78CD075D}, kQ, 0x00010000, 19,
         "UserBB Internal Coins", kU, "UserBB Internal Coins", {"In"}, {"Out"}, {}, {}, Ints({"CoinsA", "CoinsB"}), 1,
         0, kNoCallback, 0},
        {"UserBB Internal Coins Dec A", {0x79A52F22, 0x25D46947}, {0x53642303, 0x173C4921}, kQ, 0x00010000, 19,
         "UserBB Internal Coins Dec A", kU, "UserBB Internal Coins Dec A", {"In"}, {"Out"}, {{"Coins", kInt, "0"}},
         {}, {}, 1, 0, kNoCallback, 0},
        {"UserBB Internal Coins Dec B", {0x5003132D, 0x297E1D32}, {0x63656C43, 0x403A1C60}, kQ, 0x00010000, 19,
         "UserBB Internal Coins Dec B", kU, "UserBB Internal Coins Dec B", {"In"}, {"Out"}, {{"Coins", kInt, "0"}},
         {}, {}, 1, 0, kNoCallback, 0},
        {"UserBB UnLoad All Objects", {0x427F49C1, 0x0D232C44}, {0x4B85016F, 0x29377543}, kQ, 0x00010000, 19,
         "UserBB UnLoad All Objects", kU, "UserBB UnLoad All Objects", {"In"}, {"Success", "Failed"}, {}, {}, {}, 1,
         0, kNoCallback, 0},
        {"UserBB Gauge", {0x148328B2, 0x3D835407}, {0x657B3622, 0x0637227F}, "Tandrimo", 0x00010000, 27,
         "UserBB Displays a progression bar.", "Visuals/2D", "UserBB Gauge", {"On", "Off"}, {"Exit On", "Exit Off"},
         {{"Bar Progression", kPct, "100"}, {"Orientation", kAlign, "4"}, {"Stretch", kBool, "TRUE"}},
         {{"Full Rectangle", kRect, "", false}}, {}, 0, 0x40000, kOwnCallback, 0xFFFFFFFF},
        {"UserBB Load Sound", {0x15AF13E4, 0x7EDF008E}, {0x5D4B580E, 0x752033A3}, kQ, 0x00010000, 19,
         "UserBB Load Sound", kU, "UserBB Load Sound", {"Play", "Stop"}, {"Success", "Error"},
         {{"WavFile", kStr, "Load.wav"}}, {}, {{"OutErr", kStr}}, 1, 0, kNoCallback, 0},
        {"UserBB TimerEx", {0x4FC911AC, 0x111E0FC1}, {0x30DA78A7, 0x689E66C7}, kQ, 0x00010005, 19,
         "Waits (throw looping) for a given time to has elapsed.", kU, "UserBB TimerEx", {"In", "Loop In"},
         {"Out", "Loop Out"}, {{"Duration", kTim, "0m 3s 0ms"}}, {{"Start Time", kInt, "0", false}},
         {{"Elapsed", kTim, "0m 0s 0ms"}, {"Percent", kFlt}}, 1, 0, kEmptyCallback, 0xFFFFFFFF},
        {"UserBB DT", {0x798E0C06, 0x31406E0D}, {0x0C397EB1, 0x23E55F85}, kQ, 0x00010000, 19, "DT", kU, "UserBB DT",
         {"In"}, {"Out"}, {{"TraceStr", kStr, ""}, {"Error", kBool, "FALSE"}}, {}, {}, 1, 0, kNoCallback, 0},
        {"UserBB Object Loader", {0x7A80555C, 0x60C86D7B}, {0x1432562A, 0x7390468E}, kQ, 0x00010000, 19,
         "Loads a local file, containing one or more objects", kU, "UserBB Object Loader", {"Load", "Unload"},
         {"Loaded", "Loading", "Unloaded", "Failed"},
         {{"File", kStr},
          {"Master Object Name", kStr},
          {"Filter Class", kClass, "3D Object"},
          {"Add To Current Scene", kBool, "TRUE"},
          {"Reuse Meshes", kBool, "TRUE"},
          {"Reuse Materials/Textures", kBool, "TRUE"}},
         {{"Dynamic", kBool, "TRUE", true}, {"Keep Starting Activity Status", kBool, "FALSE", true}},
         {{"Loaded Objects", kArr}, {"Master Object", kObj}}, 1, 0, kOwnCallback, 0xFFFFFFFF},
        {"UserBB Object Copy", {0x7EEF23BF, 0x293F7413}, {0x2DB611E2, 0x6F544E70}, kQ, 0x00020000, 19,
         "UserBB Object Copy", kU, "UserBB Object Copy", {"In"}, {"Copied", "Copying", "Failed"},
         {{"Dependency Options", kCopyDep}, {"Original", kBeObj}},
         {{"Dynamic", kBool, "TRUE", true}, {"Awake Object", kBool, "TRUE", true}}, {{"Copy", kBeObj}}, 1, 0,
         kOwnCallback, 0x400},
        {"UserBB Ray Intersection", {0x305D48CE, 0x216D1509}, kV, "Virtools", 0x00010000, 19,
         "Returns the nearest object intersected by the ray, the position of the intersection point and the normal at "
         "this point.",
         kU, "UserBB Ray Intersection", {"In"}, {"True", "False"},
         {{"Ray Origin", kVec, "0,0,0"},
          {"Ray Direction", kVec, "0,0,1"},
          {"Referential", kEnt3D},
          {"Depth", kFlt, "100"},
          {"Filter", kGrp}},
         {{"Output Param Update", kBool, "TRUE", true},
          {"Skip Owner", kBool, "TRUE", true},
          {"Skip Transparent", kBool, "FALSE", true},
          {"Local Output", kBool, "FALSE", true}},
         {{"Object Intersected", kEnt3D},
          {"Face Index", kInt},
          {"Nearest Vertex Index", kInt},
          {"Intersection Point", kVec},
          {"Intersection Normal", kVec},
          {"Distance", kFlt},
          {"Body Part", kEnt3D},
          {"UV Coordinates", kVec2, "0,0"}},
         1, 0x40000, kNoCallback, 0},
        {"UserBB HardWare Plat Control", {0x722C0607, 0x0BB56FB1}, {0x23012A9B, 0x004B70B8}, kQ, 0x00010000, 19,
         "UserBB HardWare Plat Control", kU, "UserBB HardWare Plat Control", {"In"}, {"Out"},
         {{"Axis1", kInt, "0"}, {"Axis2", kInt, "0"}, {"Axis3", kInt, "0"}, {"Axis4", kInt, "0"}}, {}, {}, 1, 0,
         kNoCallback, 0},
        {"UserBB HardWare Axis Distance", {0x297F40BE, 0x7198155C}, {0x618C5161, 0x7CC92BD6}, kQ, 0x00010000, 19,
         "UserBB HardWare Axis Distance", kU, "UserBB HardWare Axis Distance", {"In"}, {"Success", "Fail"}, {}, {},
         Ints({"Axis 1 Min", "Axis 1 Max", "Axis 2 Min", "Axis 2 Max", "Axis 3 Min", "Axis 3 Max", "Axis 4 Min",
               "Axis 4 Max"}),
         1, 0, kNoCallback, 0},
        {"UserBB HardWare Wheel", {0x09235B7B, 0x04890091}, {0x28D13786, 0x50E3215D}, kQ, 0x00010000, 19,
         "UserBB HardWare Wheel", kU, "UserBB HardWare Wheel", {"In"}, {"Out"}, {}, {}, Ints({"Rotate", "Speed"}), 1,
         0, kNoCallback, 0},
    };
    return t;
}

// Turns a GUID into text so that a failed comparison prints readable values. Each half is padded
// to eight upper-case digits: {0x5A5716FD, 0x44E276D7} gives "5A5716FD,44E276D7". That takes 17
// characters and a terminator, well inside the 32-byte buffer.
std::string Hex(EngineGuid g) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X,%08X", g.d1, g.d2);
    return text;
}

// Checks one parameter of a prototype. The name is attached to the other messages, since several
// parameters of one block are checked in a row under the same trace.
void ExpectPin(const EnginePinDeclaration& pin, const char* name, EngineGuid type, const char* def) {
    EXPECT_EQ(pin.name, name);
    EXPECT_EQ(Hex(pin.type), Hex(type)) << name;
    EXPECT_EQ(pin.hasDefault, def != nullptr) << name;
    // The text is compared only when a default is expected. A null `def` must not reach a string
    // comparison, and the hasDefault check above has already dealt with that case.
    if (def) {
        EXPECT_EQ(pin.defaultText, def) << name;
    }
}

// Reduces pins to their names in order, so that one vector comparison covers the count, the order
// and the spelling of a block's inputs or outputs.
std::vector<std::string> Names(const std::vector<EnginePinDeclaration>& pins) {
    std::vector<std::string> out;
    for (const auto& p : pins) out.push_back(p.name);
    return out;
}

TEST(QuandelPlugin, InformationRecordIsOneStaticRecordRefilledOnEachCall) {
    const EnginePluginInfo* first = PlatformPluginGetInfo(0);
    ASSERT_NE(first, nullptr);
    // Spoils two fields of the record through the pointer just returned. Without this, a record
    // filled once at start-up would pass the checks below as well, and the refill on each call
    // would go untested.
    const_cast<EnginePluginInfo*>(first)->description = "changed by a caller";
    const_cast<EnginePluginInfo*>(first)->text[3] = 'x';
    const EnginePluginInfo* info = PlatformPluginGetInfo(0);
    // Both pointers are the same, so the values read from here on are those written by the second
    // call, over the changes made above.
    EXPECT_EQ(info, first) << "the same record";
    EXPECT_EQ(Hex(info->guid), Hex({0x37491557, 0x6C6235E6}));
    EXPECT_EQ(info->type, 4);
    EXPECT_EQ(info->version, 0x00010000u);
    EXPECT_EQ(info->description, "Platform Controller") << "refilled";
    EXPECT_EQ(info->author, "brelmotavinquer");
    EXPECT_EQ(info->summary, "Game Platform");
    EXPECT_EQ(info->init, &PlatformPluginInit);
    EXPECT_EQ(info->exit, &PlatformPluginExit);
    // Covers 68 bytes of `text`, including byte 3, which was set to 'x' above and must be zero
    // again.
    const char zeros[68] = {};
    EXPECT_EQ(std::memcmp(info->text, zeros, sizeof zeros), 0);
    // Probes the nearest index on each side of 0: the one past the end, where an engine listing
    // entries would stop, and a negative one.
    EXPECT_EQ(PlatformPluginGetInfo(1), nullptr);
    EXPECT_EQ(PlatformPluginGetInfo(-1), nullptr);
}

TEST(QuandelPlugin, RegistersAsOneModuleWithOneEntry) {
    // The engine is started before its plug-in manager is asked for, and the module is registered
    // before the list of modules is read.
    ASSERT_EQ(EngineStartUp(), ENGINE_OK);
    ASSERT_EQ(RegisterQuandelPlugin(EngineGetPluginManager()), ENGINE_OK);
    bool found = false;
    // Walks the whole list and doesn't stop at the first match, so that a second module of the
    // same name is caught by the check on `found`.
    for (const EngineModuleView& m : EngineControlModules()) {
        if (m.name != "Quandel") continue;
        EXPECT_FALSE(found) << "registered once";
        found = true;
        // Stops the test on a wrong count, because entries[0] is read right after.
        ASSERT_EQ(m.entries.size(), 1u);
        EXPECT_TRUE(m.entries[0].hasDeclarations);
        EXPECT_FALSE(m.entries[0].hasReader);
        EXPECT_EQ(m.entries[0].info.description, "Platform Controller");
        EXPECT_EQ(m.entries[0].info.init, &PlatformPluginInit);
    }
    EXPECT_TRUE(found);
    EngineShutdown();
}

// The declarations and prototypes the engine holds, block by block, against the table above.
TEST(QuandelPlugin, DeclarationsAndPrototypesAreTheGamesFileFormat) {
    // The bench is given this plug-in's registration function alone, so the declarations read from
    // its context can be counted and matched by position.
    EngineTestBench bench({PlatformPluginRegisterBehaviors});
    const std::vector<EngineDeclaration*> declarations = EngineControlDeclarations(bench.Context());
    const std::vector<Golden>& table = Table();
    // Both sizes are asserted before the loop, which indexes the two lists with the same i and
    // would otherwise run past the shorter one.
    ASSERT_EQ(declarations.size(), 28u) << "exactly the 28 blocks and no others";
    ASSERT_EQ(table.size(), 28u);
    for (size_t i = 0; i < table.size(); ++i) {
        const Golden& g = table[i];
        const EngineDeclaration* d = declarations[i];
        // Names the row in each failure below it; the number counts from 1, so the first is "1
        // UserBB Reader".
        SCOPED_TRACE(std::to_string(i + 1) + " " + g.name);
        EXPECT_EQ(d->name, g.name) << "in table order";
        EXPECT_EQ(d->type, 4);
        EXPECT_EQ(Hex(d->guid), Hex(g.guid));
        EXPECT_EQ(Hex(d->authorGuid), Hex(g.author));
        EXPECT_EQ(d->authorName, g.authorName);
        EXPECT_EQ(d->version, g.version);
        EXPECT_EQ(d->compatibleClass, g.cls);
        EXPECT_EQ(d->description, g.description);
        EXPECT_EQ(d->category, g.category);
        // The count must match before the managers are compared by index. Only the sound instance
        // row expects one; for the other rows the list must be empty.
        ASSERT_EQ(d->neededManagers.size(), g.managers.size());
        for (size_t m = 0; m < g.managers.size(); ++m) EXPECT_EQ(Hex(d->neededManagers[m]), Hex(g.managers[m]));
        // This check has to stay ahead of CreateBehavior, which fills the field.
        EXPECT_EQ(d->prototype, nullptr) << "prototypes are made when a block is first needed";

        // A block open to CKCID_BEOBJECT is tried on a 3D entity; a block with a narrower class
        // gets an owner of just that class, since it could not be placed on another kind of
        // object.
        const CK_CLASSID owner = g.cls == CKCID_BEOBJECT ? CKCID_3DENTITY : g.cls;
        CKERROR result = 0;
        // The block itself is not used. Creating it is the way to make the engine build the
        // prototype, which the rest of the loop then reads from the declaration.
        ASSERT_NE(bench.CreateBehavior(d->guid, owner, &result), nullptr) << result;
        const EnginePrototype* p = d->prototype;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->name, g.prototype);
        EXPECT_EQ(Names(p->inputs), g.inputs);
        EXPECT_EQ(Names(p->outputs), g.outputs);
        // As with the managers, the count is asserted first so that the loop over the expected
        // parameters stays inside the actual list. The locals and outputs below follow the same
        // pattern.
        ASSERT_EQ(p->inParameters.size(), g.in.size());
        for (size_t k = 0; k < g.in.size(); ++k) ExpectPin(p->inParameters[k], g.in[k].name, g.in[k].type, g.in[k].def);
        ASSERT_EQ(p->locals.size(), g.locals.size());
        for (size_t k = 0; k < g.locals.size(); ++k) {
            ExpectPin(p->locals[k].pin, g.locals[k].name, g.locals[k].type, g.locals[k].def);
            // A setting declared as a plain local, or the other way round, would still match in
            // name, type and default, so the flag is compared separately.
            EXPECT_EQ(p->locals[k].setting, g.locals[k].setting) << g.locals[k].name;
        }
        ASSERT_EQ(p->outParameters.size(), g.out.size());
        for (size_t k = 0; k < g.out.size(); ++k)
            ExpectPin(p->outParameters[k], g.out[k].name, g.out[k].type, g.out[k].def);
        EXPECT_EQ(p->prototypeFlags, g.prototypeFlags);
        EXPECT_EQ(p->behaviorFlags, g.behaviorFlags);
        // Only the presence of a run function is checked here, not which one it is. The test on
        // staged blocks below compares the pointer with NotBuiltBehavior.
        EXPECT_NE(p->function, nullptr);
        switch (g.callback) {
        case kNoCallback:
            EXPECT_EQ(p->callback, nullptr);
            break;
        case kEmptyCallback:
            EXPECT_EQ(p->callback, &EngineEmptyCallback);
            break;
        case kOwnCallback:
            // The blocks' callbacks have no names in this test, so a callback of their own is
            // recognised by being neither null nor the engine's empty one.
            EXPECT_NE(p->callback, nullptr);
            EXPECT_NE(p->callback, &EngineEmptyCallback);
            break;
        }
        EXPECT_EQ(p->callbackMask, g.mask);
    }
}

TEST(QuandelPlugin, APrototypeTheEngineCannotMakeLeavesOnlyThatBlockOut) {
    EngineTestBench bench({PlatformPluginRegisterBehaviors});
    std::vector<EngineDeclaration*> declarations = EngineControlDeclarations(bench.Context());
    ASSERT_EQ(declarations.size(), 28u);
    // Index 1 is the second block in declaration order. The name is asserted next, so a changed
    // order stops the test here and doesn't let it go on with another block.
    EngineDeclaration* coins = declarations[1];
    ASSERT_EQ(coins->name, "UserBB Coins");
    EnginePrototype* made = nullptr;
    // From here the engine hook makes prototype creation fail. It is switched on after the bench
    // has registered the declarations, so it acts on prototypes and not on the registration.
    EngineControlSetPrototypeNull(true);
    // Calls the block's creation function directly first: it must pass the failure on as an error
    // code and leave `made` null, so that no half-built prototype gets out.
    EXPECT_EQ(coins->creationFunction(&made), ENGINE_ERR_NO_PROTOTYPE);
    EXPECT_EQ(made, nullptr);
    CKERROR result = 0;
    // The same failure seen through the engine: no block comes back, and the reason arrives in
    // `result`.
    EXPECT_EQ(bench.CreateBehavior(coins->guid, CKCID_3DENTITY, &result), nullptr);
    EXPECT_EQ(result, ENGINE_ERR_NO_PROTOTYPE);
    // With the hook off again a prototype could be made, yet the second attempt must fail in the
    // same way. One failure takes the block out for the rest of this context; it is not retried.
    EngineControlSetPrototypeNull(false);
    EXPECT_EQ(bench.CreateBehavior(coins->guid, CKCID_3DENTITY, &result), nullptr) << "the engine lacks that block";
    EXPECT_EQ(result, ENGINE_ERR_NO_PROTOTYPE);
    // The other 27 blocks must still be creatable after that failure. Index 1 is passed over, as
    // it is the one left out.
    for (size_t i = 0; i < declarations.size(); ++i) {
        if (i == 1) continue;
        SCOPED_TRACE(declarations[i]->name);
        const CK_CLASSID cls = declarations[i]->compatibleClass;
        EXPECT_NE(bench.CreateBehavior(declarations[i]->guid, cls == CKCID_BEOBJECT ? CKCID_3DENTITY : cls), nullptr);
    }
    // The hook is not tied to this bench, so it is put back for the tests that follow in the same
    // process.
    EngineControlResetHooks();
}

// Blocks of later work are placed like the others, fail every run with the engine's
// not-implemented code (error log each run, console once), and their own callbacks answer 0.
// Every block is built now: the list is empty and no block points at the staging functions.
TEST(QuandelPlugin, BlocksNotBuiltYetFailEveryRunWithTheNotImplementedCode) {
    EngineTestBench bench({PlatformPluginRegisterBehaviors});
    // A context with no block in it: both staging functions must answer without looking at the
    // behaviour, so the direct calls below pass none.
    EngineBehaviorContext none;
    none.callbackMessage = ENGINE_MSG_PLAY;
    EXPECT_EQ(NotBuiltBehavior(none), ENGINE_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(NotBuiltCallback(none), 0);
    const std::vector<std::string> notBuilt = {};
    // Running total over all blocks. The bench keeps one error list for the whole test, so its
    // size is compared with this total and not with a count per block.
    size_t errors = 0;
    for (EngineDeclaration* d : EngineControlDeclarations(bench.Context())) {
        const bool staged = std::find(notBuilt.begin(), notBuilt.end(), d->name) != notBuilt.end();
        SCOPED_TRACE(d->name);
        const CK_CLASSID cls = d->compatibleClass;
        EngineBehavior* b = bench.CreateBehavior(d->guid, cls == CKCID_BEOBJECT ? CKCID_3DENTITY : cls);
        ASSERT_NE(b, nullptr);
        if (!staged) {
            // A block that isn't listed must have a run function of its own. This catches one that
            // still points at the staging function though its name has been taken off the list.
            EXPECT_NE(d->prototype->function, &NotBuiltBehavior);
            continue;
        }
        // The console is shared too, so its length is noted before the block runs and only the
        // growth is checked.
        const size_t console = bench.Console().size();
        for (int run = 0; run < 2; ++run) {
            // The input is activated again before each of the two runs, so both are real runs of
            // the block and each must add one error.
            bench.Activate(b, 0);
            EXPECT_EQ(bench.Run(b), ENGINE_ERR_NOT_IMPLEMENTED);
            ++errors;
            ASSERT_EQ(bench.Errors().size(), errors);
            EXPECT_EQ(bench.Errors().back().result, ENGINE_ERR_NOT_IMPLEMENTED);
        }
        EXPECT_EQ(bench.Console().size(), console + 1) << "reported on the console once";
        // Only a block's own callback is called here; a null pointer can't be, and the engine's
        // empty one is not the plug-in's to test.
        if (d->prototype->callback && d->prototype->callback != &EngineEmptyCallback) {
            EngineBehaviorContext c;
            c.behavior = b;
            c.callbackMessage = ENGINE_MSG_PLAY;
            EXPECT_EQ(d->prototype->callback(c), 0);
        }
    }
    // Two errors for each listed name, so one name would give 2 and an empty list gives 0. A
    // listed name that matches no declaration is never run and leaves the total two short, which
    // shows up here.
    EXPECT_EQ(errors, 2 * notBuilt.size());
}

// Init and exit through the engine: its context start runs init, which starts the link; its
// close runs exit, which stops it. Both on the real clock.
class QuandelLifeCycle : public cabinet::testing::LinkTest {
protected:
    // The order matters. The link is created before the engine can call the plug-in's init, which
    // works on g_Motion, and the module is registered before a test creates a context, because
    // creating the context is what runs init.
    void SetUp() override {
        LinkTest::SetUp();
        CreateMotionLink();
        ASSERT_EQ(EngineStartUp(), ENGINE_OK);
        ASSERT_EQ(RegisterQuandelPlugin(EngineGetPluginManager()), ENGINE_OK);
    }
    // Undoes SetUp in reverse: the engine, which can call into the link, goes before the link
    // does.
    void TearDown() override {
        EngineShutdown();
        DestroyMotionLink();
        LinkTest::TearDown();
    }
};

TEST_F(QuandelLifeCycle, TheEngineStartsAndStopsTheLinkOnceEach) {
    EngineContext* context = nullptr;
    ASSERT_EQ(EngineCreateContext(&context, nullptr, 0), ENGINE_OK);
    // The enable command is the visible sign that init ran during context creation, as nothing in
    // this test starts the link itself.
    EXPECT_EQ(pty_.Receive(3), cabinet::testing::kEnableCommand);
    g_Motion->SetOutputs(0x25);  // stored; nothing sent before a frame
    // Switched on so that the final output command is checked while 3D mode is active. With 0x10
    // mixed in, the stored 0x25 would go out as 0x35; the check below expects plain 0x25.
    g_Motion->Set3DMode(1);
    // One input frame from the cabinet side shows that the link is really reading: it becomes
    // alive on the link's own time, hence the wait with Eventually.
    ASSERT_TRUE(pty_.Send(cabinet::testing::Input()));
    ASSERT_TRUE(Eventually([] { return g_Motion->LinkAlive(); }));
    ASSERT_EQ(EngineCloseContext(context), ENGINE_OK);
    const std::vector<cabsim::ParsedCommand> commands = Commands(pty_.Receive(13));
    // Stopping sends two commands in this order: the outputs, then the disable. The count is
    // asserted before either is indexed.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].kind, cabsim::CommandKind::kOutputOrAxis);
    EXPECT_EQ(commands[0].bits, 0x25) << "the stored bits, without 0x10";
    EXPECT_EQ(commands[1].kind, cabsim::CommandKind::kDisable);
    // Any byte after the disable would point to a second stop, so the line is watched a little
    // longer and must stay silent.
    EXPECT_TRUE(pty_.Receive(1, 200).empty()) << "exit ran once";
}

// Calls the two callbacks directly, without an engine context. The null argument shows that
// neither depends on it.
TEST_F(QuandelLifeCycle, InitAndExitAnswerZeroAndDriveTheLink) {
    EXPECT_EQ(PlatformPluginInit(nullptr), ENGINE_OK);
    EXPECT_EQ(pty_.Receive(3), cabinet::testing::kEnableCommand);
    EXPECT_EQ(PlatformPluginExit(nullptr), ENGINE_OK);
    const std::vector<cabsim::ParsedCommand> commands = Commands(pty_.Receive(13));
    ASSERT_EQ(commands.size(), 2u);
    // No outputs were set in this test, so the command sent ahead of the disable carries no bits.
    // It is sent all the same, not skipped because there is nothing to switch off.
    EXPECT_EQ(commands[0].bits, 0x00);
    EXPECT_EQ(commands[1].kind, cabsim::CommandKind::kDisable);
}

TEST_F(QuandelLifeCycle, WithoutADeviceInitStillAnswersZero) {
    // Points the link at a path that can't be opened. It must be set before the context is
    // created, since that is when init starts the link.
    plat::SetSettingOverride("VELMORA_COM1", "/nonexistent/com1");
    EngineContext* context = nullptr;
    ASSERT_EQ(EngineCreateContext(&context, nullptr, 0), ENGINE_OK);
    EXPECT_FALSE(g_Motion->LinkAlive());
    // The engine has already run init once for this context, so this is a second start after a
    // failed one. It must answer 0 as well, and so must the close, where exit stops a link that
    // never opened.
    EXPECT_EQ(PlatformPluginInit(context), ENGINE_OK);
    EXPECT_EQ(EngineCloseContext(context), ENGINE_OK);
}

// Coins end to end: the simulator on its own line sends five pulses for A and three for B; the
// blocks see them one per run.
class CoinsAgainstSimulator : public BlockBench {
protected:
    // Ends the simulator before the base class takes down the link and the bench, also when an
    // assertion has left the test early.
    void TearDown() override {
        // The guard is essential: kill with a pid of -1 would signal every process this user may
        // signal, and 0 the whole process group.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Collects the ended child, so that it doesn't stay behind as a zombie while the other
            // tests run.
            waitpid(pid_, nullptr, 0);
        }
        BlockBench::TearDown();
    }
    // Writes the scenario to a file in `dir`, runs the simulator on it and returns the line to
    // connect to, or an empty string on failure. The process id goes straight into pid_, so
    // TearDown can end the child whatever happens next.
    std::string StartSimulator(const std::string& scenario, const std::string& dir) {
        return cabinet::testing::SpawnSimulator(CABSIM_PATH, dir + "/coins.scn", scenario, {"--duration", "60000"},
                                                &pid_);
    }
    // -1 until a simulator has been started.
    pid_t pid_ = -1;
};

TEST_F(CoinsAgainstSimulator, FiveCoinsForAAndThreeForB) {
    // A writable array and not a pointer to a literal, because mkdtemp writes the final name over
    // the X characters.
    char pattern[] = "/tmp/quandel-coins-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // The scenario plays five pulses for A, three for B and only then sets ax to 77. That value
    // serves as an end marker: when it arrives, the pulses sent before it have arrived too.
    const std::string line = StartSimulator(
        "interval 10\nstream 100\ncoin A\ncoin A\ncoin A\ncoin A\ncoin A\ncoin B\ncoin B\ncoin B\nset ax=77\nstream 200\nend\n", dir);
    ASSERT_FALSE(line.empty());
    // Set before Start, so that the link opens the simulator's line and not the usual port.
    plat::SetSettingOverride("VELMORA_COM1", line);
    ASSERT_TRUE(g_Motion->Start());
    // Without this wait the runs below could come before the last pulses and count too few.
    ASSERT_TRUE(Eventually([] {
        int ax = 0;
        g_Motion->GetGunAX(&ax);
        return ax == 77;
    })) << "the scenario never reached its end";

    EngineBehavior* gun = Place("UserBB Coins Gun");
    EngineBehavior* totals = Place("UserBB Internal Coins");
    EngineBehavior* decA = Place("UserBB Internal Coins Dec A");
    ASSERT_TRUE(gun && totals && decA);
    int coinA = 0, coinB = 0;
    // Eight runs are enough even if each takes a single pulse, 5 + 3 = 8. Since the hits are
    // summed, a pulse reported twice would push a total over, and a lost one would leave it short.
    for (int run = 0; run < 8; ++run) {
        bench_->Activate(gun, 0);
        bench_->Run(gun);
        // Output 0 is "Coin A" and output 1 "Coin B"; each adds one when it fired in this run.
        coinA += bench_->Fired(gun, 0);
        coinB += bench_->Fired(gun, 1);
    }
    EXPECT_EQ(coinA, 5);
    EXPECT_EQ(coinB, 3);
    bench_->Activate(totals, 0);
    bench_->Run(totals);
    // Reading the pulses through the gun block has not used up the totals: they are still 5 and 3.
    EXPECT_EQ(OutputValues(totals), (std::vector<int32_t>{5, 3}));
    // Takes 2 from A only: 5 - 2 = 3, while B keeps its 3.
    ASSERT_TRUE(bench_->SetInput(decA, 0, "2"));
    bench_->Activate(decA, 0);
    bench_->Run(decA);
    bench_->Activate(totals, 0);
    bench_->Run(totals);
    EXPECT_EQ(OutputValues(totals), (std::vector<int32_t>{3, 3}));
    // The link lets go of the line before its directory is removed; the simulator itself is ended
    // in TearDown.
    g_Motion->Stop();
    std::error_code ec;
    // The form with an error code doesn't throw, so a directory that can't be removed doesn't fail
    // the test.
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
