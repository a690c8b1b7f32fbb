// The system blocks: date and time, INI files, the two timers, shutdown, image saving and trace
// lines, with the shared helpers GetExeDirectory, ShutdownWindows and JoinPath. Game texts
// reach the trace only as "%s" arguments.
#include "player/cabinet/system_blocks.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/engine/engine_image.h"
#include "platform/win32/clock.h"
#include "platform/win32/handle.h"
#include "platform/win32/ini.h"
#include "platform/win32/module.h"
#include "platform/win32/power.h"
#include "platform/win32/time.h"
#include "player/app/debug_trace.h"
#include "player/cabinet/block_texts.h"
#include "player/cabinet/game_folder.h"

namespace {

// The longest "Section", "Key" or "Value" an INI block passes on.
constexpr size_t kMaxIniText = 32767;

// A failed read and an empty text look the same to the callers. The INI block then takes its
// failed output, and the image block finds no extension and refuses the name.
std::string StringInput(const EngineBehavior* b, int index) {
    std::string text;
    if (BehaviorGetInputValue(b, index, &text) != ENGINE_OK) return {};
    return text;
}

// An input left active is still pending on the block's next run, so a path that is done with both
// pins clears both, whichever one triggered it.
void ConsumeBoth(EngineBehavior* b) {
    BehaviorActivateInput(b, 0, false);
    BehaviorActivateInput(b, 1, false);
}

// Why an INI text would change the file beyond its one key, or null when it would not.
const char* IniTextFault(const std::string& section, const std::string& key, const std::string* value) {
    // Either character alone counts as a break. A value such as "1\r\n[Admin]\r\nx=1" would
    // otherwise add a section and a key of its own to the file.
    auto hasLineBreak = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    // `value` is null for a read, so the length and line-break tests skip it there and a read is
    // judged by section and key alone.
    if (section.size() > kMaxIniText || key.size() > kMaxIniText || (value && value->size() > kMaxIniText))
        return "a section, key or value longer than 32,767 bytes";
    if (hasLineBreak(section) || hasLineBreak(key) || (value && hasLineBreak(*value)))
        return "a line break in the section, key or value";
    // The first ']' ends a section header, so "Game]" could not be found again under the name it
    // was given.
    if (section.find(']') != std::string::npos) return "']' in the section";
    // The file splits a line at its first '=': key "a=b" with value "1" would be stored as key "a"
    // with value "b=1".
    if (key.find('=') != std::string::npos) return "'=' in the key";
    // At the start of a line '[' opens a section and ';' a comment, so such a key would never be
    // read back as a key. The caller has already turned away an empty key.
    if (key[0] == '[' || key[0] == ';') return "a key that starts with '[' or ';'";
    return nullptr;
}

// A timer's start: local 0, or `now` when that is 0 (not started) or `restart` is set; the
// result is stored back in local 0.
DWORD TimerStart(EngineBehavior* b, DWORD now, bool restart) {
    int32_t stored = 0;
    BehaviorGetLocalValue(b, 0, &stored);
    // The engine keeps the unsigned tick count as a signed local; casting back restores the same
    // 32 bits, so starts above 0x7FFFFFFF survive the round trip.
    const DWORD start = restart || stored == 0 ? now : static_cast<DWORD>(stored);
    BehaviorSetLocalValue(b, 0, static_cast<int32_t>(start));
    return start;
}

// Takes the text after the last dot, in lower case: "Shot.PNG" gives "png" and passes. "noext"
// fails for want of a dot, and "a.png\shot" fails because its only dot belongs to a folder.
bool ImageExtensionAllowed(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    const size_t sep = name.find_last_of("\\/");
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return false;
    std::string ext = name.substr(dot + 1);
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes from 0x80 up would be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == "bmp" || ext == "tga" || ext == "jpg" || ext == "png" || ext == "gif";
}

}  // namespace

bool GetExeDirectory(std::string* out) {
    out->clear();
    char path[260] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A full buffer means the path was cut: its "directory" would be another folder.
    if (n == 0 || n >= sizeof path) return false;
    const std::string full(path, n);
    // For a program directly under the root, such as "/tolvane", the cut is at 0: the directory is
    // empty and the call still succeeds. Callers must test the result, not the text.
    const size_t cut = full.find_last_of("\\/");
    if (cut == std::string::npos) return false;
    *out = full.substr(0, cut);
    return true;
}

bool ShutdownWindows() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    // The structure has room for exactly one privilege, which is all this needs. The lookup fills
    // in its LUID first; the count and the attribute follow only when the lookup worked.
    TOKEN_PRIVILEGES privileges{};
    bool ok = LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) != FALSE;
    if (ok) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) != FALSE;
    }
    CloseHandle(token);
    if (!ok) return false;
    ExitWindowsEx(EWX_SHUTDOWN | EWX_POWEROFF, 0);
    return true;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
    // The empty test must come first, since back() and front() are undefined on an empty string.
    const bool dirEnds = !directory.empty() && isSeparator(directory.back());
    const bool nameBegins = !name.empty() && isSeparator(name.front());
    return dirEnds || nameBegins ? directory + name : directory + "\\" + name;
}

int GetSystemDateTimeBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    SYSTEMTIME t{};
    GetLocalTime(&t);
    // All six values come from the one SYSTEMTIME filled above, so a second or a midnight passing
    // in between cannot mix two moments. The order here is the order of the output pins, from year
    // to second.
    const int32_t values[] = {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
    for (int i = 0; i < 6; ++i) BehaviorSetOutputValue(b, i, values[i]);
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}

int IniFileBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    const std::string name = StringInput(b, 0);
    const std::string section = StringInput(b, 1);
    const std::string key = StringInput(b, 2);
    // Every refusal ends here. Clearing both inputs also drops a write that was waiting behind a
    // read, so a refused request is not tried again on the next run.
    auto fail = [&] {
        ConsumeBoth(b);
        BehaviorActivateOutput(b, 1, true);
        return ENGINE_BEHAVIOR_DONE;
    };
    // Tested before the inputs are looked at, so an empty name, section or key fires the failed
    // output whichever input is active.
    if (name.empty() || section.empty() || key.empty()) return fail();
    // A read wins when both inputs are active. It later clears only its own input, so the write
    // stays pending and is served by the next run.
    const bool read = BehaviorIsInputActive(b, 0);
    const bool write = !read && BehaviorIsInputActive(b, 1);
    if (!read && !write) return ENGINE_BEHAVIOR_DONE;

    // The value is fetched for a write only; a read cannot fail because of what the "Value" pin
    // holds.
    const std::string value = write ? StringInput(b, 3) : std::string();
    if (const char* fault = IniTextFault(section, key, write ? &value : nullptr)) {
        TRACE_AT("UserIniFile", kTraceError, "INI text refused (%s): [%s] %s", fault, section.c_str(), key.c_str());
        return fail();
    }
    std::string exeDir;
    if (!GetExeDirectory(&exeDir)) {
        TRACE_AT("UserIniFile", kTraceError, "INI file refused (the executable's directory is unknown): %s",
                 name.c_str());
        return fail();
    }
    // The lambda puts the name behind the executable's directory, so a relative name does not
    // depend on the current directory.
    const cabinet::GamePath path = cabinet::ResolveGamePath(
        name, [&](const std::string& clean) { return exeDir + "\\" + clean; }, {exeDir}, cabinet::GameFileKind::kFile);
    if (!path.ok) {
        TRACE_AT("UserIniFile", kTraceError, "INI file refused (%s): %s", path.cause.c_str(), name.c_str());
        return fail();
    }

    if (read) {
        BehaviorActivateInput(b, 0, false);
        // Holds 259 characters and the terminator; a longer value reaches the text output cut to
        // that length.
        char text[260] = {};
        // The default is empty, so a missing file, section or key and a key with no value all give
        // a length of 0 and take the failed output, with both value outputs left as they were.
        if (GetPrivateProfileStringA(section.c_str(), key.c_str(), "", text, sizeof text, path.path.c_str()) >= 1) {
            // The number is parsed by a second lookup of the same key: "42abc" gives 42, and a
            // text without leading digits gives 0 and still succeeds.
            const UINT number = GetPrivateProfileIntA(section.c_str(), key.c_str(), 0, path.path.c_str());
            BehaviorSetOutputValue(b, 1, static_cast<int32_t>(number));
            BehaviorSetOutputValue(b, 0, static_cast<const char*>(text));
            BehaviorActivateOutput(b, 0, true);
        } else {
            BehaviorActivateOutput(b, 1, true);
        }
        return ENGINE_BEHAVIOR_DONE;
    }
    BehaviorActivateInput(b, 1, false);
    // Leaves before the write call, which would otherwise create the file or blank the key.
    if (value.empty()) return fail();
    const bool written = WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), path.path.c_str());
    BehaviorActivateOutput(b, written ? 0 : 1, true);
    return ENGINE_BEHAVIOR_DONE;
}

int TimerBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    const DWORD now = timeGetTime();
    const bool in = BehaviorIsInputActive(b, 0);
    const bool loopIn = BehaviorIsInputActive(b, 1);
    // Runs even when no input is active, so the first run of any kind fills local 0. A Loop In
    // that comes before any In therefore counts from that first run.
    const DWORD start = TimerStart(b, now, in);
    if (in || loopIn) {
        // Unsigned subtraction stays right when the millisecond clock wraps: start 0xFFFFF000 and
        // now 0x1000 give 0x2000, or 8192 ms.
        const DWORD elapsed = now - start;
        float duration = 0;
        BehaviorGetInputValue(b, 0, &duration);
        const float seconds = static_cast<float>(elapsed) / 1000.0f;
        BehaviorSetOutputValue(b, 0, seconds);
        BehaviorSetOutputValue(b, 1, static_cast<int32_t>(elapsed));
        // The duration is in seconds here. With 2.5, an elapsed 2499 ms fires output 1 (keep
        // looping) and 2500 ms fires output 0. The start is not reset on expiry, so later Loop In
        // runs go on counting.
        BehaviorActivateOutput(b, duration <= seconds ? 0 : 1, true);
    }
    ConsumeBoth(b);
    return ENGINE_BEHAVIOR_DONE;
}

int TimerExBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    const DWORD now = timeGetTime();
    float duration = 0;  // milliseconds
    BehaviorGetInputValue(b, 0, &duration);
    // Returns before the division by `duration` below. The value outputs and the stored start stay
    // untouched, and output 0 fires even on a run without an active input.
    if (duration <= 0) {
        BehaviorActivateOutput(b, 0, true);
        ConsumeBoth(b);
        return ENGINE_BEHAVIOR_DONE;
    }
    const bool in = BehaviorIsInputActive(b, 0);
    const bool loopIn = BehaviorIsInputActive(b, 1);
    const DWORD start = TimerStart(b, now, in);
    if (!in && !loopIn) {
        ConsumeBoth(b);
        return ENGINE_BEHAVIOR_DONE;
    }
    const float elapsed = static_cast<float>(now - start);
    // Only the shown values are capped. After 8000 ms of a 3000 ms duration the outputs read 3000
    // and 1.0, while the choice of output below uses the real elapsed time.
    const float shown = std::min(elapsed, duration);
    BehaviorSetOutputValue(b, 0, shown);
    BehaviorSetOutputValue(b, 1, std::min(shown / duration, 1.0f));
    BehaviorActivateOutput(b, duration > elapsed ? 1 : 0, true);
    ConsumeBoth(b);
    return ENGINE_BEHAVIOR_DONE;
}

int ShutdownBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    if (!BehaviorIsInputActive(b, 0)) return ENGINE_BEHAVIOR_DONE;
    BehaviorActivateInput(b, 0, false);
    BehaviorActivateOutput(b, ShutdownWindows() ? 0 : 1, true);
    return ENGINE_BEHAVIOR_DONE;
}

int SaveImageBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    BehaviorActivateInput(b, 0, false);
    CKObject* object = BehaviorGetInputObject(b, 0);
    // The class, the destroyed flag and the cast must all agree. Anything else becomes null and
    // ends in the message that asks for an image.
    auto* texture = object && object->GetClassID() == CKCID_TEXTURE && !object->IsDestroyed()
                        ? dynamic_cast<EngineTexture*>(object)
                        : nullptr;
    // Keeps the message, the fired output and the result in step. Unlike the INI block, a failure
    // here also returns an error result to the engine.
    auto finish = [&](const char* message, bool ok) {
        BehaviorSetOutputValue(b, 0, message);
        BehaviorActivateOutput(b, ok ? 0 : 1, true);
        return ok ? ENGINE_BEHAVIOR_DONE : kSaveImageFailedResult;
    };
    if (!texture) return finish(cp936::kImageMissing, false);

    const std::string name = StringInput(b, 1);
    if (!ImageExtensionAllowed(name)) {
        TRACE_AT("UserSaveImage", kTraceError, "image file refused (not bmp, tga, jpg, png or gif): %s", name.c_str());
        return finish(cp936::kImageSaveFailed, false);
    }
    std::string exeDir;
    if (!GetExeDirectory(&exeDir)) {
        TRACE_AT("UserSaveImage", kTraceError, "image file refused (the executable's directory is unknown): %s",
                 name.c_str());
        return finish(cp936::kImageSaveFailed, false);
    }
    // Stricter than the INI block: the file kind also refuses a symbolic link that stays inside
    // the game folder.
    const cabinet::GamePath path = cabinet::ResolveGamePath(
        name, [&](const std::string& clean) { return exeDir + "\\" + clean; }, {exeDir},
        cabinet::GameFileKind::kFileNotLink);
    if (!path.ok) {
        TRACE_AT("UserSaveImage", kTraceError, "image file refused (%s): %s", path.cause.c_str(), name.c_str());
        return finish(cp936::kImageSaveFailed, false);
    }
    // The extension test does not promise a writer for each format. When the engine cannot save,
    // the block reports failure without a trace line of its own.
    const bool saved = BitmapSaveImage(texture, path.hostPath.c_str(), 0);
    return finish(saved ? cp936::kImageSaved : cp936::kImageSaveFailed, saved);
}

int DtBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    const std::string text = StringInput(b, 0);
    int32_t error = 0;
    BehaviorGetInputValue(b, 1, &error);
    if (error) {
        // 55 and 57 are fixed numbers that appear in the traced line, as in "UserDT(55)". They do
        // not follow this file's own line numbers and must stay when code moves.
        TRACE_AT_LINE("UserDT", 55, kTraceError, "%s", text.c_str());
    } else {
        TRACE_AT_LINE("UserDT", 57, kTraceInfo, "%s", text.c_str());
    }
    BehaviorActivateOutput(b, 0, true);
    return ENGINE_BEHAVIOR_DONE;
}
