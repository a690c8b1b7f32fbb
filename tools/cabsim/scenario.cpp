/*
 * Turns the text of a scenario into a list of timed actions. ParseScenario cuts each line into
 * words and passes them to Statement, which changes the current input state or a setting, or has
 * Builder append actions. Builder keeps the clock: it stamps each action with the time reached so
 * far and then moves on, so the list is in time order, as the sending loop needs. The input state
 * carries over from one statement to the next, so the order of lines matters. The first error
 * stops the parse, and the caller's scenario is replaced only on success.
 */
#include "tools/cabsim/scenario.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace cabsim {
namespace {

// Reads a whole decimal or 0x hex number within [lo, hi].
bool Number(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    // Base 8 is never used: "010" is ten, and only a 0x prefix changes the base. A bare "0x" is
    // too short to count as hex and then fails at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.c_str() + (hex ? 2 : 0);
    // strtoll would accept a sign, so it is refused here, also after the prefix as in "0x-5".
    if (*begin == '\0' || *begin == '-' || *begin == '+') return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Appends to a Scenario it does not own, which must outlive it. All additions go through Push, so
// the limits on count, bytes and length hold for each kind of action.
class Builder {
public:
    explicit Builder(Scenario* s) : s_(s) {}

    bool Frame(const InputState& state, bool badCheck, std::string* error) {
        InputFrame f = EncodeInput(state);
        // Inverting all bits makes sure that byte 25 differs from what EncodeInput put there,
        // whatever the state.
        if (badCheck) f[25] ^= 0xFF;
        return Send(std::vector<uint8_t>(f.begin(), f.end()), s_->intervalMs, error);
    }
    bool Send(std::vector<uint8_t> bytes, int64_t advance, std::string* error) {
        Action a;
        a.type = Action::kSend;
        a.atMs = t_;
        a.bytes = std::move(bytes);
        return Push(std::move(a), advance, error);
    }
    // Adds an action that takes no time and carries no bytes; the state is stored with it because
    // an idle action is encoded only when it is played.
    bool Mark(Action::Type type, const InputState& state, std::string* error) {
        Action a;
        a.type = type;
        a.atMs = t_;
        a.state = state;
        return Push(std::move(a), 0, error);
    }
    // A pause adds no action. It only moves the clock, so the next action gets a later time.
    bool Wait(int64_t ms, std::string* error) { return Advance(ms, error); }
    int intervalMs() const { return s_->intervalMs; }

private:
    bool Push(Action a, int64_t advance, std::string* error) {
        if (s_->actions.size() >= kMaxActions) {
            *error = "the scenario is too long (more than 1000000 frames and bursts)";
            return false;
        }
        bytes_ += a.bytes.size();
        if (bytes_ > kMaxBytes) {
            *error = "the scenario sends more than 64 MB";
            return false;
        }
        // The action is stamped before the clock advances. With an interval of 20, three frames
        // get the times 0, 20 and 40, and the clock is left at 60.
        s_->actions.push_back(std::move(a));
        return Advance(advance, error);
    }
    bool Advance(int64_t ms, std::string* error) {
        t_ += ms;
        if (t_ > kMaxDurationMs) {
            *error = "the scenario runs longer than 24 hours";
            return false;
        }
        return true;
    }

    Scenario* s_;
    int64_t t_ = 0;
    size_t bytes_ = 0;
};

// Changes one item of the state in place. The text is split at the first '=', and an empty value
// is refused by Number.
bool SetKey(const std::string& item, InputState* state, std::string* error) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
        *error = "'" + item + "' is not KEY=VALUE";
        return false;
    }
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    int64_t v = 0;
    if (key == "ranges") {
        std::stringstream parts(value);
        std::string part;
        int n = 0;
        while (std::getline(parts, part, ',')) {
            // The test for n == 8 comes first, so a ninth number is refused before it could be
            // written past the end of the array.
            if (n == 8 || !Number(part, 0, 255, &v)) {
                *error = "ranges takes eight numbers 0-255 separated by commas";
                return false;
            }
            state->ranges[n++] = static_cast<uint8_t>(v);
        }
        if (n != 8) {
            *error = "ranges takes eight numbers 0-255 separated by commas";
            return false;
        }
        return true;
    }
    struct Field {
        const char* name;
        int64_t max;
        uint8_t* byte;
        uint16_t* pair;
    };
    // Each row sets just one of the two pointers, and its maximum fits the type behind it, so the
    // casts below lose nothing. "error" and "rotation" share one byte: whichever is set last wins.
    const Field fields[] = {
        {"a", 255, &state->buttonsA, nullptr},       {"b", 255, &state->buttonsB, nullptr},
        {"error", 255, &state->errorOrRotation, nullptr}, {"rotation", 255, &state->errorOrRotation, nullptr},
        {"speed", 255, &state->wheelSpeed, nullptr}, {"ax", 65535, nullptr, &state->gunAX},
        {"ay", 65535, nullptr, &state->gunAY},       {"bx", 65535, nullptr, &state->gunBX},
        {"by", 65535, nullptr, &state->gunBY},
    };
    for (const Field& f : fields) {
        if (key != f.name) continue;
        if (!Number(value, 0, f.max, &v)) {
            *error = key + " takes a number from 0 to " + std::to_string(f.max) + ", not '" + value + "'";
            return false;
        }
        if (f.byte) *f.byte = static_cast<uint8_t>(v);
        if (f.pair) *f.pair = static_cast<uint16_t>(v);
        return true;
    }
    *error = "unknown key '" + key + "' (a b error rotation speed ax ay bx by ranges)";
    return false;
}

