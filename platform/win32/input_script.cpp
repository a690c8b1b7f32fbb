// The input script: parsing its lines, and running its actions from the message loops of the
// threads that own the target windows when the process clock reaches their times.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win32/clock.h"
#include "platform/win32/settings.h"
#include "platform/win32/thread.h"
#include "platform/win32/window_input.h"
#include "platform/win32/window_state.h"

using namespace plat::win;
using plat::InputAction;

namespace {

// Bounds the script text, checked in StartInputScript before any parsing.
constexpr size_t kMaxScriptBytes = 1 << 20;
// Keeps the due time within LONGLONG: 2^40 ms at the 10000 ticks per millisecond used by
// RunDueInputActions is about 1.1e16 ticks, far below the limit of about 9.2e18.
constexpr LONGLONG kMaxTimeMs = 1LL << 40;

// Folds ASCII letters alone, independent of the C locale; other bytes pass through unchanged.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// A whole decimal number with an optional '-' (when `negative`) within [low, high].
bool Number(const std::string& word, long long low, long long high, long long* out) {
    size_t i = 0;
    bool minus = false;
    if (i < word.size() && word[i] == '-') {
        minus = true;
        ++i;
    }
    // Refuses an empty word and a lone "-". The limit of 12 digits, leading zeros included, means
    // the sum below cannot overflow.
    if (i == word.size() || word.size() - i > 12) return false;
    long long v = 0;
    for (; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return false;
        v = v * 10 + (word[i] - '0');
    }
    if (minus) v = -v;
    // `*out` is written only on success. "-0" passes as 0 when the range allows it, so a caller
    // that wants no sign has to look for it.
    if (v < low || v > high) return false;
    *out = v;
    return true;
}

// Turns a key word such as "Alt+F4" into a virtual key and an alt flag, ignoring case. On failure
// `*vk` is left alone, but `*alt` may already be set.
bool KeyName(std::string name, UINT* vk, bool* alt) {
    name = Lower(name);
    *alt = false;
    // A prefix test. It is stripped once, so "alt+alt+a" ends as the unknown name "alt+a".
    if (name.rfind("alt+", 0) == 0) {
        *alt = true;
        name = name.substr(4);
    }
    static const struct { const char* name; UINT vk; } kNames[] = {
        {"escape", VK_ESCAPE}, {"return", VK_RETURN}, {"space", VK_SPACE}, {"tab", VK_TAB},
        {"left", VK_LEFT}, {"right", VK_RIGHT}, {"up", VK_UP}, {"down", VK_DOWN},
    };
    for (const auto& k : kNames) {
        if (name == k.name) {
            *vk = k.vk;
            return true;
        }
    }
    // Virtual keys of letters and digits equal their upper-case ASCII codes: "q" gives 'Q', and
    // "7" gives '7'.
    if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) {
        *vk = static_cast<UINT>(name[0] >= 'a' ? name[0] - 'a' + 'A' : name[0]);
        return true;
    }
    long long n = 0;
    // "f5" gives VK_F1 + 4. A lone "f" was already taken as the letter above, and the test for '0'
    // refuses spellings such as "f01".
    if (name.size() >= 2 && name[0] == 'f' && Number(name.substr(1), 1, 12, &n) && name[1] != '-' && name[1] != '0') {
        *vk = static_cast<UINT>(VK_F1 + n - 1);
        return true;
    }
    return false;
}

struct ActionWord {
    const char* word;
    InputAction::Kind kind;
    // The number of values after the action word; it also indexes kUsage in ParseLine, so a larger
    // count needs an entry there.
    size_t args;
};

// Words must be in lower case, since ParseLine folds the script's word before comparing.
const ActionWord kActions[] = {
    {"key", InputAction::Kind::Key, 1},          {"click", InputAction::Kind::Click, 2},
    {"dblclick", InputAction::Kind::DoubleClick, 2}, {"move", InputAction::Kind::Move, 2},
    {"minimize", InputAction::Kind::Minimize, 0}, {"restore", InputAction::Kind::Restore, 0},
    {"maximize", InputAction::Kind::Maximize, 0}, {"focus", InputAction::Kind::Focus, 0},
    {"unfocus", InputAction::Kind::Unfocus, 0},   {"close", InputAction::Kind::Close, 0},
    {"slider", InputAction::Kind::Slider, 2},     {"button", InputAction::Kind::Button, 1},
};

