// The hardware blocks: each run reads or commands the cabinet link and fires its outputs. Pin
// indices follow the prototypes of plugin.cpp. A block that finds no link (g_Motion null) uses
// the values a link without a frame would give: gun error 1, everything else 0.
#include "player/cabinet/hardware_blocks.h"

#include "player/cabinet/motion.h"

namespace {

// The link may be absent, so the blocks ask for it on each run and test for null before use.
CMotion* Link() { return g_Motion; }

EngineBehavior* Self(const EngineBehaviorContext& c) { return c.behavior; }

// Process-wide output byte of "UserBB Gun Vibrate"; only the engine thread touches it.
uint8_t g_gunVibrateBits = 0;

// A failed read counts as 0, so a coin block then takes off 0 and an axis is sent as 0.
int32_t IntInput(const EngineBehavior* b, int index) {
    int32_t value = 0;
    if (BehaviorGetInputValue(b, index, &value) != ENGINE_OK) return 0;
    return value;
}

}  // namespace

// The position in this table is the input pin index that GunVibrateBehavior tests, so the order
// must match the prototype's pins. An on row and its off row share one bit, and the later row
// wins.
const GunVibrateInput kGunVibrateInputs[kGunVibrateInputCount] = {
    {"Gun A Vibrate Enable", motion_bits::kGunAVibrate, true},
    {"Gun B Vibrate Enable", motion_bits::kGunBVibrate, true},
    {"Gun A Vibrate Disable", motion_bits::kGunAVibrate, false},
    {"Gun B Vibrate Disable", motion_bits::kGunBVibrate, false},
    {"Gun A Light On", motion_bits::kGunALight, true},
    {"Gun B Light On", motion_bits::kGunBLight, true},
    {"Gun A Light Off", motion_bits::kGunALight, false},
    {"Gun B Light Off", motion_bits::kGunBLight, false},
    {"3D Mode On", motion_bits::k3DMode, true},
    {"3D Mode Off", motion_bits::k3DMode, false},
    {"Plat Light On", motion_bits::kPlatformLight, true},
    {"Plat Light Off", motion_bits::kPlatformLight, false},
    {"Gun A Play", motion_bits::kGunAPlay, true},
    {"Gun A Stop", motion_bits::kGunAPlay, false},
    {"Gun B Play", motion_bits::kGunBPlay, true},
    {"Gun B Stop", motion_bits::kGunBPlay, false},
};

uint8_t GunVibrateOutputBits() { return g_gunVibrateBits; }

int ReaderBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    // Without an active input the 32 outputs keep their earlier values and nothing fires.
    if (!BehaviorIsInputActive(b, 0)) return ENGINE_BEHAVIOR_DONE;
    BYTE bytes[32] = {};
    if (CMotion* link = Link()) link->GetAuxiliary(bytes, 32);
    for (int i = 0; i < 32; ++i) BehaviorSetOutputValue(b, i, static_cast<int32_t>(bytes[i]));
    BehaviorActivateInput(b, 0, false);
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}

int CoinsBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    CMotion* link = Link();
    // The output fires only when TakeCoin reports a coin; a run without one ends silently, with
    // the input cleared all the same.
    if (link && link->TakeCoin()) BehaviorActivateOutput(b, 0, true);
    BehaviorActivateInput(b, 0, false);
    return ENGINE_BEHAVIOR_DONE;
}

int CoinsGunBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    if (CMotion* link = Link()) {
        // The two sides are polled independently, so one run can fire both outputs.
        if (link->TakeCoinA()) BehaviorActivateOutput(b, 0, true);
        if (link->TakeCoinB()) BehaviorActivateOutput(b, 1, true);
    }
    BehaviorActivateInput(b, 0, false);
    return ENGINE_BEHAVIOR_DONE;
}

int InternalCoinsBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    CMotion* link = Link();
    BehaviorSetOutputValue(b, 0, static_cast<int32_t>(link ? link->GetCoinsA() : 0));
    BehaviorSetOutputValue(b, 1, static_cast<int32_t>(link ? link->GetCoinsB() : 0));
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}

int InternalCoinsDecABehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    // The output below fires with or without a link, so the graph goes on even when no count was
    // lowered.
    if (CMotion* link = Link()) link->DecCoinsA(IntInput(b, 0));
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}

int InternalCoinsDecBBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    if (CMotion* link = Link()) link->DecCoinsB(IntInput(b, 0));
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}

int GunErrorBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    int code = 1;  // what a link without a frame reports
    if (CMotion* link = Link()) link->GetGunError(&code);
    BehaviorSetOutputValue(b, 0, static_cast<int32_t>(code));
    // Exactly one output fires: 0 for code 0, 1 for any other code. With no link the starting
    // value 1 stands, so the error output is taken.
    BehaviorActivateOutput(b, code != 0 ? 1 : 0, true);
    BehaviorActivateInput(b, 0, false);
    return ENGINE_BEHAVIOR_DONE;
}

int GunStatusBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    int values[6] = {};
    if (CMotion* link = Link()) {
        // The array index is also the output pin index: gun A fills 0 to 2 and gun B fills 3 to 5.
        link->GetGunAButtons(&values[0]);
        link->GetGunAX(&values[1]);
        link->GetGunAY(&values[2]);
        link->GetGunBButtons(&values[3]);
        link->GetGunBX(&values[4]);
        link->GetGunBY(&values[5]);
    }
    for (int i = 0; i < 6; ++i) BehaviorSetOutputValue(b, i, static_cast<int32_t>(values[i]));
    BehaviorActivateOutput(b, 0, true);
    BehaviorActivateInput(b, 0, false);
    return ENGINE_BEHAVIOR_DONE;
}

// Each run edits the kept byte and sends the whole of it, so bits whose inputs are inactive hold
// over from earlier runs: Gun A Light On after Gun A Vibrate Enable leaves both bits set.
int GunVibrateBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    // Input order decides: an "off" after its "on" in the table wins when both are active.
    for (int i = 0; i < kGunVibrateInputCount; ++i) {
        if (!BehaviorIsInputActive(b, i)) continue;
        const GunVibrateInput& in = kGunVibrateInputs[i];
        // With inputs 0 and 2 both active, the first sets kGunAVibrate and the second clears it,
        // leaving it off.
        if (in.set)
            g_gunVibrateBits = static_cast<uint8_t>(g_gunVibrateBits | in.bit);
        else
            g_gunVibrateBits = static_cast<uint8_t>(g_gunVibrateBits & ~in.bit);
    }
    if (CMotion* link = Link()) link->SetOutputs(g_gunVibrateBits);
    BehaviorActivateOutput(b, 0, true);
    // Cleared only after the loop above has read them; an input left active would apply its change
    // again on the next run.
    for (int i = 0; i < kGunVibrateInputCount; ++i) BehaviorActivateInput(b, i, false);
    return ENGINE_BEHAVIOR_DONE;
}

// Pause and resume both drop the kept bits, so the next run builds from 0. Only the byte changes
// here; nothing is sent to the link.
int GunVibrateCallback(const EngineBehaviorContext& c) {
    if (c.callbackMessage == ENGINE_MSG_PAUSE || c.callbackMessage == ENGINE_MSG_RESUME) g_gunVibrateBits = 0;
    return ENGINE_BEHAVIOR_DONE;
}

int StereoBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    CMotion* link = Link();
    // With both inputs active the link gets 1 and then 0, so off has the last word. The gun
    // vibrate byte and its k3DMode bit are not touched.
    if (BehaviorIsInputActive(b, 0) && link) link->Set3DMode(1);
    if (BehaviorIsInputActive(b, 1) && link) link->Set3DMode(0);
    BehaviorActivateInput(b, 0, false);
    BehaviorActivateInput(b, 1, false);
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}

int PlatControlBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    if (CMotion* link = Link()) link->SendAxes(IntInput(b, 0), IntInput(b, 1), IntInput(b, 2), IntInput(b, 3));
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}

int AxisDistanceBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    int ranges[8] = {};
    // GetAxisRange is given no size, so the array must hold every entry it writes. Without a link
    // the eight outputs carry the zeros set above.
    if (CMotion* link = Link()) link->GetAxisRange(ranges);
    for (int i = 0; i < 8; ++i) BehaviorSetOutputValue(b, i, static_cast<int32_t>(ranges[i]));
    // "Fail" (output 1) would follow a failed range read; the link's read does not fail.
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}

int WheelBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = Self(c);
    // Both values start at 0, which is what the outputs carry without a link.
    int rotate = 0, speed = 0;
    if (CMotion* link = Link()) link->GetWheel(&rotate, &speed);
    BehaviorSetOutputValue(b, 0, static_cast<int32_t>(rotate));
    BehaviorSetOutputValue(b, 1, static_cast<int32_t>(speed));
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}