// Carries out one statement; w must hold at least the verb. A false return always comes with a
// message in *error, which ParseScenario prefixes with the line number.
bool Statement(const std::vector<std::string>& w, Builder& b, Scenario* s, InputState* state, bool* done,
               std::string* error) {
    const std::string& verb = w[0];
    auto args = [&](size_t lo, size_t hi) {
        if (w.size() - 1 >= lo && w.size() - 1 <= hi) return true;
        *error = verb + " takes " + (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) +
                 " argument" + (hi == 1 ? "" : "s");
        return false;
    };
    int64_t v = 0;
    if (verb == "interval") {
        if (!args(1, 1)) return false;
        // Frames already in the list were timed with the old spacing, so a change is refused once
        // there are any.
        if (!s->actions.empty()) {
            *error = "interval must come before the first frame";
            return false;
        }
        if (!Number(w[1], 1, 1000, &v)) {
            *error = "interval takes milliseconds from 1 to 1000";
            return false;
        }
        s->intervalMs = static_cast<int>(v);
        return true;
    }
    if (verb == "start") {
        if (!args(1, 1)) return false;
        if (w[1] != "now" && w[1] != "enable") {
            *error = "start takes 'now' or 'enable'";
            return false;
        }
        s->startNow = w[1] == "now";
        return true;
    }
    if (verb == "set") {
        if (w.size() < 2) {
            *error = "set takes KEY=VALUE items";
            return false;
        }
        for (size_t i = 1; i < w.size(); ++i) {
            if (!SetKey(w[i], state, error)) return false;
        }
        return true;
    }
    if (verb == "stream" || verb == "pause") {
        if (!args(1, 1)) return false;
        if (!Number(w[1], 0, kMaxDurationMs, &v)) {
            *error = verb + " takes milliseconds";
            return false;
        }
        if (verb == "pause") return b.Wait(v, error);
        // Sends at least one frame, even for "stream 0", and rounds the time up to whole
        // intervals: with an interval of 20, "stream 50" sends frames at 0, 20 and 40 and takes 60
        // ms.
        for (int64_t t = 0; t < v || t == 0; t += b.intervalMs()) {
            if (!b.Frame(*state, false, error)) return false;
        }
        return true;
    }
    if (verb == "coin") {
        if (!args(1, 2)) return false;
        if (w[1] != "A" && w[1] != "B") {
            *error = "coin takes A or B";
            return false;
        }
        int64_t frames = 2;
        if (w.size() == 3 && !Number(w[2], 1, 5, &frames)) {
            *error = "coin takes 1 to 5 frames";
            return false;
        }
        // Works on copies, so the coin bit does not stay in the state used by later statements.
        InputState held = *state;
        (w[1] == "A" ? held.buttonsA : held.buttonsB) |= kCoinBit;
        for (int64_t i = 0; i < frames; ++i) {
            if (!b.Frame(held, false, error)) return false;
        }
        InputState clear = *state;
        (w[1] == "A" ? clear.buttonsA : clear.buttonsB) &= static_cast<uint8_t>(~kCoinBit);
        // The frames with the bit cleared make the end of the pulse visible even if "set" had
        // turned the bit on. The limit is included: an interval of 50 gives four frames, at 0, 50,
        // 100 and 150.
        for (int64_t t = 0; t <= 150; t += b.intervalMs()) {
            if (!b.Frame(clear, false, error)) return false;
        }
        (w[1] == "A" ? s->coinsA : s->coinsB) += 1;
        return true;
    }
    if (verb == "other") {
        if (!args(1, 1)) return false;
        if (!Number(w[1], 0, 255, &v) || v == kKindState) {
            *error = "other takes a frame kind 0-255 other than 0x80";
            return false;
        }
        InputState other = *state;
        other.kind = static_cast<uint8_t>(v);
        return b.Frame(other, false, error);
    }
    if (verb == "badcheck") return args(0, 0) && b.Frame(*state, true, error);
    if (verb == "garbage") {
        if (!args(1, 1)) return false;
        if (!Number(w[1], 1, 1 << 20, &v)) {
            *error = "garbage takes a byte count from 1 to 1048576";
            return false;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(v));
        // The start value is fixed, so the same count gives the same bytes in every run and a
        // failure can be repeated.
        uint32_t x = 0x2545F491u;
        for (uint8_t& byte : bytes) {
            x = x * 1664525u + 1013904223u;
            // Takes the top byte because the low bits of such a generator repeat after short
            // periods.
            byte = static_cast<uint8_t>(x >> 24);
            if (byte == kStart) byte = 0x41;
        }
        // The burst is one action and moves the clock by one interval, however many bytes it
        // holds.
        return b.Send(std::move(bytes), b.intervalMs(), error);
    }
    if (verb == "idle" || verb == "hangup" || verb == "end") {
        if (!args(0, 0)) return false;
        *done = true;
        return b.Mark(verb == "idle" ? Action::kIdle : verb == "hangup" ? Action::kHangup : Action::kEnd, *state,
                      error);
    }
    *error = "unknown statement '" + verb + "'";
    return false;
}

}  // namespace

