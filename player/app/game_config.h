// The settings file "GameConfig" of the player: its name and section, the scales of its stored
// integers, and the write of the seven stereo keys that the stereo dialog's OK makes. The read
// of the whole file is CGameLaunch::LoadSettings (game_launch.h). Pure functions apart from the
// write, which goes through the profile functions; safe on any thread.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

namespace game_config {

inline constexpr char kFileName[] = "GameConfig";
inline constexpr char kSection[] = "Settings";

// Scaled keys are stored as integers: thousandths, or hundredths of a degree for the field of
// view.
inline constexpr int kThousandths = 1000;
inline constexpr int kHundredths = 100;

// The stored integer of `value`: value × scale rounded to the nearest integer (so 0.65 gives
// 650, where a cut would give 649). The result is the 32-bit pattern that reads back as the same
// unsigned number: values up to 4294967295 keep their bits, larger ones stop there, values
// below -2147483648 stop there, and a NaN gives 0.
int32_t ToStored(float value, int scale);

// The value of a stored integer: the integer read as unsigned (so -1 reads as 4294967295),
// divided by the scale, as a 32-bit float.
float FromStored(UINT stored, int scale);

// The stereo values the dialog writes back.
struct StereoSettings {
    int32_t offset2D = 32;       // `2DWide`, pixels
    bool eyeSwap = false;        // `EyeSwap`
    float focus = 200.0f;        // `Focus`, thousandths
    float eyeSeparation = 0.65f; // `EyeWide`, thousandths
    float fieldOfView = 65.0f;   // `FOV`, hundredths of a degree
    float rotate = 0.0f;         // `Rotate`, thousandths
    bool useFocus = true;        // `UseFocus`
};

// The stereo values of an object that holds them under the player's member names (the
// launcher, the stereo dialog); `useFocus` is given because the two keep it in different types.
template <typename Holder>
StereoSettings StereoSettingsOf(const Holder& h, bool useFocus) {
    StereoSettings s;
    s.offset2D = h.m_n2DOffset;
    s.eyeSwap = h.m_bEyeSwap;
    s.focus = h.m_fFocus;
    s.eyeSeparation = h.m_fEyeSeparation;
    s.fieldOfView = h.m_fFOV;
    s.rotate = h.m_fRotate;
    s.useFocus = useFocus;
    return s;
}

// Writes `2DWide`, `EyeSwap`, `Focus`, `EyeWide`, `FOV`, `Rotate` and `UseFocus`, in that order,
// as decimal integers into section "Settings" of `settingsPath`. A failed write is not reported
// (the values stay in effect in the program); the return value tells tests whether every key
// was written.
bool SaveStereoSettings(const char* settingsPath, const StereoSettings& values);

}  // namespace game_config
