// The cabinet simulator's scenario: a small line-based text file of what the cabinet sends, read
// into a timeline of frames, byte bursts, pauses and the line's end. One statement a line; '#'
// starts a comment; numbers are decimal or 0x hex. Errors name the line.
//
//   interval MS          frame spacing (default 20; 1 to 1000)
//   start now|enable     stream at once, or after the player's first enable (default)
//   set KEY=V ...        change the held state: a b (gun buttons), error, rotation (both byte 4),
//                        speed, ax ay bx by (gun positions, 0-65535), ranges=n,n,n,n,n,n,n,n
//   stream MS            frames of the held state for MS milliseconds
//   coin A|B [N]         a coin pulse: the coin bit in N frames (1-5, default 2), then clear for
//                        at least 150 ms
//   other KIND           one frame of another kind (a byte other than 0x80)
//   badcheck             one frame of the held state with a wrong check byte
//   garbage N            N bytes (1 to 1048576) that hold no start byte
//   pause MS             send nothing for MS milliseconds
//   idle                 frames of the held state until the run ends
//   hangup               close the line (the device vanishes)
//   end                  stop sending (also the end of the file)
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "tools/cabsim/wire.h"

namespace cabsim {

struct Action {
    enum Type { kSend, kHangup, kIdle, kEnd } type = kSend;
    int64_t atMs = 0;                // from the start of streaming
    std::vector<uint8_t> bytes;      // kSend
    InputState state;                // kIdle: the state to repeat
};

struct Scenario {
    int intervalMs = 20;
    bool startNow = false;
    std::vector<Action> actions;  // in time order; the last is kEnd, kIdle or kHangup
    int coinsA = 0;               // coin pulses in the file
    int coinsB = 0;
};

// Limits that keep a scenario's timeline small.
constexpr size_t kMaxActions = 1000000;
constexpr size_t kMaxBytes = 64u << 20;
constexpr int64_t kMaxDurationMs = 24LL * 3600 * 1000;

// Reads a scenario. On failure returns false with *error "line N: what is wrong".
bool ParseScenario(std::istream& in, Scenario* out, std::string* error);

// The scenario without a file: idle frames until the run ends.
Scenario IdleScenario();

}  // namespace cabsim
