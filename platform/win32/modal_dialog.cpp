/*
 * Plays a dialog through its procedure with no window behind it. Prepare copies a template into a
 * Prepared, either the global one ahead of time or a temporary one per call; Run copies that into
 * `g_record`, calls the procedure for set-up and for the button press, and writes the log. During
 * those calls the procedure reaches back through the text, icon, position and end functions, which
 * recognise the dialog by its handle and change `g_record`. `g_running` admits one run at a time,
 * and `g_hasPrepared` guards the global preparation while it is rewritten.
 */
#include "platform/win32/modal_dialog.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/dialog_template.h"
#include "platform/win32/errors.h"
#include "platform/win32/settings.h"

namespace plat {
namespace {

// Everything a modal dialog needs at run time, taken when it is prepared.
struct Prepared {
    HINSTANCE instance = nullptr;
    int resourceId = 0;
    char prefix[64] = {};
    size_t count = 0;
    // The four arrays run in parallel: index k is the same control in each, and only the first
    // `count` entries count.
    int ids[kModalControls] = {};
    bool logged[kModalControls] = {};
    bool button[kModalControls] = {};
    WCHAR texts[kModalControls][kModalTextUnits] = {};
    int defaultButton = IDOK;
    int answer = IDOK;
    RECT rect = {};
};

Prepared g_prepared;
// False while `g_prepared` is being rewritten; readers check it before they look at the fields.
std::atomic<bool> g_hasPrepared{false};
std::atomic<bool> g_running{false};
// Keeps the last dialog's state after it ends, until the next Run overwrites it.
ModalDialogRecord g_record;
// The desktop's handle and rectangle, and the system error icon, as they were when a dialog
// was prepared (so a prepared dialog never asks the window table).
std::atomic<HWND> g_desktop{nullptr};
RECT g_desktopRect = {};
std::atomic<HICON> g_errorIcon{nullptr};

// The record's own address serves as the handle, so it is never null and is the same for every
// modal dialog, including one that has already ended.
HWND ModalHandle() { return reinterpret_cast<HWND>(&g_record); }

// The first match wins when ids repeat; -1 when there is none.
int IndexOf(const int* ids, size_t count, int id) {
    for (size_t i = 0; i < count; ++i)
        if (ids[i] == id) return static_cast<int>(i);
    return -1;
}

// `out` must hold kModalTextUnits units. Longer text is cut to 511 units plus the terminator, and
// null gives an empty text.
void CopyText(WCHAR* out, const WCHAR* text) {
    size_t n = 0;
    if (text != nullptr)
        while (n + 1 < kModalTextUnits && text[n] != 0) out[n] = text[n], ++n;
    out[n] = 0;
}

// The button the message-box setting names, if the dialog has it; else its default button.
int AnswerFromSetting(const Prepared& p) {
    static const struct {
        const char* word;
        int id;
    } kWords[] = {{"ok", IDOK},         {"cancel", IDCANCEL}, {"abort", IDABORT}, {"retry", IDRETRY},
                  {"ignore", IDIGNORE}, {"yes", IDYES},       {"no", IDNO}};
    const std::string word = GetSettingOr("VELMORA_MESSAGE_BOX", "default");
    for (const auto& w : kWords) {
        if (word != w.word) continue;
        // The named button must exist in this dialog. If it doesn't, no later word can match
        // either, and the loop falls through to the default button, as it does for an unknown
        // word.
        for (size_t i = 0; i < p.count; ++i)
            if (p.button[i] && p.ids[i] == w.id) return w.id;
    }
    return p.defaultButton;
}

// Carries the target through the untyped context pointer of WithDialogTemplate.
struct Filling {
    Prepared* p;
};

// Runs inside WithDialogTemplate, while the template lock is held, so whatever is needed later has
// to be copied out here. Controls beyond the first 32 are dropped.
void FillFromTemplate(const DialogTemplate& t, void* context) {
    Prepared& p = *static_cast<Filling*>(context)->p;
    p.count = 0;
    bool haveDefault = false;
    for (size_t i = 0; i < t.itemCount && p.count < kModalControls; ++i) {
        const DialogItemTemplate& item = t.items[i];
        const size_t k = p.count++;
        p.ids[k] = item.id;
        p.button[k] = item.kind == DialogItemKind::Button || item.kind == DialogItemKind::DefaultButton;
        p.logged[k] = !p.button[k] && item.id > 0 && item.id != 0xFFFF;
        p.texts[k][0] = 0;
        if (item.text != nullptr) {
            const int n = MultiByteToWideChar(CP_ACP, 0, item.text, -1, p.texts[k], static_cast<int>(kModalTextUnits));
            // A failed conversion leaves the text empty, and the last unit is forced to 0 so that
            // later readers always find an end.
            if (n <= 0) p.texts[k][0] = 0;
            p.texts[k][kModalTextUnits - 1] = 0;
        }
        // Only the first default button counts. Without one, the IDOK set by Prepare stays.
        if (item.kind == DialogItemKind::DefaultButton && !haveDefault) {
            p.defaultButton = item.id;
            haveDefault = true;
        }
    }
    // Dialog units are quarters of the base width and eighths of the base height; adding 2 or 4
    // before dividing rounds to the nearest pixel. With a base width of 6, x = 7 gives (42 + 2) /
    // 4 = 11.
    const SIZE base = DialogBaseUnits(t.fontSize);
    const LONG x = (t.x * base.cx + 2) / 4, y = (t.y * base.cy + 4) / 8;
    const LONG cx = (t.cx * base.cx + 2) / 4, cy = (t.cy * base.cy + 4) / 8;
    p.rect = RECT{x, y, x + cx, y + cy};
}

bool Prepare(Prepared* p, HINSTANCE instance, int resourceId, const char* prefix) {
    Filling filling{p};
    // Must come before the fill, which sets this only when it finds a default button; a reused
    // Prepared would otherwise keep the previous dialog's.
    p->defaultButton = IDOK;
    if (!WithDialogTemplate(instance, resourceId, FillFromTemplate, &filling)) return false;
    p->instance = instance;
    p->resourceId = resourceId;
    std::snprintf(p->prefix, sizeof p->prefix, "%s", prefix);
    // Needs the button list, so it follows the fill. It is settled now because reading the setting
    // builds a std::string, which may allocate.
    p->answer = AnswerFromSetting(*p);
    // Warm what the dialog's calls answer without the window table.
    const HWND desktop = GetDesktopWindow();
    // Written before the handle is stored, so a reader that matches `g_desktop` finds the
    // rectangle filled in.
    g_desktopRect = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    g_desktop.store(desktop);
    g_errorIcon.store(LoadIconA(nullptr, MAKEINTRESOURCEA(32513)));
    return true;
}

// UTF-16 to UTF-8 into a fixed buffer; unpaired surrogates become U+FFFD. Returns the bytes.
size_t Utf8FromUtf16(const WCHAR* text, char* out, size_t capacity) {
    size_t n = 0;
    // Stops while fewer than 4 bytes are left, the longest encoding, so a character is never cut
    // in half. Looking at text[i + 1] is fine because text[i] is not the terminator.
    for (size_t i = 0; text[i] != 0 && n + 4 <= capacity; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (cp >> 6));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (cp >> 12));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (cp >> 18));
            out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return n;
}

