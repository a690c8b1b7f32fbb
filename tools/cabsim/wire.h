// The cabinet's wire format, written from the protocol for the cabinet simulator and for tests
// of the player's link: input state frames (cabinet to player) and a parser of the player's
// commands (player to cabinet). Independent of the player's own code, so that a misreading on
// one side is not mirrored on the other. Pure code; not thread-safe per object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cabsim {

constexpr size_t kInputFrameSize = 26;
constexpr uint8_t kStart = 0x40;
constexpr uint8_t kKindState = 0x80;
constexpr uint8_t kCoinBit = 0x80;

// Output bits of the player's axis and output commands.
constexpr uint8_t kBitGunAVibrate = 0x01;
constexpr uint8_t kBitGunBVibrate = 0x02;
constexpr uint8_t kBitGunALight = 0x04;
constexpr uint8_t kBitGunBLight = 0x08;
constexpr uint8_t kBit3D = 0x10;
constexpr uint8_t kBitPlatformLight = 0x20;
constexpr uint8_t kBitGunAPlay = 0x40;
constexpr uint8_t kBitGunBPlay = 0x80;

// What one input frame says. Byte 4 is both the gun error code and the wheel rotation.
struct InputState {
    uint8_t kind = kKindState;
    uint8_t buttonsA = 0;  // bit 7: coin A
    uint8_t buttonsB = 0;  // bit 7: coin B
    uint8_t errorOrRotation = 0;
    uint8_t wheelSpeed = 0;
    uint16_t gunAX = 0, gunAY = 0, gunBX = 0, gunBY = 0;
    uint8_t ranges[8] = {};  // axis 1 min, axis 1 max, ... axis 4 max
};

using InputFrame = std::array<uint8_t, kInputFrameSize>;

// XOR of `size` bytes.
uint8_t XorOf(const uint8_t* bytes, size_t size);

// The 26 bytes of `state`: '@', kind, the fields (pairs big-endian), 0x0D at 24, the XOR of bytes
// 0 to 24 at 25.
InputFrame EncodeInput(const InputState& state);

// What the parser makes of the player's bytes.
enum class CommandKind {
    kEnable,        // 50 90 0D
    kDisable,       // 50 91 0D
    kAxis,          // 40 80 OB A1..A4 0D CK 00 with an axis not 0
    kOutputOrAxis,  // the same with four zero axes: an output frame and an axis frame look alike
    kSkipped,       // a byte that starts no command (or a broken one): skipped alone
};

struct ParsedCommand {
    CommandKind kind = CommandKind::kSkipped;
    uint8_t bits = 0;            // OB
    uint8_t axes[4] = {};        // as sent (unsigned); a signed reading is (int8_t)axes[i]
    bool padNonZero = false;     // the byte after the check was not 0
    uint8_t skippedByte = 0;     // for kSkipped
    std::string reason;          // for kSkipped: why no command started here
};

// Cuts the player's commands out of a byte stream fed in pieces. Dispatch is on the first byte:
// 0x50 a 3-byte link command, 0x40 a 10-byte axis command; anything else, or a failed check,
// skips one byte. A command split over feeds waits for its rest.
class CommandParser {
public:
    void Feed(const uint8_t* bytes, size_t size, const std::function<void(const ParsedCommand&)>& sink);
    // Bytes kept for a command not yet whole (at most 9).
    size_t pending() const { return buffer_.size(); }

private:
    std::vector<uint8_t> buffer_;
};

// The names of the bits set in `bits` ("gunA-vibrate,3d"), or "none".
std::string DescribeBits(uint8_t bits);

}  // namespace cabsim
