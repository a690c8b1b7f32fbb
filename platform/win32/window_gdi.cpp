// The minimal GDI: device contexts of windows, solid and stock brushes, FillRect and the read-back
// of filled colours. Nothing is drawn; each window keeps the list of its latest fills.
#include <cstring>
#include <map>

#include "platform/win32/errors.h"
#include "platform/win32/window_state.h"

using namespace plat::win;

namespace {

// Simulates just enough GDI for fills to be recorded and read back. A device context is a handle
// mapped to a window, and a brush is a handle mapped to a colour. Filling resolves both and
// appends a rectangle with its colour to the window's list; reading a pixel searches that list
// from the newest entry. Handle tables and window data have separate mutexes, and the functions
// here release one before taking the other.
constexpr size_t kFillsKept = 64;
constexpr COLORREF kNoColor = CLR_INVALID;

// The mutex guards the three maps. The stock array is filled before the object is first handed out
// and not changed afterwards, so it is read without the lock.
struct Gdi {
    std::mutex mutex;
    std::map<HDC, HWND> dcs;                // null window: the screen
    std::map<HBRUSH, COLORREF> brushes;     // kNoColor: the null brush
    std::map<HBRUSH, bool> stock;
    HBRUSH stockBrushes[NULL_BRUSH + 1] = {};
};

Gdi& GetGdi() {
    // Built once, on first use, and never deleted, so it stays usable while other statics are
    // destroyed at exit.
    static Gdi* gdi = [] {
        auto* g = new Gdi;
        // The order must follow the stock object numbers, from WHITE_BRUSH at 0 to NULL_BRUSH at
        // 5, because the loop uses the index for both arrays.
        const COLORREF colors[] = {RGB(255, 255, 255), RGB(192, 192, 192), RGB(128, 128, 128),
                                   RGB(64, 64, 64), RGB(0, 0, 0), kNoColor};
        for (int i = 0; i <= NULL_BRUSH; ++i) {
            HBRUSH b = reinterpret_cast<HBRUSH>(NewWindowHandle());
            g->stockBrushes[i] = b;
            g->brushes[b] = colors[i];
            g->stock[b] = true;
        }
        return g;
    }();
    return *gdi;
}

bool WindowOfDc(HDC dc, HWND* hwnd) {
    Gdi& g = GetGdi();
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.dcs.find(dc);
    if (it == g.dcs.end()) return false;
    *hwnd = it->second;
    return true;
}

}  // namespace

namespace plat::win {

// False means there is no colour to paint with: either the handle is unknown or it is the null
// brush. `color` is then left untouched.
bool BrushColor(HBRUSH brush, COLORREF* color) {
    Gdi& g = GetGdi();
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.brushes.find(brush);
    if (it == g.brushes.end() || it->second == kNoColor) return false;
    *color = it->second;
    return true;
}

}  // namespace plat::win

extern "C" {

HDC GetDC(HWND hwnd) {
    if (hwnd && !Lookup(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HDC dc = reinterpret_cast<HDC>(NewWindowHandle());
    Gdi& g = GetGdi();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Each call adds a new entry, even for the same window, and it stays until ReleaseDC. A null
    // `hwnd` is stored as it is and stands for the screen.
    g.dcs[dc] = hwnd;
    return dc;
}

int ReleaseDC(HWND, HDC dc) {
    Gdi& g = GetGdi();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.dcs.erase(dc) ? 1 : 0;
}

HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT paint) {
    if (!paint) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::memset(paint, 0, sizeof(*paint));
    bool erase = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = Find(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // The flags are taken and cleared together under the lock, before any message goes out, so
        // an invalidation made while the background is being erased is not lost.
        erase = w->needErase;
        w->needErase = false;
        w->needPaint = false;
    }
    HDC dc = GetDC(hwnd);
    paint->hdc = dc;
    // No update region is tracked, so the paint rectangle is the whole client area. GetClientRect
    // locks the state mutex itself, which is why the block above has to end first.
    GetClientRect(hwnd, &paint->rcPaint);
    // fErase tells the painter that the background still needs erasing.
    if (erase) paint->fErase = CallProc(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
    return dc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
    if (paint) ReleaseDC(hwnd, paint->hdc);
    return TRUE;
}

HBRUSH CreateSolidBrush(COLORREF color) {
    HBRUSH b = reinterpret_cast<HBRUSH>(NewWindowHandle());
    Gdi& g = GetGdi();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Keeping the low 24 bits means no created brush can equal kNoColor: 0xFFFFFFFF is stored as
    // 0x00FFFFFF, plain white.
    g.brushes[b] = color & 0x00FFFFFF;
    return b;
}

HGDIOBJ GetStockObject(int object) {
    if (object < WHITE_BRUSH || object > NULL_BRUSH) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return GetGdi().stockBrushes[object];
}

BOOL DeleteObject(HGDIOBJ object) {
    Gdi& g = GetGdi();
    std::lock_guard<std::mutex> lock(g.mutex);
    HBRUSH b = static_cast<HBRUSH>(object);
    // Deleting a stock brush reports success but leaves it in place, since its handle is shared by
    // all callers.
    if (g.stock.count(b)) return TRUE;
    if (!g.brushes.erase(b)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    HWND hwnd = nullptr;
    if (!rect || !WindowOfDc(dc, &hwnd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    COLORREF color = kNoColor;
    {
        Gdi& g = GetGdi();
        std::lock_guard<std::mutex> lock(g.mutex);
        auto it = g.brushes.find(brush);
        if (it == g.brushes.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        color = it->second;
    }
    // A null brush and a screen context both count as success, with nothing recorded.
    if (color == kNoColor || !hwnd) return 1;
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (!w) return 0;
    w->fills.push_back({*rect, color});
    // The 65th fill pushes out the oldest, so the list never grows past 64 entries.
    if (w->fills.size() > kFillsKept) w->fills.erase(w->fills.begin());
    return 1;
}

COLORREF GetPixel(HDC dc, int x, int y) {
    HWND hwnd = nullptr;
    if (!WindowOfDc(dc, &hwnd) || !hwnd) return CLR_INVALID;
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (!w) return CLR_INVALID;
    // Newest first, so a later fill hides an earlier one beneath it. Right and bottom edges are
    // exclusive: a fill of 0,0,10,10 covers x and y from 0 to 9. A point under no kept fill gives
    // CLR_INVALID.
    for (auto it = w->fills.rbegin(); it != w->fills.rend(); ++it) {
        if (x >= it->rect.left && x < it->rect.right && y >= it->rect.top && y < it->rect.bottom) return it->color;
    }
    return CLR_INVALID;
}

}
