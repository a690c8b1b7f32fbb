// Headless message boxes: the answer comes from the installed handler, the setting
// VELMORA_MESSAGE_BOX or the default button, and every box is logged as one line.
#include "platform/win32/message_box.h"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/settings.h"
#include "platform/win32/window.h"
#include "platform/win32/wstr.h"

namespace {

// The buttons stand in the order that MB_DEFBUTTON1 to 3 count them, so reordering a list changes
// default answers. The label is a string literal and is not owned.
struct Box {
    std::vector<int> buttons;
    const char* label;
};

// Looks only at the button-set bits, so icon and default-button flags do not matter. On false,
// *box is left untouched.
bool BoxOf(UINT type, Box* box) {
    switch (type & MB_TYPEMASK) {
    case MB_OK:
        *box = {{IDOK}, "OK"};
        return true;
    case MB_OKCANCEL:
        *box = {{IDOK, IDCANCEL}, "OK/Cancel"};
        return true;
    case MB_ABORTRETRYIGNORE:
        *box = {{IDABORT, IDRETRY, IDIGNORE}, "Abort/Retry/Ignore"};
        return true;
    case MB_YESNOCANCEL:
        *box = {{IDYES, IDNO, IDCANCEL}, "Yes/No/Cancel"};
        return true;
    case MB_YESNO:
        *box = {{IDYES, IDNO}, "Yes/No"};
        return true;
    case MB_RETRYCANCEL:
        *box = {{IDRETRY, IDCANCEL}, "Retry/Cancel"};
        return true;
    default:
        return false;
    }
}

int DefaultButton(const Box& box, UINT type) {
    // MB_DEFBUTTON2 is 0x100, which gives index 1. MB_YESNO with MB_DEFBUTTON3 gives 2, past its
    // two buttons, and falls back to index 0, Yes.
    size_t index = (type & MB_DEFMASK) >> 8;
    return box.buttons[index < box.buttons.size() ? index : 0];
}

bool Has(const Box& box, int id) {
    for (int b : box.buttons) {
        if (b == id) return true;
    }
    return false;
}

const char* AnswerName(int id) {
    switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    default: return "?";
    }
}

// The button a word of the setting names, or 0.
int ButtonOfWord(const std::string& word) {
    static const struct { const char* word; int id; } kWords[] = {
        {"ok", IDOK}, {"cancel", IDCANCEL}, {"abort", IDABORT}, {"retry", IDRETRY},
        {"ignore", IDIGNORE}, {"yes", IDYES}, {"no", IDNO},
    };
    std::string lower;
    // Lowers ASCII letters only, so the result does not depend on the C locale.
    for (char c : word) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (const auto& w : kWords) {
        if (lower == w.word) return w.id;
    }
    // "default" is not in the table and also ends here; as no box has a button 0, the caller then
    // takes the default button.
    return 0;
}

// ANSI code page text as UTF-8 for the log, with CR and LF made visible.
std::string LogText(const char* text) {
    std::u16string wide;
    std::string utf8;
    plat::MultiByteToUtf16Lossy(GetACP(), text ? text : "", wide);
    plat::Utf16ToMultiByteLossy(CP_UTF8, wide, "?", utf8);
    std::string out;
    // The scan runs on UTF-8, where every byte of a multibyte character is 0x80 or above, so a CR
    // or LF found here is a real one.
    for (char c : utf8) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Allocated once and never freed, so a box shown while static objects are being destroyed still
// finds its lock.
std::mutex& HandlerMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Read or replace the handler only while holding HandlerMutex.
plat::MessageBoxHandler& Handler() {
    static auto* h = new plat::MessageBoxHandler;
    return *h;
}

}  // namespace

namespace plat {

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    return std::exchange(Handler(), std::move(handler));
}

std::string MessageBoxLogLine(const char* text, const char* caption, UINT type, int answer) {
    Box box;
    // An unknown button set still gives a line, with "?" as its label, whereas MessageBoxA refuses
    // such a type before it logs.
    const char* label = BoxOf(type, &box) ? box.label : "?";
    return "message box \"" + LogText(caption ? caption : "Error") + "\": " + LogText(text) + " [" + label +
           "] -> " + AnswerName(answer);
}

}  // namespace plat

extern "C" {

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    Box box;
    if (!BoxOf(type, &box)) {
        // Refused before the handler or the setting is asked. 0 is no button id, so callers can
        // tell it from an answer.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!caption) caption = "Error";
    if (!text) text = "";
    const int fallback = DefaultButton(box, type);
    plat::MessageBoxHandler handler;
    {
        std::lock_guard<std::mutex> lock(HandlerMutex());
        // Copied under the lock and called after its release: a handler may then show another box
        // or replace the handler without deadlocking on this non-recursive mutex. A replacement
        // made meanwhile does not affect the copy in use.
        handler = Handler();
    }
    int answer = 0;
    if (handler) {
        answer = handler(owner, text, caption, type);
    } else {
        answer = ButtonOfWord(plat::GetSettingOr("VELMORA_MESSAGE_BOX", "default"));
    }
    // Covers handler and setting alike: IDNO for an MB_OK box, or "cancel" for MB_YESNO, becomes
    // the default button.
    if (!Has(box, answer)) answer = fallback;
    // Text and line end go out in one fwrite, so boxes shown by several threads at once do not mix
    // within a line.
    std::string line = plat::MessageBoxLogLine(text, caption, type, answer) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return answer;
}

}