// Appends `text` to the line buffer.
void Put(char* line, size_t* n, size_t capacity, const char* text) {
    while (*text != '\0' && *n + 1 < capacity) line[(*n)++] = *text++;
}

void PutNumber(char* line, size_t* n, size_t capacity, int value) {
    char digits[16];
    size_t k = 0;
    // Negated as long long because the lowest int has no positive int counterpart. The digits come
    // out last first and are copied back in reverse.
    unsigned v = value < 0 ? static_cast<unsigned>(-static_cast<long long>(value)) : static_cast<unsigned>(value);
    do digits[k++] = static_cast<char>('0' + v % 10), v /= 10;
    while (v != 0);
    if (value < 0) digits[k++] = '-';
    while (k > 0 && *n + 1 < capacity) line[(*n)++] = digits[--k];
}

// write may take only part of the line, so this goes on from where it stopped. On an error the
// rest is dropped.
void WriteLine(const char* line, size_t n) {
    while (n > 0) {
        const ssize_t done = write(STDERR_FILENO, line, n);
        if (done <= 0) return;
        line += done;
        n -= static_cast<size_t>(done);
    }
}

// Reads the texts from `g_record` and not from `p`, so it shows what the procedure set during
// WM_INITDIALOG.
void LogRecord(const Prepared& p) {
    // A UTF-16 unit needs at most 3 UTF-8 bytes, so 511 units take up to 1533; the rest has room
    // for the prefix, the number and the newline.
    char line[kModalTextUnits * 3 + 128];
    for (size_t i = 0; i < g_record.controlCount; ++i) {
        if (!g_record.controlLogged[i]) continue;
        size_t n = 0;
        Put(line, &n, sizeof line, p.prefix);
        Put(line, &n, sizeof line, " ");
        PutNumber(line, &n, sizeof line, g_record.controlIds[i]);
        Put(line, &n, sizeof line, ": ");
        n += Utf8FromUtf16(g_record.texts[i], line + n, sizeof line - n - 1);
        line[n++] = '\n';
        WriteLine(line, n);
    }
}

