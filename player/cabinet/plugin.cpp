// The "Quandel" plug-in: the information record, the init and exit callbacks, and the one table
// of the 28 block declarations from which every declaration function and prototype-creation
// function is made. Names, GUIDs, pins, defaults and flags are the games' file format.
#include "player/cabinet/plugin.h"

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "player/cabinet/blocks_2d.h"
#include "player/cabinet/hardware_blocks.h"
#include "player/cabinet/motion.h"
#include "player/cabinet/object_blocks.h"
#include "player/cabinet/system_blocks.h"
#include "player/cabinet/ray_block.h"

using namespace engine_types;

namespace {

// DeclarePins selects pins by these values, one pass per group of kinds, so the order of the
// enumerators has no effect on the order in which pins reach the engine.
enum class PinKind { kInput, kOutput, kInParameter, kSetting, kLocal, kOutParameter };

// One connection point of a block. It holds bare pointers to its texts, so whatever they point at
// must live as long as the table in Blocks(): string literals do, and ReaderPins keeps its
// generated names in static storage for this reason.
struct Pin {
    PinKind kind;
    const char* name;
    // Stays value-initialised for inputs and outputs, which are declared by name alone;
    // DeclarePins reads it only for the parameter kinds.
    EngineGuid type{};
    const char* defaultText = nullptr;  // null: no default
};

// Selects what CreatePrototypeOf registers: kNone makes no callback call at all, kEmpty registers
// the engine's EngineEmptyCallback with the row's mask, and kOwn registers the row's own function
// with that mask.
enum class CallbackKind { kNone, kEmpty, kOwn };

// Everything that tells one block from another. The rows are filled by position, so a field added
// or moved here has to be added or moved in each row of Blocks() as well; neighbours of the same
// type, such as the two GUIDs or the two flag words, would swap without a compile error.
struct BlockRow {
    const char* name;
    // Given to the prototype, while `name` goes to the declaration. The two are separate because
    // they can differ: the image block is declared as "UserBB Save Image" but its prototype is
    // "UserBB SaveImage".
    const char* prototypeName;
    EngineGuid guid;
    EngineGuid authorGuid;
    const char* authorName;
    uint32_t version;
    CK_CLASSID compatibleClass;
    const char* description;
    const char* category;
    // Set only for a block that depends on an engine manager, here the sound instance block; when
    // empty, DeclareOf declares no dependency.
    std::optional<EngineGuid> neededManager;
    std::vector<Pin> pins;
    // Empty means that the setter is not called, which is not the same as a value of 0. The copy
    // block gives 0u for its behaviour flags, so PrototypeSetBehaviorFlags does run for it, with
    // 0; the coin blocks leave them empty and it does not.
    std::optional<uint32_t> prototypeFlags;
    std::optional<uint32_t> behaviorFlags;
    EngineBehaviorFunction function;
    CallbackKind callbackKind;
    EngineBehaviorFunction callback;  // kOwn only
    // Read for kEmpty and kOwn; the kNone rows carry 0 here and it is never passed on.
    uint32_t callbackMask;
};

// Author GUID and author name are separate columns and do not determine each other: rows with
// kAuthorV carry two different names, and many rows with the name kAuthor have a GUID of their
// own.
constexpr EngineGuid kAuthorA{0x4E3D18B2, 0x08E70E77};
constexpr EngineGuid kAuthorV{0x56495254, 0x4F4F4C53};
constexpr const char* kAuthor = "brelmotavinquer";
constexpr const char* kCategory = "UserBBs";
constexpr uint32_t kAllMessages = 0xFFFFFFFF;
// Within the low 16 bits this leaves out bits 6, 7 and 13, and it has nothing above bit 15. It is
// narrower than kAllMessages, so exchanging the two changes which messages reach a callback.
constexpr uint32_t kUsualMessages = 0xDF3F;

// These small makers keep the table readable and set the kind, so a row cannot pair a name with
// the wrong group of fields. Inputs and outputs take no type and no default.
Pin In(const char* name) { return {PinKind::kInput, name}; }
Pin Out(const char* name) { return {PinKind::kOutput, name}; }
// Leaving out `def` stores null, which passes through DeclarePins to the engine as "no default".
// The same holds for the other parameter makers below.
Pin InParam(const char* name, EngineGuid type, const char* def = nullptr) {
    return {PinKind::kInParameter, name, type, def};
}
Pin Setting(const char* name, EngineGuid type, const char* def = nullptr) {
    return {PinKind::kSetting, name, type, def};
}
Pin Local(const char* name, EngineGuid type, const char* def = nullptr) { return {PinKind::kLocal, name, type, def}; }
Pin OutParam(const char* name, EngineGuid type, const char* def = nullptr) {
    return {PinKind::kOutParameter, name, type, def};
}

// Builds 35 pins: one input, two outputs and 32 integer output parameters named "byte1" to
// "byte32".
std::vector<Pin> ReaderPins() {
    std::vector<Pin> pins = {In("Read"), Out("Succeeded"), Out("Failed")};
    // Static because each Pin keeps only the c_str() pointer. With a local array the names would
    // be destroyed on return and the table would hold dangling pointers. The lambda fills the
    // array once, on the first call.
    static const std::array<std::string, 32> names = [] {
        std::array<std::string, 32> n;
        // Names count from 1 while the index counts from 0: i = 0 gives "byte1" and i = 31 gives
        // "byte32".
        for (int i = 0; i < 32; ++i) n[static_cast<size_t>(i)] = "byte" + std::to_string(i + 1);
        return n;
    }();
    // Taken by reference on purpose: a copy made in each round would die at the end of it and
    // leave its c_str() pointer dangling.
    for (const std::string& n : names) pins.push_back(OutParam(n.c_str(), kInteger));
    return pins;
}

// Takes the inputs from kGunVibrateInputs in that table's order, so input i of the block is entry
// i there. Reordering or inserting entries in that table therefore changes the input order of the
// block too.
std::vector<Pin> GunVibratePins() {
    std::vector<Pin> pins;
    for (const GunVibrateInput& in : kGunVibrateInputs) pins.push_back(In(in.name));
    pins.push_back(Out("Succeeded"));
    return pins;
}

// The behaviour functions and callbacks of the blocks built in their own files. A block added
// before it is built would point at NotBuiltBehavior (and NotBuiltCallback) here.
constexpr EngineBehaviorFunction kGetSystemDateTimeBehavior = GetSystemDateTimeBehavior;
constexpr EngineBehaviorFunction kIniFileBehavior = IniFileBehavior;
constexpr EngineBehaviorFunction kTimerBehavior = TimerBehavior;
constexpr EngineBehaviorFunction kTimerExBehavior = TimerExBehavior;
constexpr EngineBehaviorFunction kShutdownBehavior = ShutdownBehavior;
constexpr EngineBehaviorFunction kSaveImageBehavior = SaveImageBehavior;
constexpr EngineBehaviorFunction kDtBehavior = DtBehavior;
constexpr EngineBehaviorFunction kLoadSoundBehavior = LoadSoundBehavior;
constexpr EngineBehaviorFunction kPlaySoundInstanceBehavior = PlaySoundInstanceBehavior;
constexpr EngineBehaviorFunction kObjectLoaderBehavior = ObjectLoaderBehavior;
constexpr EngineBehaviorFunction kObjectLoaderCallback = ObjectLoaderCallback;
constexpr EngineBehaviorFunction kObjectCopyBehavior = ObjectCopyBehavior;
constexpr EngineBehaviorFunction kObjectCopyCallback = ObjectCopyCallback;
constexpr EngineBehaviorFunction kUnloadAllObjectsBehavior = UnloadAllObjectsBehavior;
constexpr EngineBehaviorFunction kText2DBehavior = Text2DBehavior;
constexpr EngineBehaviorFunction kText2DCallback = Text2DCallback;
// The drawing function serves directly as the behaviour function, so its name does not follow the
// pattern of the other aliases.
constexpr EngineBehaviorFunction kGaugeBehavior = GaugeDraw;
constexpr EngineBehaviorFunction kGaugeCallback = GaugeCallback;
constexpr EngineBehaviorFunction kRayIntersectionBehavior = RayIntersectionBehavior;

// "宋体" in code page 936.
constexpr const char* kSongTi = "\xCB\xCE\xCC\xE5";

// The table is a function-local static, built on the first call and constant from then on, so
// references to its rows stay valid until the program ends. Building it on demand also means that
// kDeclarations can be a compile-time constant without depending on when this table is
// initialised.
const std::vector<BlockRow>& Blocks() {
    // A row's position is its identity in the code: index N here is what Declare<N> and
    // CreatePrototype<N> look up, and blocks are registered in this order. In a row, the `{}`
    // before the pins means no needed manager, and the two entries after the pins are prototype
    // flags and behaviour flags, where `{}` means not set. Rows of kind kNone or kEmpty give
    // nullptr as callback. When adding or removing a row, change kBlockCount with it.
    static const std::vector<BlockRow> rows = {
        {"UserBB Reader", "UserBB Reader", {0x66B70F31, 0x7C457F66}, kAuthorA, kAuthor, 1, CKCID_BEOBJECT,
         "RS232 #1 Reader", kCategory, {}, ReaderPins(), {}, {}, ReaderBehavior, CallbackKind::kEmpty, nullptr,
         kUsualMessages},
        {"UserBB Coins", "UserBB Coins", {0x2CB34810, 0x34F443A4}, kAuthorA, kAuthor, 1, CKCID_BEOBJECT,
         "Platform Coins", kCategory, {}, {In("Check"), Out("Coin Insert")}, {}, {}, CoinsBehavior,
         CallbackKind::kEmpty, nullptr, kUsualMessages},
        {"UserBB Timer", "UserBB Timer", {0x5B4419B3, 0x20F34540}, kAuthorA, kAuthor, 1, CKCID_BEOBJECT, "Timer",
         kCategory, {},
         {In("In"), In("Loop In"), Out("Out"), Out("Loop Out"), InParam("Duration", kFloat),
          Local("Start Time", kInteger, "0"), OutParam("Time Float", kFloat), OutParam("Time Int", kInteger)},
         {}, {}, kTimerBehavior, CallbackKind::kEmpty, nullptr, kUsualMessages},
        {"UserBB INI File", "UserBB INI File", {0x54BA27D5, 0x29F2265C}, kAuthorA, kAuthor, 1, CKCID_BEOBJECT,
         "INI File Reader", kCategory, {},
         {In("Read"), In("Write"), Out("Succeeded"), Out("Failed"), InParam("File Path", kString),
          InParam("Section", kString), InParam("Key", kString), InParam("Value", kString),
          OutParam("String", kString), OutParam("Value", kInteger)},
         {}, {}, kIniFileBehavior, CallbackKind::kEmpty, nullptr, kUsualMessages},
        {"UserBB Coins Gun", "UserBB Coins Gun", {0x7D455DC5, 0x30565F8C}, kAuthorA, kAuthor, 1, CKCID_BEOBJECT,
         "Platform Coins Gun", kCategory, {}, {In("Check"), Out("Coin A"), Out("Coin B")}, {}, {},
         CoinsGunBehavior, CallbackKind::kEmpty, nullptr, kUsualMessages},
        {"UserBB Gun Error", "UserBB Gun Error", {0x5CC32148, 0x2AEB3E41}, kAuthorA, kAuthor, 1, CKCID_BEOBJECT,
         "Platform Gun Error", kCategory, {},
         {In("Get"), Out("OK"), Out("Error"), OutParam("Bonus Error", kInteger)}, {}, {}, GunErrorBehavior,
         CallbackKind::kEmpty, nullptr, kUsualMessages},
        {"UserBB Gun Status", "UserBB Gun Status", {0x45E1694B, 0x03C13D70}, kAuthorA, kAuthor, 1, CKCID_BEOBJECT,
         "Platform Gun Status", kCategory, {},
         {In("Force"), Out("Succeeded"), OutParam("Gun(A) Buttons", kInteger), OutParam("Gun(A) X-Axis", kInteger),
          OutParam("Gun(A) Y-Axis", kInteger), OutParam("Gun(B) Buttons", kInteger),
          OutParam("Gun(B) X-Axis", kInteger), OutParam("Gun(B) Y-Axis", kInteger)},
         {}, {}, GunStatusBehavior, CallbackKind::kEmpty, nullptr, kUsualMessages},
        {"UserBB Gun Vibrate", "UserBB Gun Vibrate", {0x03116B02, 0x0D411C1E}, kAuthorA, kAuthor, 1,
         CKCID_BEOBJECT, "Platform Gun Vibrate", kCategory, {}, GunVibratePins(), {}, {}, GunVibrateBehavior,
         CallbackKind::kOwn, GunVibrateCallback, kUsualMessages},
        {"UserBB Shutdown", "UserBB Shutdown", {0x212438E0, 0x5BB07A3E}, kAuthorA, kAuthor, 1, CKCID_BEOBJECT,
         "Platform Shutdown", kCategory, {}, {In("Shutdown"), Out("Succeeded"), Out("Failed")}, {}, {},
         kShutdownBehavior, CallbackKind::kEmpty, nullptr, kUsualMessages},
        {"UserBB Stereo", "UserBB Stereo", {0x3B893A45, 0x7B5B3195}, kAuthorA, kAuthor, 1, CKCID_BEOBJECT,
         "Platform Stereo", kCategory, {}, {In("Stereo Enable"), In("Stereo Disable"), Out("Succeeded")}, {}, {},
         StereoBehavior, CallbackKind::kEmpty, nullptr, kUsualMessages},
        {"UserBB GetSystemDateTime", "UserBB GetSystemDateTime", {0x7C073E05, 0x2DCC3BB2}, kAuthorV, kAuthor,
         0x00010000, CKCID_BEOBJECT, "Get System DateTime.", kCategory, {},
         {In("In"), Out("Out"), OutParam("Year", kInteger), OutParam("Month", kInteger), OutParam("Day", kInteger),
          OutParam("Hour", kInteger), OutParam("Minute", kInteger), OutParam("Second", kInteger)},
         1u, {}, kGetSystemDateTimeBehavior, CallbackKind::kNone, nullptr, 0},
        {"UserBB Save Image", "UserBB SaveImage", {0x17BC7F2D, 0x11576126}, {0x6068566D, 0x0E5B2C63}, kAuthor,
         0x00010000, CKCID_BEOBJECT, "Save BMP,TGA,JPG,PNG and GIF Image to Disk File.", kCategory, {},
         {In("In"), Out("Success"), Out("Error"), InParam("Image", kTexture), InParam("DiskFile", kString, "Image.bmp"),
          OutParam("OutErr", kString)},
         1u, {}, kSaveImageBehavior, CallbackKind::kNone, nullptr, 0},
        {"UserBB Play Sound Instance", "UserBB Play Sound Instance", {0x02FE761C, 0x6BA37EC3},
         {0x0E1D6E28, 0x25166EE2}, kAuthor, 0x00010000, CKCID_WAVESOUND,
         "Plays the totality of a sound once, optionally attaching it to an object.", kCategory,
         EngineGuid{0xDCE135F6, 0x00000000},
         {In("Play"), Out("Start Playing"), Out("End Playing"), InParam("2D", kBoolean, "FALSE"),
          InParam("Object", kEntity3D), InParam("Position", kVector, "0,0,0"), InParam("Direction", kVector, "0,0,1"),
          InParam("Min Delay", kFloat, "0"), InParam("Volume", kFloat, "1"), OutParam("Position", kInteger),
          OutParam("Length", kInteger)},
         1u, 0x40000u, kPlaySoundInstanceBehavior, CallbackKind::kNone, nullptr, 0},
        {"UserBB 2D Text CN", "UserBB 2D Text CN", {0x5EA9130D, 0x57F841CA}, {0x72B97FEE, 0x7B9F3B02}, kAuthor,
         0x00010000, CKCID_2DENTITY, "2D Text Display to target(2DFrame) CN", kCategory, {},
         {In("On"), In("Off"), Out("Exit On"), Out("Exit Off"), InParam("Font Name", kString, kSongTi),
          InParam("Font Weight", kFontWeight, "NORMAL"), InParam("Italic", kBoolean, "FALSE"),
          InParam("Underline", kBoolean, "FALSE"), InParam("Alignment", kSpriteTextAlignment, "Left"),
          InParam("Font Size", kInteger, "12"), InParam("Offset", kVector2D), InParam("Color", kColor),
          InParam("Text", kString), Local("Sprite Text", kSpriteTextHolder)},
         1u, 0x40000u, kText2DBehavior, CallbackKind::kOwn, kText2DCallback, kAllMessages},
        {"UserBB Internal Coins", "UserBB Internal Coins", {0x2AE96CC3, 0x7A706886}, {0x4DAC0BA2, 0x78CD075D},
         kAuthor, 0x00010000, CKCID_BEOBJECT, "UserBB Internal Coins", kCategory, {},
         {In("In"), Out("Out"), OutParam("CoinsA", kInteger), OutParam("CoinsB", kInteger)}, 1u, {},
         InternalCoinsBehavior, CallbackKind::kNone, nullptr, 0},
        {"UserBB Internal Coins Dec A", "UserBB Internal Coins Dec A", {0x79A52F22, 0x25D46947},
         {0x53642303, 0x173C4921}, kAuthor, 0x00010000, CKCID_BEOBJECT, "UserBB Internal Coins Dec A", kCategory,
         {}, {In("In"), Out("Out"), InParam("Coins", kInteger, "0")}, 1u, {}, InternalCoinsDecABehavior,
         CallbackKind::kNone, nullptr, 0},
        {"UserBB Internal Coins Dec B", "UserBB Internal Coins Dec B", {0x5003132D, 0x297E1D32},
         {0x63656C43, 0x403A1C60}, kAuthor, 0x00010000, CKCID_BEOBJECT, "UserBB Internal Coins Dec B", kCategory,
         {}, {In("In"), Out("Out"), InParam("Coins", kInteger, "0")}, 1u, {}, InternalCoinsDecBBehavior,
         CallbackKind::kNone, nullptr, 0},
        {"UserBB UnLoad All Objects", "UserBB UnLoad All Objects", {0x427F49C1, 0x0D232C44},
         {0x4B85016F, 0x29377543}, kAuthor, 0x00010000, CKCID_BEOBJECT, "UserBB UnLoad All Objects", kCategory, {},
         {In("In"), Out("Success"), Out("Failed")}, 1u, {}, kUnloadAllObjectsBehavior, CallbackKind::kNone,
         nullptr, 0},
        {"UserBB Gauge", "UserBB Gauge", {0x148328B2, 0x3D835407}, {0x657B3622, 0x0637227F}, "Tandrimo", 0x00010000,
         CKCID_2DENTITY, "UserBB Displays a progression bar.", "Visuals/2D", {},
         {In("On"), In("Off"), Out("Exit On"), Out("Exit Off"), InParam("Bar Progression", kPercentage, "100"),
          InParam("Orientation", kSpriteTextAlignment, "4"), InParam("Stretch", kBoolean, "TRUE"),
          Local("Full Rectangle", kRectangle, "")},
         {}, 0x40000u, kGaugeBehavior, CallbackKind::kOwn, kGaugeCallback, kAllMessages},
        {"UserBB Load Sound", "UserBB Load Sound", {0x15AF13E4, 0x7EDF008E}, {0x5D4B580E, 0x752033A3}, kAuthor,
         0x00010000, CKCID_BEOBJECT, "UserBB Load Sound", kCategory, {},
         {In("Play"), In("Stop"), Out("Success"), Out("Error"), InParam("WavFile", kString, "Load.wav"),
          OutParam("OutErr", kString)},
         1u, {}, kLoadSoundBehavior, CallbackKind::kNone, nullptr, 0},
        {"UserBB TimerEx", "UserBB TimerEx", {0x4FC911AC, 0x111E0FC1}, {0x30DA78A7, 0x689E66C7}, kAuthor, 0x00010005,
         CKCID_BEOBJECT, "Waits (throw looping) for a given time to has elapsed.", kCategory, {},
         {In("In"), In("Loop In"), Out("Out"), Out("Loop Out"), InParam("Duration", kTime, "0m 3s 0ms"),
          Local("Start Time", kInteger, "0"), OutParam("Elapsed", kTime, "0m 0s 0ms"), OutParam("Percent", kFloat)},
         1u, {}, kTimerExBehavior, CallbackKind::kEmpty, nullptr, kAllMessages},
        {"UserBB DT", "UserBB DT", {0x798E0C06, 0x31406E0D}, {0x0C397EB1, 0x23E55F85}, kAuthor, 0x00010000,
         CKCID_BEOBJECT, "DT", kCategory, {},
         {In("In"), Out("Out"), InParam("TraceStr", kString, ""), InParam("Error", kBoolean, "FALSE")}, 1u, {},
         kDtBehavior, CallbackKind::kNone, nullptr, 0},
        {"UserBB Object Loader", "UserBB Object Loader", {0x7A80555C, 0x60C86D7B}, {0x1432562A, 0x7390468E}, kAuthor,
         0x00010000, CKCID_BEOBJECT, "Loads a local file, containing one or more objects", kCategory, {},
         {In("Load"), In("Unload"), Out("Loaded"), Out("Loading"), Out("Unloaded"), Out("Failed"),
          InParam("File", kString), InParam("Master Object Name", kString),
          InParam("Filter Class", kRegisteredClass, "3D Object"), InParam("Add To Current Scene", kBoolean, "TRUE"),
          InParam("Reuse Meshes", kBoolean, "TRUE"), InParam("Reuse Materials/Textures", kBoolean, "TRUE"),
          Setting("Dynamic", kBoolean, "TRUE"), Setting("Keep Starting Activity Status", kBoolean, "FALSE"),
          OutParam("Loaded Objects", kObjectArray), OutParam("Master Object", kObject)},
         1u, {}, kObjectLoaderBehavior, CallbackKind::kOwn, kObjectLoaderCallback, kAllMessages},
        {"UserBB Object Copy", "UserBB Object Copy", {0x7EEF23BF, 0x293F7413}, {0x2DB611E2, 0x6F544E70}, kAuthor,
         0x00020000, CKCID_BEOBJECT, "UserBB Object Copy", kCategory, {},
         {In("In"), Out("Copied"), Out("Copying"), Out("Failed"), InParam("Dependency Options", kCopyDependencies),
          InParam("Original", kBeObject), Setting("Dynamic", kBoolean, "TRUE"),
          Setting("Awake Object", kBoolean, "TRUE"), OutParam("Copy", kBeObject)},
         1u, 0u, kObjectCopyBehavior, CallbackKind::kOwn, kObjectCopyCallback, 0x400},
        {"UserBB Ray Intersection", "UserBB Ray Intersection", {0x305D48CE, 0x216D1509}, kAuthorV, "Virtools",
         0x00010000, CKCID_BEOBJECT,
         "Returns the nearest object intersected by the ray, the position of the intersection point and the normal "
         "at this point.",
         kCategory, {},
         {In("In"), Out("True"), Out("False"), InParam("Ray Origin", kVector, "0,0,0"),
          InParam("Ray Direction", kVector, "0,0,1"), InParam("Referential", kEntity3D), InParam("Depth", kFloat, "100"),
          InParam("Filter", kGroup), Setting("Output Param Update", kBoolean, "TRUE"),
          Setting("Skip Owner", kBoolean, "TRUE"), Setting("Skip Transparent", kBoolean, "FALSE"),
          Setting("Local Output", kBoolean, "FALSE"), OutParam("Object Intersected", kEntity3D),
          OutParam("Face Index", kInteger), OutParam("Nearest Vertex Index", kInteger),
          OutParam("Intersection Point", kVector), OutParam("Intersection Normal", kVector),
          OutParam("Distance", kFloat), OutParam("Body Part", kEntity3D), OutParam("UV Coordinates", kVector2D, "0,0")},
         1u, 0x40000u, kRayIntersectionBehavior, CallbackKind::kNone, nullptr, 0},
        {"UserBB HardWare Plat Control", "UserBB HardWare Plat Control", {0x722C0607, 0x0BB56FB1},
         {0x23012A9B, 0x004B70B8}, kAuthor, 0x00010000, CKCID_BEOBJECT, "UserBB HardWare Plat Control", kCategory,
         {},
         {In("In"), Out("Out"), InParam("Axis1", kInteger, "0"), InParam("Axis2", kInteger, "0"),
          InParam("Axis3", kInteger, "0"), InParam("Axis4", kInteger, "0")},
         1u, {}, PlatControlBehavior, CallbackKind::kNone, nullptr, 0},
        {"UserBB HardWare Axis Distance", "UserBB HardWare Axis Distance", {0x297F40BE, 0x7198155C},
         {0x618C5161, 0x7CC92BD6}, kAuthor, 0x00010000, CKCID_BEOBJECT, "UserBB HardWare Axis Distance", kCategory,
         {},
         {In("In"), Out("Success"), Out("Fail"), OutParam("Axis 1 Min", kInteger), OutParam("Axis 1 Max", kInteger),
          OutParam("Axis 2 Min", kInteger), OutParam("Axis 2 Max", kInteger), OutParam("Axis 3 Min", kInteger),
          OutParam("Axis 3 Max", kInteger), OutParam("Axis 4 Min", kInteger), OutParam("Axis 4 Max", kInteger)},
         1u, {}, AxisDistanceBehavior, CallbackKind::kNone, nullptr, 0},
        {"UserBB HardWare Wheel", "UserBB HardWare Wheel", {0x09235B7B, 0x04890091}, {0x28D13786, 0x50E3215D},
         kAuthor, 0x00010000, CKCID_BEOBJECT, "UserBB HardWare Wheel", kCategory, {},
         {In("In"), Out("Out"), OutParam("Rotate", kInteger), OutParam("Speed", kInteger)}, 1u, {}, WheelBehavior,
         CallbackKind::kNone, nullptr, 0},
    };
    return rows;
}

// Must equal the number of rows in Blocks(). It is a separate constant because the template
// sequence below needs the count at compile time, while the vector's size exists only at run time;
// PlatformPluginRegisterBehaviors compares the two.
constexpr int kBlockCount = 28;

// Declares the row's pins in the engine's order: inputs, outputs, input parameters, settings
// and locals (in table order), output parameters.
void DeclarePins(EnginePrototype* p, const std::vector<Pin>& pins) {
    // One pass per kind lets a row list its pins in any mixture and still reach the engine
    // grouped. Within a kind the table order is kept: for "UserBB Timer", "In" is declared as the
    // first input and "Loop In" as the second, then "Out" and "Loop Out" as the first and second
    // outputs.
    for (const Pin& pin : pins)
        if (pin.kind == PinKind::kInput) PrototypeDeclareInput(p, pin.name);
    for (const Pin& pin : pins)
        if (pin.kind == PinKind::kOutput) PrototypeDeclareOutput(p, pin.name);
    for (const Pin& pin : pins)
        if (pin.kind == PinKind::kInParameter) PrototypeDeclareInParameter(p, pin.name, pin.type, pin.defaultText);
    // Settings and locals share one pass so that they keep their order relative to each other. Two
    // passes would put every setting ahead of every local, whatever the row says.
    for (const Pin& pin : pins) {
        if (pin.kind == PinKind::kSetting) PrototypeDeclareSetting(p, pin.name, pin.type, pin.defaultText);
        if (pin.kind == PinKind::kLocal) PrototypeDeclareLocalParameter(p, pin.name, pin.type, pin.defaultText);
    }
    for (const Pin& pin : pins)
        if (pin.kind == PinKind::kOutParameter) PrototypeDeclareOutParameter(p, pin.name, pin.type, pin.defaultText);
}

// Turns a row into a finished prototype: pins first, then flags, the behaviour function and the
// callback. `out` is written only at the end, so on failure the caller's pointer is left as it
// was.
CKERROR CreatePrototypeOf(const BlockRow& row, EnginePrototype** out) {
    EnginePrototype* p = CreateBehaviorPrototype(row.prototypeName);
    if (!p) return ENGINE_ERR_NO_PROTOTYPE;
    DeclarePins(p, row.pins);
    // Tests whether the optional holds a value, not whether the value is non-zero, so an explicit
    // 0 is still passed to the engine.
    if (row.prototypeFlags) PrototypeSetFlags(p, *row.prototypeFlags);
    if (row.behaviorFlags) PrototypeSetBehaviorFlags(p, *row.behaviorFlags);
    PrototypeSetFunction(p, row.function);
    // The row's `callback` is looked at only for kOwn, so a kOwn row has to supply one; its null
    // in the other rows never reaches the engine.
    switch (row.callbackKind) {
    case CallbackKind::kNone:
        break;
    case CallbackKind::kEmpty:
        // Registered with a mask although it is the engine's empty callback, so such a block
        // differs from a kNone block, for which PrototypeSetCallback is not called.
        PrototypeSetCallback(p, EngineEmptyCallback, row.callbackMask, nullptr);
        break;
    case CallbackKind::kOwn:
        PrototypeSetCallback(p, row.callback, row.callbackMask, nullptr);
        break;
    }
    *out = p;
    return ENGINE_OK;
}

// The engine's creation function takes nothing but the out pointer, so it cannot be told which
// block is meant. Compiling one function per row puts the row index into the function itself:
// CreatePrototype<2> builds the prototype of "UserBB Timer", the third row.
template <int N>
CKERROR CreatePrototype(EnginePrototype** out) {
    // The index is not range-checked here; it holds because N stays below kBlockCount and
    // registration goes ahead only when the table has exactly that many rows.
    return CreatePrototypeOf(Blocks()[N], out);
}

// Fills in what identifies a block: names, GUIDs, version, category and compatible class. Pins,
// flags and the behaviour function are not part of it; they reach the engine when it calls
// `creation`, which runs CreatePrototypeOf on the same row.
EngineDeclaration* DeclareOf(const BlockRow& row, EnginePrototypeFunction creation) {
    EngineDeclaration* d = CreateObjectDeclaration(row.name);
    DeclarationSetType(d, ENGINE_PLUGIN_BEHAVIOR);
    DeclarationSetDescription(d, row.description);
    DeclarationSetCategory(d, row.category);
    DeclarationSetGuid(d, row.guid);
    DeclarationSetAuthorGuid(d, row.authorGuid);
    DeclarationSetAuthorName(d, row.authorName);
    DeclarationSetVersion(d, row.version);
    DeclarationSetCreationFunction(d, creation);
    DeclarationSetCompatibleClassId(d, row.compatibleClass);
    // Dereferenced only after the check, since reading an empty optional is undefined behaviour.
    if (row.neededManager) DeclarationNeedManager(d, *row.neededManager);
    return d;
}

// Uses the same N for the row and for the creation function, which is what ties a declaration to
// its own prototype.
template <int N>
EngineDeclaration* Declare() {
    return DeclareOf(Blocks()[N], CreatePrototype<N>);
}

using DeclarationFunction = EngineDeclaration* (*)();

// The sequence argument is unnamed because only its type matters: it lets the compiler deduce N...
// and expand the list. For the sequence 0 to 27 the result is {Declare<0>, Declare<1>, and so on
// up to Declare<27>}.
template <int... N>
constexpr std::array<DeclarationFunction, sizeof...(N)> MakeDeclarations(std::integer_sequence<int, N...>) {
    return {Declare<N>...};
}

// Holds only function addresses, so it is complete at compile time and does not touch Blocks()
// until one of the functions is called.
constexpr auto kDeclarations = MakeDeclarations(std::make_integer_sequence<int, kBlockCount>{});

// The one record that PlatformPluginGetInfo fills and hands out by address. Static storage keeps
// that pointer valid after the call, and repeated calls write the same values into it.
EnginePluginInfo g_info;

}  // namespace

