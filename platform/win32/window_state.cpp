/*
 * Holds the process-wide window state and answers questions about it: which window a handle names,
 * which class a name means, where a client area lies and which window is under a point. Handles
 * are the links between windows, so each step up or down the tree goes through Find and has to
 * cope with a window that is gone. Geometry builds on NonClientInsets, which ClientSize and
 * ClientOrigin subtract or add, and hit testing builds on ClientOrigin. Helpers that take a State&
 * expect the caller to hold its mutex; Lookup and RegisterBuiltinClass lock it themselves and must
 * not be called with it held.
 */
#include "platform/win32/window_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/win32/codepage.h"
#include "platform/win32/handle.h"
#include "platform/win32/settings.h"
#include "platform/win32/thread.h"

namespace plat::win {
namespace {

// The object behind a window handle's value in the handle table; its handle is closed at once,
// so the value stays taken (the table never reuses one) while kernel calls refuse it.
class HandleToken : public KernelObject {
public:
    HandleToken() : KernelObject(ObjectType::Other) {}
};

constexpr LONG kCaption = 19;
constexpr LONG kBorder = 1;
constexpr LONG kDialogFrame = 3;
constexpr LONG kSizingFrame = 4;
constexpr LONG kClientEdge = 2;

}  // namespace

State& GetState() {
    static State* state = new State;
    return *state;
}

void StartWindowSystem() {
    static std::once_flag once;
    // Threads that arrive during the first call wait for it to finish, so they find the built-in
    // classes registered. The state lock must not be held here, because RegisterBuiltinClass takes
    // it.
    std::call_once(once, [] {
        RegisterBuiltinClasses();
        InstallEndpointDelivery();
        StartScriptFromSetting();
    });
}

HWND NewWindowHandle() {
    ObjectRef<HandleToken> token = MakeObject<HandleToken>();
    HANDLE h = NewHandle(token.get());
    CloseHandle(h);
    return static_cast<HWND>(h);
}

// The pointer is borrowed from the table's shared_ptr, so it must not be used after the lock is
// dropped; Lookup is for that.
Window* Find(State& s, HWND hwnd) {
    auto it = s.windows.find(hwnd);
    return it == s.windows.end() ? nullptr : it->second.get();
}

// One atomic load yields both halves, so a reader never mixes the x of one position with the y of
// another.
POINT CursorPosition() {
    uint64_t packed = GetState().cursorPacked.load(std::memory_order_relaxed);
    return POINT{static_cast<LONG>(static_cast<uint32_t>(packed)), static_cast<LONG>(static_cast<uint32_t>(packed >> 32))};
}

void StoreCursor(State& s, POINT p) {
    s.cursor = p;
    // x passes through uint32_t first because a negative value would otherwise sign-extend over
    // the half that holds y. An x of -5 is stored as 0xFFFFFFFB and read back as -5.
    s.cursorPacked.store(static_cast<uint32_t>(p.x) | (static_cast<uint64_t>(static_cast<uint32_t>(p.y)) << 32),
                         std::memory_order_relaxed);
}

std::shared_ptr<Window> Lookup(HWND hwnd) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.windows.find(hwnd);
    return it == s.windows.end() ? nullptr : it->second;
}

