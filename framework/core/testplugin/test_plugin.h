// What the registry's tests share with the test plug-in libraries: the interfaces and ids the
// plug-ins serve, and the registry key through which the tests switch the plug-ins' behaviour
// and read their counters. The counters live in the platform's registry tree, so they outlive
// the library mappings that set them; they are read-modify-write, so only one framework object
// at a time may drive a plug-in whose counting is switched on.
#pragma once

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/codec.h"
#include "framework/include/velmora/plugin.h"

// The one face of every test object: a value telling which class and module made it.
struct ITestObject : IUnknown {
    // 100 * variant + class index.
    virtual int STDMETHODCALLTYPE Value() = 0;
};

namespace testplugin {

// The classes of a test plug-in, in the order its registration object lists them.
enum Class : int {
    kCodec,      // the image codec kind
    kGamma,      // three ordinary interfaces, listed out of their GUID order
    kAlpha,
    kBeta,
    kDual0,      // two classes for one interface id
    kDual1,
    kThrowing,   // its factory throws std::bad_alloc
    kReentrant,  // its Attach calls back into the framework
    kClassCount,
};

// Interface ids. The last byte orders them in the registry's GUID order (Alpha, Beta, then the
// image codec kind, Gamma, Dual, Throwing, Reentrant); their first words run the other way, so
// a byte-wise order would differ.
VELMORA_GUID(IID_TestAlpha, 0x70000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10);
VELMORA_GUID(IID_TestBeta, 0x60000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20);
VELMORA_GUID(IID_TestGamma, 0x50000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x30);
VELMORA_GUID(IID_TestDual, 0x40000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40);
VELMORA_GUID(IID_TestThrowing, 0x30000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50);
VELMORA_GUID(IID_TestReentrant, 0x20000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60);

inline constexpr GUID kClassIids[kClassCount] = {
    IID_ICoImagePlugin, IID_TestGamma, IID_TestAlpha, IID_TestBeta,
    IID_TestDual,       IID_TestDual,  IID_TestThrowing, IID_TestReentrant,
};

// The class id of class `index` of plug-in variant `variant`.
constexpr CLSID ClassId(int variant, int index) {
    return {0x7E570000u + DWORD(index), 0x1234, 0x5678,
            {0x9A, 0xBC, 0xDE, 0xF0, 0x00, 0x00, BYTE(index), BYTE(variant)}};
}

// The module id of plug-in variant `variant`.
constexpr GUID ModuleId(int variant) {
    return {0x7E57D00Du, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, BYTE(variant)}};
}

// --- Codecs ---------------------------------------------------------------------------------------
// The test codecs are real codecs of the three kinds (framework/include/velmora/codec.h). Each
// has one format; it loads (Load, Open) a file that begins with its kind's signature into a
// loaded object (ITestObject under IID_TestLoaded, Value 100 * variant + 10 + kind) and refuses
// anything else with E_FAIL; Save and SaveAs write the signature and the object's value. The
// image codec of every variant is the class kCodec above; a variant built with PLUGIN_CODECS
// lists only the three codecs.
enum CodecKind : int { kImageKind, kMediaKind, kMusicKind, kKindCount };

inline constexpr GUID kCodecKindIids[kKindCount] = {IID_ICoImagePlugin, IID_ICoMediaPlugin, IID_ICoMusicPlugin};
inline constexpr const WCHAR* kCodecDescriptions[kKindCount] = {u"Bitmap", u"Test media", u"Test music"};
inline constexpr const WCHAR* kCodecExtensions[kKindCount] = {u"*.bmp;*.dib", u"*.tmv", u"*.tmu"};
inline constexpr const char* kCodecSignatures[kKindCount] = {"BM", "TMV", "TMU"};

// {7E57C0DE-0000-0000-0000-00000000AA01}
VELMORA_GUID(IID_TestLoaded, 0x7E57C0DE, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0x01);

// The class id of the codec of `kind` in plug-in variant `variant`.
constexpr CLSID CodecClassId(int variant, int kind) {
    return kind == kImageKind ? ClassId(variant, kCodec) : ClassId(variant, 16 + kind);
}

// The value of what the codec of `kind` in `variant` loads.
constexpr int LoadedValue(int variant, int kind) { return 100 * variant + 10 + kind; }

// Registry: HKEY_CURRENT_USER\Software\VelmoraTestPlugins\<key of the variant>.
inline constexpr const WCHAR* kRegistryRoot = u"Software\\VelmoraTestPlugins";

// DWORD switches, read when the library loads ("TestMode") or when used (the others, in test
// mode only: without "TestMode" the plug-in reads and counts nothing, as benchmarks want).
inline constexpr const WCHAR* kTestMode = u"TestMode";
inline constexpr const WCHAR* kBusy = u"Busy";                       // DllCanUnloadNow: S_FALSE
inline constexpr const WCHAR* kGetInfo = u"GetInfo";                 // 1 fails, 2 throws
inline constexpr const WCHAR* kEndlessClasses = u"EndlessClasses";   // GetClass never fails
inline constexpr const WCHAR* kRefuseRegistration = u"RefuseRegistration";
inline constexpr const WCHAR* kFailInit0 = u"FailInit0";             // Dual0's Initialize: E_FAIL
inline constexpr const WCHAR* kFailInit1 = u"FailInit1";             // Dual1's Initialize: E_FAIL
inline constexpr const WCHAR* kHoldCodec = u"HoldCodec";             // the codec's Initialize locks
inline constexpr const WCHAR* kCodecCallsBack = u"CodecCallsBack";   // the codec's Attach calls back
inline constexpr const WCHAR* kCodecThrows = u"CodecThrows";         // Load and Open throw
// REG_SZ: the pattern the re-entrant class's Attach registers.
inline constexpr const WCHAR* kReentrantPattern = u"ReentrantPattern";

// DWORD counters and results.
inline constexpr const WCHAR* kLoads = u"Loads";              // fresh loads (library constructors)
inline constexpr const WCHAR* kConstructed = u"Constructed";  // objects made
inline constexpr const WCHAR* kAttached = u"Attached";        // Attach calls
inline constexpr const WCHAR* kInitNotAttached = u"InitNotAttached";  // Initialize before Attach
inline constexpr const WCHAR* kCodecsMade = u"CodecsMade";   // codecs of every kind
inline constexpr const WCHAR* kCodecsGone = u"CodecsGone";   // codecs destroyed
inline constexpr const WCHAR* kCodecCalls = u"CodecCalls";   // Load and Open calls
inline constexpr const WCHAR* kGetClassCalls = u"GetClassCalls";  // of the last registration object
inline constexpr const WCHAR* kReentrantCreate = u"ReentrantCreate";      // HRESULTs of the callbacks
inline constexpr const WCHAR* kReentrantFree = u"ReentrantFree";
inline constexpr const WCHAR* kReentrantRegister = u"ReentrantRegister";

// Exported besides the two entry points: gives back the lock that kHoldCodec took.
typedef void (*ReleaseHoldFn)();
inline constexpr const char* kReleaseHoldExport = "TestPluginReleaseHold";

}  // namespace testplugin