// The module holds a single plug-in, so any index but 0 answers null. The record is filled on each
// successful call rather than at start-up, so callers must go through this function to see it
// complete.
const EnginePluginInfo* PlatformPluginGetInfo(int index) {
    if (index != 0) return nullptr;
    g_info.guid = EngineGuid(0x37491557, 0x6C6235E6);
    g_info.type = ENGINE_PLUGIN_BEHAVIOR;
    g_info.version = 0x00010000;
    g_info.description = "Platform Controller";
    g_info.author = "brelmotavinquer";
    g_info.summary = "Game Platform";
    // The engine learns of the init and exit callbacks only through this record;
    // RegisterQuandelPlugin does not pass them separately.
    g_info.init = PlatformPluginInit;
    g_info.exit = PlatformPluginExit;
    std::memset(g_info.text, 0, sizeof g_info.text);
    return &g_info;
}

// Answers ENGINE_OK in all cases, also when there is no motion object to start, so the motion
// hardware never keeps the plug-in from loading.
CKERROR PlatformPluginInit(EngineContext*) {
    // A failed start is not reported: without a cabinet the blocks run inert.
    if (g_Motion) (void)g_Motion->Start();
    return ENGINE_OK;
}

// Runs Stop() whether or not the earlier Start() succeeded, because that result is not kept;
// Stop() has to cope with a motion object that never started. The object itself is not deleted
// here.
CKERROR PlatformPluginExit(EngineContext*) {
    if (g_Motion) g_Motion->Stop();
    return ENGINE_OK;
}

