/*
 * Turns a held input state into a 26-byte frame, and cuts a stream of command bytes back into
 * commands. Both directions rely on the same XOR check, though link commands carry none. The
 * parser keeps unfinished bytes between feeds, so one parser must see a stream's pieces in order.
 * Results reach the caller through the sink, during the feed.
 */
#include "tools/cabsim/wire.h"

namespace cabsim {

uint8_t XorOf(const uint8_t* bytes, size_t size) {
    uint8_t x = 0;
    for (size_t i = 0; i < size; ++i) x ^= bytes[i];
    return x;
}

InputFrame EncodeInput(const InputState& s) {
    // Zeroing matters: bytes 6 and 23 are not assigned below, yet they count in the check byte.
    InputFrame f{};
    f[0] = kStart;
    f[1] = s.kind;
    f[2] = s.buttonsA;
    f[3] = s.buttonsB;
    f[4] = s.errorOrRotation;
    f[5] = s.wheelSpeed;
    const uint16_t pairs[4] = {s.gunAX, s.gunAY, s.gunBX, s.gunBY};
    for (int i = 0; i < 4; ++i) {
        // High byte first: gunAX 0x1234 puts 0x12 at byte 7 and 0x34 at byte 8.
        f[7 + 2 * i] = static_cast<uint8_t>(pairs[i] >> 8);
        f[8 + 2 * i] = static_cast<uint8_t>(pairs[i] & 0xFF);
    }
    for (int i = 0; i < 8; ++i) f[15 + i] = s.ranges[i];
    f[24] = 0x0D;
    f[25] = XorOf(f.data(), 25);
    return f;
}

namespace {

constexpr uint8_t kLink = 0x50;
constexpr uint8_t kEnable = 0x90;
constexpr uint8_t kDisable = 0x91;
constexpr size_t kLinkSize = 3;
constexpr size_t kAxisSize = 10;

}  // namespace

void CommandParser::Feed(const uint8_t* bytes, size_t size, const std::function<void(const ParsedCommand&)>& sink) {
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    size_t p = 0;
    // Drops one byte, not the whole failed command, because a good one may start inside it: 50 50
    // 90 0D gives one skip, then an enable.
    auto skip = [&](const char* reason) {
        ParsedCommand c;
        c.kind = CommandKind::kSkipped;
        c.skippedByte = buffer_[p];
        c.reason = reason;
        sink(c);
        ++p;
    };
    while (p < buffer_.size()) {
        const uint8_t* b = buffer_.data() + p;
        const size_t left = buffer_.size() - p;
        if (b[0] == kLink) {
            // Too short to judge, so the bytes stay for the next feed, even if the second is
            // already wrong.
            if (left < kLinkSize) break;
            if ((b[1] != kEnable && b[1] != kDisable) || b[2] != 0x0D) {
                skip("a link command needs 90 or 91 and then 0D");
                continue;
            }
            ParsedCommand c;
            c.kind = b[1] == kEnable ? CommandKind::kEnable : CommandKind::kDisable;
            sink(c);
            p += kLinkSize;
        } else if (b[0] == kStart) {
            if (left < kAxisSize) break;
            if (b[1] != kKindState || b[7] != 0x0D) {
                skip("an axis command needs 80 at byte 1 and 0D at byte 7");
                continue;
            }
            if (b[8] != XorOf(b, 8)) {
                skip("an axis command with a wrong check byte");
                continue;
            }
            ParsedCommand c;
            c.kind = CommandKind::kAxis;
            c.bits = b[2];
            bool zero = true;
            for (int i = 0; i < 4; ++i) {
                c.axes[i] = b[3 + i];
                zero = zero && b[3 + i] == 0;
            }
            if (zero) c.kind = CommandKind::kOutputOrAxis;
            // A non-zero last byte is reported but does not reject the command.
            c.padNonZero = b[9] != 0;
            sink(c);
            p += kAxisSize;
        } else {
            skip("no command starts with this byte");
        }
    }
    // Erasing only after the loop keeps b and p valid while commands are read.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(p));
}

std::string DescribeBits(uint8_t bits) {
    static const char* const kNames[8] = {"gunA-vibrate", "gunB-vibrate", "gunA-light", "gunB-light",
                                          "3d",           "platform-light", "gunA-play", "gunB-play"};
    std::string out;
    // Lowest bit first: 0x24 gives "gunA-light,platform-light".
    for (int i = 0; i < 8; ++i) {
        if (!(bits & (1u << i))) continue;
        if (!out.empty()) out += ',';
        out += kNames[i];
    }
    return out.empty() ? "none" : out;
}

}  // namespace cabsim