bool ParseScenario(std::istream& in, Scenario* out, std::string* error) {
    Scenario s;
    Builder builder(&s);
    InputState state;
    std::string line;
    int number = 0;
    bool done = false;
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        // Cuts off a comment before the line is split, so a line holding only a comment has no
        // words and is skipped, though it still counts in the line number.
        if (hash != std::string::npos) line.resize(hash);
        std::stringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        std::string what;
        // Here the last action is sure to be the one that set done, because a failed Mark would
        // already have ended the parse.
        if (done) {
            what = "nothing may follow " + std::string(s.actions.back().type == Action::kIdle     ? "idle"
                                                       : s.actions.back().type == Action::kHangup ? "hangup"
                                                                                                  : "end");
        } else if (!Statement(w, builder, &s, &state, &done, &what)) {
            // what is set
        } else {
            continue;
        }
        *error = "line " + std::to_string(number) + ": " + what;
        return false;
    }
    // getline also stops at the normal end of the file; bad() is set only by a real read error,
    // which must not pass for a short scenario.
    if (in.bad()) {
        *error = "the scenario could not be read";
        return false;
    }
    // A file without a closing statement gets an end action, so a successful parse gives a list
    // that finishes with idle, hangup or end.
    if (!done && !builder.Mark(Action::kEnd, state, error)) return false;
    *out = std::move(s);
    return true;
}

// Holds a single idle action with the default input state, so idle frames begin as soon as the
// stream does.
Scenario IdleScenario() {
    Scenario s;
    Action a;
    a.type = Action::kIdle;
    s.actions.push_back(a);
    return s;
}

}  // namespace cabsim