// Parses one line that holds an action; "" on success, else the reason.
std::string ParseLine(const std::vector<std::string>& words, LONGLONG previous, InputAction* a) {
    long long n = 0;
    // The separate test for '-' catches "-0", which Number accepts as 0. `words` must not be
    // empty.
    if (!Number(words[0], 0, kMaxTimeMs, &n) || words[0][0] == '-') return "expected a time in milliseconds, found '" + words[0] + "'";
    // Equal times are allowed and run in script order. Times must not go back because the runner
    // looks just at the next action, and a later one that was due sooner would be held up.
    if (n < previous) return "time " + words[0] + " is before the time of the line above";
    a->ms = n;
    if (words.size() < 2) return "an action must follow the time";
    const std::string action = Lower(words[1]);
    const ActionWord* found = nullptr;
    for (const ActionWord& w : kActions) {
        if (action == w.word) found = &w;
    }
    if (!found) return "unknown action '" + words[1] + "'";
    // The time and the action word are not values. Once this passes, words[2] and words[3] exist
    // wherever the cases below read them.
    if (words.size() - 2 != found->args) {
        static const char* kUsage[] = {"", "one value", "two values"};
        return "'" + action + "' takes " + (found->args ? kUsage[found->args] : "no value");
    }
    a->kind = found->kind;
    switch (found->kind) {
    case InputAction::Kind::Key:
        if (!KeyName(words[2], &a->key, &a->alt)) return "unknown key '" + words[2] + "'";
        break;
    case InputAction::Kind::Click:
    case InputAction::Kind::DoubleClick:
    case InputAction::Kind::Move: {
        long long x = 0, y = 0;
        // Mouse messages carry each coordinate as a signed 16-bit half of LPARAM.
        if (!Number(words[2], -32768, 32767, &x)) return "bad coordinate '" + words[2] + "'";
        if (!Number(words[3], -32768, 32767, &y)) return "bad coordinate '" + words[3] + "'";
        a->x = static_cast<int>(x);
        a->y = static_cast<int>(y);
        break;
    }
    case InputAction::Kind::Slider: {
        long long id = 0, pos = 0;
        if (!Number(words[2], 0, 65535, &id)) return "bad control id '" + words[2] + "'";
        if (!Number(words[3], INT32_MIN, INT32_MAX, &pos)) return "bad position '" + words[3] + "'";
        a->id = static_cast<int>(id);
        a->position = static_cast<int>(pos);
        break;
    }
    case InputAction::Kind::Button: {
        long long id = 0;
        if (!Number(words[2], 0, 65535, &id)) return "bad control id '" + words[2] + "'";
        a->id = static_cast<int>(id);
        break;
    }
    default:
        break;
    }
    return "";
}

// The running script, shared by the message loops. The mutex guards everything but `pending`, and
// `next` never exceeds actions.size().
struct Script {
    std::mutex mutex;
    std::vector<InputAction> actions;
    size_t next = 0;
    // The clock counter when the script began; action times count from here.
    LONGLONG start = 0;
    // Changes on each start and stop, so a loop that let go of the lock can tell that the action
    // it copied belongs to a replaced script.
    unsigned generation = 0;
    // Whether actions wait (read without the lock by every message loop pass).
    std::atomic<bool> pending{false};
};

Script& GetScript() {
    // Allocated once and never destroyed, so a message loop still running during process exit does
    // not meet a destroyed mutex.
    static Script* script = new Script;
    return *script;
}

bool IsDialogAction(InputAction::Kind k) { return k == InputAction::Kind::Slider || k == InputAction::Kind::Button; }

// The window an action goes to, or null while there is none.
HWND TargetOf(const InputAction& a) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!IsDialogAction(a.kind)) return FirstMainWindow(s);
    // Takes the first living, visible dialog with a direct child of that id, so the same id in a
    // hidden or dying dialog does not capture the action.
    for (HWND top : s.topLevel) {
        Window* w = Find(s, top);
        if (!w || !w->isDialog || w->life != Life::Alive || !(w->style & WS_VISIBLE)) continue;
        for (HWND child : w->children) {
            Window* c = Find(s, child);
            if (c && c->id == a.id) return top;
        }
    }
    return nullptr;
}

void Complain(const InputAction& a, const char* what) {
    std::fprintf(stderr, "window input: line %d: %s\n", a.line, what);
}

// Mouse and key actions do not use `target`; it merely decided which thread runs them. A refused
// action is reported and dropped, as the caller has already moved past it.
void Perform(const InputAction& a, HWND target) {
    using K = InputAction::Kind;
    bool ok = true;
    switch (a.kind) {
    case K::Key: ok = plat::InjectKey(a.key, a.alt); break;
    case K::Click: ok = plat::InjectClick(a.x, a.y); break;
    case K::DoubleClick: ok = plat::InjectDoubleClick(a.x, a.y); break;
    case K::Move: ok = plat::InjectMouseMove(a.x, a.y); break;
    case K::Minimize: ok = plat::InjectMinimize(target); break;
    case K::Restore: ok = plat::InjectRestore(target); break;
    case K::Maximize: ok = plat::InjectMaximize(target); break;
    case K::Focus: ok = plat::InjectFocus(target); break;
    case K::Unfocus: ok = plat::InjectUnfocus(target); break;
    case K::Close: ok = plat::InjectClose(target); break;
    case K::Slider: ok = plat::InjectSlider(target, a.id, a.position); break;
    case K::Button: ok = plat::InjectButton(target, a.id); break;
    }
    if (!ok) Complain(a, "no window takes this action; skipped");
}

}  // namespace