// Checks the sizes before adding anything, so a mismatch leaves the list untouched. With too few
// rows a generated function would index past the end of the table; with too many, say 29 rows for
// 28 functions, the last block would silently be missing. It uses neither g_info nor g_Motion, so
// a test bench can register the blocks without running the init callback.
void PlatformPluginRegisterBehaviors(EngineDeclarationList* list) {
    // The table and its generated functions go together; a row without its functions is a build fault.
    if (Blocks().size() != kDeclarations.size()) throw std::logic_error("Quandel: declaration table and functions differ");
    // Calls each Declare<N> in turn, so the list receives the blocks in table order.
    for (DeclarationFunction declare : kDeclarations) DeclarationListAdd(list, declare());
}

// Registers in two steps: first the entry with its information record and declaration function,
// then the plug-in under its name.
CKERROR RegisterQuandelPlugin(EnginePluginManager* pm) {
    const CKERROR r = PluginManagerAddStaticEntry(pm, 0, PlatformPluginGetInfo(0), PlatformPluginRegisterBehaviors,
                                                  nullptr);
    // If the entry could not be added, the second step is skipped and the first error is returned.
    if (r != ENGINE_OK) return r;
    return PluginManagerRegisterStatic(pm, "Quandel", 1);
}

// Reports an error on every run, so a block that points here shows up as not implemented instead
// of appearing to work.
int NotBuiltBehavior(const EngineBehaviorContext&) { return ENGINE_ERR_NOT_IMPLEMENTED; }

// Answers normal completion, unlike the behaviour above, so the messages sent to such a block do
// not count as failures.
int NotBuiltCallback(const EngineBehaviorContext&) { return ENGINE_BEHAVIOR_DONE; }