std::string FoldCase(const char* text) {
    // Null becomes the empty string, which is why FindClass tests for null before it folds.
    std::string out = text ? text : "";
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::shared_ptr<ClassRecord> FindClass(State& s, const char* name) {
    if (!name) return nullptr;
    auto it = s.classes.find(FoldCase(name));
    return it == s.classes.end() ? nullptr : it->second;
}

void RegisterBuiltinClass(const char* name, WNDPROC proc, UINT style, HBRUSH background) {
    auto cls = std::make_shared<ClassRecord>();
    cls->name = name;
    cls->proc = proc;
    cls->style = style;
    cls->background = background;
    cls->builtin = true;
    cls->wndExtra = static_cast<int>(2 * sizeof(LONG_PTR));
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // emplace leaves an existing entry alone, so a second registration under the same folded name
    // has no effect.
    s.classes.emplace(FoldCase(name), std::move(cls));
}

// Walks from the start, since a byte's role depends on those before it. In code page 936, the
// bytes 41 B0 A1 with room 2 give 1: the pair would end at 3.
size_t WholeCharacterPrefix(const std::string& text, size_t room) {
    const UINT codePage = GetACP();
    size_t at = 0;
    while (at < text.size()) {
        const auto b = static_cast<unsigned char>(text[at]);
        size_t len = 1;
        if (codePage == 936 && b >= 0x81 && b <= 0xFE && at + 1 < text.size()) {
            const auto t = static_cast<unsigned char>(text[at + 1]);
            // A lead byte without a valid trail byte counts as a single character, so the walk
            // still advances.
            if (t >= 0x40 && t <= 0xFE && t != 0x7F) len = 2;
        } else if (codePage == CP_UTF8 && b >= 0xC0) {
            len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            // A sequence cut off by the end of the text is shortened to what is there, so the
            // result cannot exceed text.size().
            len = std::min(len, text.size() - at);
        }
        if (at + len > room) break;
        at += len;
    }
    return at;
}

SIZE ScreenSize() {
    SIZE size{1920, 1080};
    std::string value = GetSettingOr("VELMORA_SCREEN", "");
    int w = 0, h = 0;
    char tail = 0;
    // The extra %c catches trailing text: "800x600" converts two fields and is accepted,
    // "800x600a" converts three and leaves the default.
    if (!value.empty() && std::sscanf(value.c_str(), "%dx%d%c", &w, &h, &tail) == 2 && w > 0 && h > 0 &&
        w <= 32767 && h <= 32767) {
        size = {w, h};
    }
    return size;
}

RECT NonClientInsets(DWORD style, DWORD exStyle) {
    LONG frame = 0;
    // The frame styles exclude each other here, widest first, and the client edge adds to
    // whichever applies. WS_THICKFRAME with WS_CAPTION gives 4 on each side and 23 on top; a
    // client edge makes that 6 and 25.
    if (style & WS_THICKFRAME) {
        frame = kSizingFrame;
    } else if (style & WS_DLGFRAME) {
        frame = kDialogFrame;
    } else if (style & WS_BORDER) {
        frame = kBorder;
    }
    if (exStyle & WS_EX_CLIENTEDGE) frame += kClientEdge;
    RECT r{frame, frame, frame, frame};
    // WS_CAPTION consists of two bits, WS_BORDER and WS_DLGFRAME, so both are compared; a plain
    // bit test would give a title bar to a window with only a border.
    if ((style & WS_CAPTION) == WS_CAPTION) r.top += kCaption;
    return r;
}

SIZE ClientSize(const Window& w) {
    if (w.style & WS_MINIMIZE) return {0, 0};
    RECT nc = NonClientInsets(w.style, w.exStyle);
    LONG cx = (w.rect.right - w.rect.left) - nc.left - nc.right;
    LONG cy = (w.rect.bottom - w.rect.top) - nc.top - nc.bottom;
    // A window smaller than its frame gets 0, not a negative size.
    return {std::max<LONG>(cx, 0), std::max<LONG>(cy, 0)};
}

POINT ClientOrigin(State& s, const Window& w) {
    RECT nc = NonClientInsets(w.style, w.exStyle);
    POINT p{w.rect.left + nc.left, w.rect.top + nc.top};
    // A child's rect is relative to its parent's client area, so the parent's origin is added
    // recursively until a top-level window is reached.
    if (w.IsChild()) {
        if (Window* parent = Find(s, w.parent)) {
            POINT base = ClientOrigin(s, *parent);
            p.x += base.x;
            p.y += base.y;
        }
    }
    return p;
}

HWND TopLevelOf(State& s, HWND hwnd) {
    Window* w = Find(s, hwnd);
    while (w && w->IsChild()) {
        Window* parent = Find(s, w->parent);
        // If the parent is no longer in the table, the walk ends at the last window found, which
        // is then still a child.
        if (!parent) break;
        w = parent;
    }
    return w ? w->hwnd : nullptr;
}

bool IsWithin(State& s, HWND hwnd, HWND ancestor) {
    for (Window* w = Find(s, hwnd); w; w = w->IsChild() ? Find(s, w->parent) : nullptr) {
        if (w->hwnd == ancestor) return true;
    }
    return false;
}

namespace {

bool Contains(const RECT& r, POINT p) {
    // Right and bottom are exclusive, so a point on the edge shared by two adjacent windows
    // belongs to just one.
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

bool Usable(const Window& w) {
    return w.life == Life::Alive && (w.style & WS_VISIBLE) && !(w.style & WS_MINIMIZE);
}

// The deepest child of `w` under `screen` (w itself when none).
HWND ChildFromPoint(State& s, Window& w, POINT screen) {
    POINT origin = ClientOrigin(s, w);
    POINT local{screen.x - origin.x, screen.y - origin.y};
    // Children are stored in creation order, so going backwards lets the latest one win where
    // siblings overlap.
    for (auto it = w.children.rbegin(); it != w.children.rend(); ++it) {
        Window* child = Find(s, *it);
        if (child && Usable(*child) && Contains(child->rect, local)) return ChildFromPoint(s, *child, screen);
    }
    return w.hwnd;
}

}  // namespace

HWND WindowFromPoint(State& s, POINT screen) {
    for (HWND top : s.zOrder) {
        Window* w = Find(s, top);
        if (!w || !Usable(*w) || !Contains(w->rect, screen)) continue;
        HWND hit = ChildFromPoint(s, *w, screen);
        Window* target = Find(s, hit);
        // A disabled target yields null instead of its parent or a window behind it. Only the
        // target's own style is tested, not its ancestors'.
        return target && !(target->style & WS_DISABLED) ? hit : nullptr;
    }
    return nullptr;
}

HWND FirstMainWindow(State& s) {
    for (HWND top : s.topLevel) {
        Window* w = Find(s, top);
        // Minimised windows qualify too, as only WS_VISIBLE is tested.
        if (w && w->life == Life::Alive && (w->style & WS_VISIBLE) && !w->owner) return top;
    }
    return nullptr;
}

}  // namespace plat::win
