// The behaviour functions of the 13 hardware blocks of the "Quandel" plug-in: thin calls on the
// cabinet link g_Motion. None of them waits or fails; without a link (g_Motion null, or a link
// that never saw a frame) they report the link's defaults and their commands go nowhere.
#pragma once

#include <cstdint>

#include "platform/engine/engine.h"

int ReaderBehavior(const EngineBehaviorContext& context);
int CoinsBehavior(const EngineBehaviorContext& context);
int CoinsGunBehavior(const EngineBehaviorContext& context);
int InternalCoinsBehavior(const EngineBehaviorContext& context);
int InternalCoinsDecABehavior(const EngineBehaviorContext& context);
int InternalCoinsDecBBehavior(const EngineBehaviorContext& context);
int GunErrorBehavior(const EngineBehaviorContext& context);
int GunStatusBehavior(const EngineBehaviorContext& context);
int GunVibrateBehavior(const EngineBehaviorContext& context);
// Clears the shared output byte on the pause and resume messages; other messages change nothing.
int GunVibrateCallback(const EngineBehaviorContext& context);
int StereoBehavior(const EngineBehaviorContext& context);
int PlatControlBehavior(const EngineBehaviorContext& context);
int AxisDistanceBehavior(const EngineBehaviorContext& context);
int WheelBehavior(const EngineBehaviorContext& context);

// The output byte that every "UserBB Gun Vibrate" of the process shares (0 at program start).
uint8_t GunVibrateOutputBits();

// The 16 inputs of "UserBB Gun Vibrate" in pin order: name, the bit it touches, and whether it
// sets or clears it. The prototype and the behaviour both read this table.
struct GunVibrateInput {
    const char* name;
    uint8_t bit;
    bool set;
};
constexpr int kGunVibrateInputCount = 16;
extern const GunVibrateInput kGunVibrateInputs[kGunVibrateInputCount];