void LogAnswer(const Prepared& p, int answer) {
    char line[256];
    size_t n = 0;
    Put(line, &n, sizeof line, p.prefix);
    Put(line, &n, sizeof line, ": answered ");
    // The button's own text as the template gave it ("OK", "Cancel").
    const int k = IndexOf(p.ids, p.count, answer);
    // The number is used when no control has the answer's id, as when a template has no default
    // button and IDOK was assumed.
    if (k >= 0) n += Utf8FromUtf16(p.texts[k], line + n, sizeof line - n - 1);
    else PutNumber(line, &n, sizeof line, answer);
    line[n++] = '\n';
    WriteLine(line, n);
}

INT_PTR Run(const Prepared& p, HWND owner, DLGPROC proc, LPARAM param) {
    // Claimed before `g_record` is touched, so a refused call leaves the running dialog's record
    // alone. A procedure that opens a second modal dialog is refused too.
    if (g_running.exchange(true)) {
        SetLastError(ERROR_BUSY);
        return -1;
    }
    ModalDialogRecord& r = g_record;
    r.instance = p.instance;
    r.resourceId = p.resourceId;
    r.owner = owner;
    r.controlCount = p.count;
    // The run changes these copies, which leaves the preparation as it was for another run.
    for (size_t i = 0; i < p.count; ++i) {
        r.controlIds[i] = p.ids[i];
        r.controlLogged[i] = p.logged[i];
        CopyText(r.texts[i], p.texts[i]);
    }
    r.bigIcon = r.smallIcon = nullptr;
    r.rect = p.rect;
    r.answer = p.answer;
    r.result = 0;
    r.ended = false;
    const HWND self = ModalHandle();
    if (proc != nullptr) proc(self, WM_INITDIALOG, 0, param);
    // Logged after WM_INITDIALOG to include the texts it set, and before WM_COMMAND, so the lines
    // are out whatever that handler does.
    LogRecord(p);
    LogAnswer(p, p.answer);
    // A dialog ended during WM_INITDIALOG gets no button press. The button's id is in the low
    // word, BN_CLICKED in the high word.
    if (!r.ended && proc != nullptr) proc(self, WM_COMMAND, MAKEWPARAM(p.answer, BN_CLICKED), 0);
    if (!r.ended) {
        r.result = p.answer;
        r.ended = true;
    }
    // Read before `g_running` is cleared, since after that another run may overwrite the record.
    const INT_PTR result = r.result;
    g_running.store(false);
    return result;
}

}  // namespace

bool PrepareModalDialog(HINSTANCE instance, int resourceId, const char* logPrefix) {
    // A running dialog may be reading `g_prepared`, so it can't be replaced now.
    if (g_running.load()) return false;
    g_hasPrepared.store(false);
    const bool ok = Prepare(&g_prepared, instance, resourceId, logPrefix != nullptr ? logPrefix : "dialog");
    g_hasPrepared.store(ok);
    return ok;
}

const ModalDialogRecord& LastModalDialog() { return g_record; }

// The return value says whether the handle was recognised; `*ok` is the result for the caller,
// FALSE for a null `rect`. The desktop is recognised only once some dialog has been prepared.
bool ModalDialogRect(HWND hwnd, RECT* rect, BOOL* ok) {
    if (hwnd == nullptr) return false;
    if (hwnd == ModalHandle()) {
        if (rect != nullptr) *rect = g_record.rect;
        *ok = rect != nullptr;
        return true;
    }
    if (hwnd == g_desktop.load()) {
        if (rect != nullptr) *rect = g_desktopRect;
        *ok = rect != nullptr;
        return true;
    }
    return false;
}

