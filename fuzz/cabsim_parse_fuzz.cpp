// cabsim's parsers on input cabsim does not control: the player's command bytes (fed whole and in
// pieces, which must give the same commands) and scenario files (errors or bounded timelines,
// never a crash).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cabsim/scenario.h"
#include "tools/cabsim/wire.h"

namespace {

void Require(bool ok) {
    if (!ok) std::abort();
}

// Packs a command into 8 bytes (kind, bits, four axes, pad flag, skipped byte) so two runs compare
// with ==; zero bytes are kept because the lengths are explicit.
std::string Key(const cabsim::ParsedCommand& c) {
    std::string k(1, static_cast<char>(c.kind));
    k += static_cast<char>(c.bits);
    k.append(reinterpret_cast<const char*>(c.axes), 4);
    k += c.padNonZero ? '1' : '0';
    k += static_cast<char>(c.skippedByte);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The low bit of byte 0 picks the parser; the payload starts at byte 1 and may be empty.
    if (data[0] & 1) {
        std::vector<std::string> whole, pieces;
        cabsim::CommandParser one;
        one.Feed(data + 1, size - 1, [&](const cabsim::ParsedCommand& c) { whole.push_back(Key(c)); });
        cabsim::CommandParser cut;
        // 1 to 13 bytes per piece, never 0, so the loop advances: byte 27 gives 1 + 27 % 13 = 2.
        const size_t step = 1 + data[0] % 13;
        for (size_t at = 1; at < size; at += step) {
            const size_t n = std::min(step, size - at);
            cut.Feed(data + at, n, [&](const cabsim::ParsedCommand& c) { pieces.push_back(Key(c)); });
            Require(cut.pending() < 10);
        }
        Require(whole == pieces);
        // An unfinished command at the end reaches neither list, so the leftover counts are
        // compared too.
        Require(one.pending() == cut.pending());
        return 0;
    }
    std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    cabsim::Scenario scenario;
    std::string error;
    if (!cabsim::ParseScenario(in, &scenario, &error)) {
        Require(error.rfind("line ", 0) == 0 || !error.empty());
        return 0;
    }
    Require(!scenario.actions.empty() && scenario.actions.size() <= cabsim::kMaxActions);
    int64_t last = 0;
    for (const cabsim::Action& a : scenario.actions) {
        // Starting from 0, this rejects negative and decreasing times; equal times pass.
        Require(a.atMs >= last && a.atMs <= cabsim::kMaxDurationMs);
        last = a.atMs;
    }
    return 0;
}