namespace plat {

bool ParseInputScript(const std::string& text, std::vector<InputAction>* actions, std::string* error) {
    actions->clear();
    // Collected apart, so a bad line leaves the caller with an empty list rather than the first
    // half of a script.
    std::vector<InputAction> parsed;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    LONGLONG previous = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in a message matches the file.
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        // Splitting at white space also drops the '\r' of CR LF line endings.
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        InputAction a;
        a.line = number;
        std::string reason = ParseLine(w, previous, &a);
        if (!reason.empty()) {
            if (error) *error = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
        previous = a.ms;
        parsed.push_back(a);
    }
    *actions = std::move(parsed);
    return true;
}

// Parses before touching the shared script, so a bad text leaves a running script going. An empty
// script is a success and replaces the running one with nothing to do.
bool StartInputScript(const std::string& text, std::string* error) {
    std::vector<InputAction> actions;
    std::string reason;
    if (text.size() > kMaxScriptBytes) {
        reason = "the script is larger than 1 MiB";
    } else if (!ParseInputScript(text, &actions, &reason)) {
        // reason is set
    } else {
        reason.clear();
    }
    if (!reason.empty()) {
        std::fprintf(stderr, "window input: %s\n", reason.c_str());
        if (error) *error = "window input: " + reason;
        return false;
    }
    {
        Script& s = GetScript();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.actions = std::move(actions);
        s.next = 0;
        s.start = ClockCounter();
        ++s.generation;
        s.pending = !s.actions.empty();
    }
    // Loops may be waiting with INFINITE or with a timeout from the old script; waking them makes
    // them work out a new one. The lock is released by now, so they do not block on it.
    WakeAllQueues();
    return true;
}

// An action copied but not yet claimed is dropped through the new generation; one already claimed
// still runs.
void StopInputScript() {
    Script& s = GetScript();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.actions.clear();
    s.next = 0;
    ++s.generation;
    s.pending = false;
}

size_t PendingInputActions() {
    Script& s = GetScript();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An action counts as done once it is claimed, even while it is still being performed.
    return s.actions.size() - s.next;
}

}  // namespace plat

namespace plat::win {

void StartScriptFromSetting() {
    std::optional<std::string> path = GetSetting("VELMORA_WINDOW_INPUT");
    if (!path || path->empty()) return;
    std::ifstream file(*path, std::ios::binary);
    std::string text;
    if (file) {
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // A failed open sets the fail bit without the end-of-file bit.
    if (!file && !file.eof()) {
        std::fprintf(stderr, "window input: cannot read %s: %s\n", path->c_str(), std::strerror(errno));
        return;
    }
    // The result can be ignored because errors are already printed to stderr there.
    StartInputScript(text);
}

// Runs what is due for the calling thread and returns how many milliseconds its message loop may
// wait, or INFINITE when another thread or a later wake-up has to carry on. An action without a
// window stays next and holds back those behind it.
DWORD RunDueInputActions() {
    Script& script = GetScript();
    while (script.pending.load()) {
        InputAction a;
        size_t index = 0;
        unsigned generation = 0;
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            if (script.next >= script.actions.size()) {
                // Cleared under the lock, so it cannot wipe out the flag of a script started at
                // the same moment.
                script.pending = false;
                return INFINITE;
            }
            index = script.next;
            generation = script.generation;
            a = script.actions[index];
            LONGLONG due = script.start + a.ms * (kClockTicksPerSecond / 1000);
            LONGLONG now = ClockCounter();
            // Rounds up: 15000 ticks left give 2 ms, where 1 ms would wake the loop too early. The
            // cap keeps a very long wait from being taken for INFINITE.
            if (now < due) return static_cast<DWORD>(std::min<LONGLONG>((due - now + 9999) / 10000, INFINITE - 1));
        }
        // The script lock is released before TargetOf takes the window state lock, so the two are
        // never nested here.
        HWND target = TargetOf(a);
        if (!target) return INFINITE;  // showing a window wakes the loops again
        std::shared_ptr<Window> w = Lookup(target);
        // The window may have been destroyed since TargetOf let go of its lock.
        if (!w) return INFINITE;
        // Input must run on the thread that owns the window; its loop, once woken, comes here and
        // finds the same action.
        if (w->thread != GetCurrentThreadId()) {
            WakeThread(w->thread);
            return INFINITE;
        }
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            // Claims the action only if nothing changed while the lock was free. If another pass
            // took index 3 and moved `next` to 4, this one starts over.
            if (script.generation != generation || script.next != index) continue;
            script.next = index + 1;
        }
        // Runs after the claim and outside the lock, so a nested message loop started by a handler
        // goes on with the next action instead of repeating this one or deadlocking.
        Perform(a, target);
    }
    return INFINITE;
}

}  // namespace plat::win
