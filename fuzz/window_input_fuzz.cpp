// Feeds arbitrary bytes to the input-script parser. Checks: it never crashes; an accepted script
// has its times in rising order, each action with values inside the documented ranges and a line
// number inside the text; a refused script leaves no actions and names a line of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/window.h"
#include "platform/win32/window_input.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

int Lines(const std::string& text) {
    int n = 1;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<plat::InputAction> actions;
    std::string error;
    if (!plat::ParseInputScript(text, &actions, &error)) {
        Check(actions.empty());
        Check(error.rfind("line ", 0) == 0);
        Check(std::atoi(error.c_str() + 5) >= 1 && std::atoi(error.c_str() + 5) <= Lines(text));
        return 0;
    }
    LONGLONG previous = 0;
    int previousLine = 0;
    for (const plat::InputAction& a : actions) {
        Check(a.ms >= previous);
        Check(a.line > previousLine && a.line <= Lines(text));
        previous = a.ms;
        previousLine = a.line;
        using K = plat::InputAction::Kind;
        if (a.kind == K::Key) Check(a.key >= 0x08 && a.key <= VK_F12);
        if (a.kind == K::Click || a.kind == K::DoubleClick || a.kind == K::Move) {
            Check(a.x >= -32768 && a.x <= 32767 && a.y >= -32768 && a.y <= 32767);
        }
        if (a.kind == K::Slider || a.kind == K::Button) Check(a.id >= 0 && a.id <= 65535);
    }
    return 0;
}