bool ModalDialogSetPos(HWND hwnd, int x, int y, int cx, int cy, UINT flags, BOOL* ok) {
    if (hwnd == nullptr || hwnd != ModalHandle()) return false;
    RECT& r = g_record.rect;
    // Both sizes are worked out before the corner moves. Moving {10, 10, 110, 60} to (0, 0) with
    // SWP_NOSIZE keeps 100 by 50 and gives {0, 0, 100, 50}.
    const LONG width = (flags & SWP_NOSIZE) ? r.right - r.left : cx;
    const LONG height = (flags & SWP_NOSIZE) ? r.bottom - r.top : cy;
    if (!(flags & SWP_NOMOVE)) r.left = x, r.top = y;
    r.right = r.left + width;
    r.bottom = r.top + height;
    *ok = TRUE;
    return true;
}

// Only notes the result; the procedure carries on, and Run looks at `ended` after it returns. If
// it is called twice, the later result stands.
bool ModalDialogEnd(HWND hwnd, INT_PTR result) {
    if (hwnd == nullptr || hwnd != ModalHandle()) return false;
    g_record.result = result;
    g_record.ended = true;
    return true;
}

}  // namespace plat

extern "C" INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC dialogProc,
                                   LPARAM param) {
    using namespace plat;
    if (!IS_INTRESOURCE(templateName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    const int id = static_cast<int>(reinterpret_cast<ULONG_PTR>(templateName));
    if (g_hasPrepared.load() && g_prepared.instance == instance && g_prepared.resourceId == id)
        return Run(g_prepared, parent, dialogProc, param);
    // Goes on the heap because the texts alone take 32 * 512 units, 32 KB.
    auto adHoc = std::make_unique<Prepared>();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "dialog %d", id);
    if (!Prepare(adHoc.get(), instance, id, prefix)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    return Run(*adHoc, parent, dialogProc, param);
}

extern "C" BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    using namespace plat;
    if (dialog != nullptr && dialog == ModalHandle()) {
        const int k = IndexOf(g_record.controlIds, g_record.controlCount, id);
        if (k < 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        CopyText(g_record.texts[k], text);
        return TRUE;
    }
    std::string bytes;
    if (text != nullptr) {
        // With length -1 the count includes the terminator, so "abc" gives 4 and the string is
        // trimmed to 3 afterwards.
        const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (n > 0) {
            bytes.resize(static_cast<size_t>(n));
            WideCharToMultiByte(CP_ACP, 0, text, -1, bytes.data(), n, nullptr, nullptr);
            bytes.resize(static_cast<size_t>(n - 1));
        }
    }
    return SetDlgItemTextA(dialog, id, bytes.c_str());
}

extern "C" LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace plat;
    if (hwnd != nullptr && hwnd == ModalHandle()) {
        if (message != WM_SETICON) return 0;
        // Any wParam other than ICON_BIG uses the small slot.
        HICON& slot = wParam == ICON_BIG ? g_record.bigIcon : g_record.smallIcon;
        const HICON previous = slot;
        slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    // The text behind these messages is UTF-16 here, which SendMessageA would take for bytes.
    if (message == WM_SETTEXT || message == WM_GETTEXT || message == WM_GETTEXTLENGTH) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    return SendMessageA(hwnd, message, wParam, lParam);
}

extern "C" HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    using namespace plat;
    if (instance == nullptr && name == IDI_ERROR) {
        // Answers from the icon loaded during preparation, which keeps this call out of LoadIconA;
        // with nothing stored it takes the usual path.
        if (HICON icon = g_errorIcon.load()) return icon;
    }
    if (!IS_INTRESOURCE(name)) {
        // Named icons are recorded by their ANSI name.
        std::string bytes;
        for (const WCHAR* p = name; *p != 0; ++p) bytes.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
        return LoadIconA(instance, bytes.c_str());
    }
    // The value is an id and not a pointer to characters, so it passes through unconverted.
    return LoadIconA(instance, reinterpret_cast<LPCSTR>(name));
}
