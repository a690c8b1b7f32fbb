/*
 * Turns float settings into scaled integers and back, and writes the stereo keys through that
 * conversion. No state is kept between calls, so the settings file is the one thing a save
 * changes.
 */
#include "player/app/game_config.h"

#include <cmath>
#include <cstdio>

#include "platform/win32/ini.h"

namespace game_config {

int32_t ToStored(float value, int scale) {
    double product = static_cast<double>(value) * scale;
    // A NaN fails both limit tests below and would reach llround, whose result is then
    // unspecified, so it is caught first.
    if (std::isnan(product)) return 0;
    if (product >= 4294967295.0) return static_cast<int32_t>(UINT32_MAX);
    if (product <= -2147483648.0) return INT32_MIN;
    long long rounded = std::llround(product);
    // Going through uint32_t keeps the bits above INT32_MAX: 3000000000 is stored as -1294967296,
    // which FromStored reads as 3000000000 again.
    return static_cast<int32_t>(static_cast<uint32_t>(rounded));
}

float FromStored(UINT stored, int scale) { return static_cast<float>(stored) / static_cast<float>(scale); }

bool SaveStereoSettings(const char* settingsPath, const StereoSettings& values) {
    struct Key {
        const char* name;
        int32_t value;
    };
    const Key keys[] = {
        {"2DWide", values.offset2D},
        {"EyeSwap", values.eyeSwap ? 1 : 0},
        {"Focus", ToStored(values.focus, kThousandths)},
        {"EyeWide", ToStored(values.eyeSeparation, kThousandths)},
        {"FOV", ToStored(values.fieldOfView, kHundredths)},
        {"Rotate", ToStored(values.rotate, kThousandths)},
        {"UseFocus", values.useFocus ? 1 : 0},
    };
    bool all = true;
    for (const Key& key : keys) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", static_cast<int>(key.value));
        if (!WritePrivateProfileStringA(kSection, key.name, text, settingsPath)) all = false;
    }
    return all;
}

}  // namespace game_config
