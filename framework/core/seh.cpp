/*
 * Turns an unhandled exception into a dump file and a dialog of texts, then passes on the answer
 * of whatever filter was there before. CCoSEH's methods fill the process-wide globals ahead of
 * time: the dump path, the writer's entry point, the previous filter and g_prepared.
 * CrashExceptionFilter only reads the first three, while FillCrashDialog also writes the
 * crash-time buffers inside g_prepared. The order matters: preparation comes before installation,
 * and without a writer Enable installs nothing. The text, date, version and memory helpers serve
 * both phases, so a failed lookup leaves an empty text instead of stopping the dialog.
 */
#include "framework/core/seh.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/core/module.h"
#include "platform/media/dbghelp.h"
#include "platform/media/maps_line.h"
#include "platform/win32/dialog_template.h"
#include "platform/win32/handle.h"
#include "platform/win32/modal_dialog.h"
#include "platform/win32/module.h"
#include "platform/win32/path.h"
#include "platform/win32/version_info.h"
#include "platform/win32/wstr.h"

namespace velmora {
namespace {

// Must match the signature of MiniDumpWriteDump exactly, because the pointer comes from a lookup
// by name and the compiler cannot check it.
typedef BOOL (*DumpWriter)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                           PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

constexpr size_t kTextUnits = plat::kModalTextUnits;

// --- Process-wide state ---------------------------------------------------------------------------

// The dump path in host form, published in one of two buffers so a crash never reads a path
// being written.
char g_dumpPaths[2][PATH_MAX] = {"crash.dmp", ""};
// Which buffer of g_dumpPaths is current, 0 or 1. SetDumpFile fills the other one and then flips
// this.
std::atomic<int> g_dumpPathIndex{0};
std::u16string* g_sendEmail = nullptr;  // stored, never read
HMODULE g_dbghelp = nullptr;
// Null until the lookup succeeds. Enable then answers E_FAIL and the filter skips the dump.
std::atomic<DumpWriter> g_writer{nullptr};
// Meaningful only while g_installed is true; null then means that no filter was there before.
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
bool g_installed = false;

// What the filter needs, prepared before a crash.
struct Prepared {
    // Set at the end of the first preparation and not cleared again; until then the filter shows
    // no dialog.
    std::atomic<bool> ready{false};
    WCHAR programName[kTextUnits] = {};
    WCHAR programVersion[kTextUnits] = {};
    WCHAR programDate[32] = {};
    WCHAR programSize[32] = {};
    long utcOffset = 0;  // seconds east of UTC
    // Filled at the crash.
    char modulePath[PATH_MAX + 1] = {};
    WCHAR moduleName[kTextUnits] = {};
    WCHAR moduleVersion[kTextUnits] = {};
    WCHAR moduleDate[32] = {};
    WCHAR moduleSize[32] = {};
    WCHAR exception[kTextUnits] = {};
    WCHAR code[kTextUnits] = {};
};
Prepared g_prepared;

// --- A small formatter over fixed buffers ---------------------------------------------------------

struct Text {
    // Invariant: n stays below capacity and p[n] is 0, so the buffer is a terminated string after
    // every call.
    WCHAR* p;
    size_t capacity;
    size_t n = 0;

    // Needs a capacity of at least 1, since the terminator is written at once.
    Text(WCHAR* buffer, size_t size) : p(buffer), capacity(size) { p[0] = 0; }
    void Unit(WCHAR c) {
        // Keeps one unit for the terminator and drops what does not fit: with a capacity of 4,
        // three units are stored and later ones vanish silently.
        if (n + 1 < capacity) p[n++] = c, p[n] = 0;
    }
    void Ascii(const char* s) {
        while (*s != '\0') Unit(static_cast<WCHAR>(*s++));
    }
    void Wide(const WCHAR* s) {
        while (*s != 0) Unit(*s++);
    }
    // At least `digits` upper-case hex digits, and every digit the value has.
    void Hex(uint64_t v, int digits) {
        // A 64-bit value has at most 16 hex digits.
        char out[16];
        int k = 0;
        // Digits come out lowest first and are written back in reverse. The do loop gives zero its
        // one digit. For 0x1234 with 8 digits, k ends at 4, four zeros are padded and the result
        // is 00001234.
        do out[k++] = "0123456789ABCDEF"[v & 0xF], v >>= 4;
        while (v != 0);
        for (int i = k; i < digits; ++i) Unit(u'0');
        while (k > 0) Unit(static_cast<WCHAR>(out[--k]));
    }
    void Decimal(uint64_t v, int digits) {
        // Room enough for the 20 decimal digits of the largest 64-bit value.
        char out[24];
        int k = 0;
        do out[k++] = static_cast<char>('0' + v % 10), v /= 10;
        while (v != 0);
        // Pads but never cuts: 5 with two digits gives 05, while 2024 with two digits stays 2024.
        for (int i = k; i < digits; ++i) Unit(u'0');
        while (k > 0) Unit(static_cast<WCHAR>(out[--k]));
    }
};

// The UTF-8 host text `s` as UTF-16 (bytes above 0x7F of a sequence decoded; malformed ones as
// U+FFFD).
void WideFromUtf8(const char* s, WCHAR* out, size_t capacity) {
    Text t(out, capacity);
    while (*s != '\0') {
        const auto b = static_cast<unsigned char>(*s);
        uint32_t cp = 0xFFFD;
        // The lead byte's high bits tell how many continuation bytes follow; -1 marks a byte that
        // cannot start a sequence, which becomes a single U+FFFD.
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        ++s;
        if (extra == 0) cp = b;
        else if (extra > 0) {
            // Masks off the length bits of the lead byte. For E2 82 AC, extra is 2, the mask is
            // 0x0F and cp starts at 2; the two steps below make it 0x82 and then 0x20AC.
            cp = b & (0x3F >> extra);
            for (int i = 0; i < extra; ++i, ++s) {
                // Stops without consuming the offending byte, so the outer loop reads it as a new
                // start. This also keeps a sequence cut off by the terminator from running past
                // the end of the string.
                if ((static_cast<unsigned char>(*s) & 0xC0) != 0x80) {
                    cp = 0xFFFD;
                    break;
                }
                cp = (cp << 6) | (static_cast<unsigned char>(*s) & 0x3F);
            }
        }
        // Surrogate values and anything above 0x10FFFF are not characters, and must be replaced
        // before the split into units below.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D =
            // D83D and 0xDC00 + 0x200 = DE00.
            t.Unit(static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10)));
            t.Unit(static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            t.Unit(static_cast<WCHAR>(cp));
        }
    }
}

// The file-name part of a host path.
const char* FileNamePart(const char* path) {
    // Without a slash the whole path is the name; a path ending in a slash gives the empty string.
    // The result points into `path` and lives as long as it does.
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/') name = p + 1;
    return name;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long days, int* year, int* month, int* day) {
    // Moves the origin to 1 March of year 0, so that the leap day falls at the end of a counted
    // year. Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day of year 306,
    // month index 10, which is 1 January 1970.
    days += 719468;
    // Division truncates toward zero, so negative days are shifted first to round down to the
    // right 400-year era of 146097 days.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here, so index 10 and 11 are January and February and belong to the
    // next calendar year, which the last line adds.
    const long long mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

// Reads the process's own memory without faulting: false for bytes that are not mapped.
bool ReadOwnMemory(uintptr_t address, void* out, size_t n) {
    struct iovec local = {out, n};
    struct iovec remote = {reinterpret_cast<void*>(address), n};
    // The kernel reports an unreadable range as an error or a short count instead of raising a
    // signal. A short count is also false here, so a caller that wants the readable part has to
    // ask again in smaller pieces.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

const char* ActiveDumpPath() { return g_dumpPaths[g_dumpPathIndex.load()]; }

// --- The dialog template --------------------------------------------------------------------------

constexpr DWORD kLabelStyle = 0;
// Ten rows, 12 units apart, each a label and the text control that FillCrashDialog sets by id. The
// labels share the id 0xFFFF because nothing addresses them. A new text needs a row here and a
// call there.
const plat::DialogItemTemplate kCrashItems[] = {
    {0xFFFF, plat::DialogItemKind::Static, "Program:", 7, 7, 70, 8, kLabelStyle, false},
    {1004, plat::DialogItemKind::Static, "", 80, 7, 200, 8, 0, false},
    {0xFFFF, plat::DialogItemKind::Static, "Faulting module:", 7, 19, 70, 8, kLabelStyle, false},
    {1005, plat::DialogItemKind::Static, "", 80, 19, 200, 8, 0, false},
    {0xFFFF, plat::DialogItemKind::Static, "Program version:", 7, 31, 70, 8, kLabelStyle, false},
    {1006, plat::DialogItemKind::Static, "", 80, 31, 200, 8, 0, false},
    {0xFFFF, plat::DialogItemKind::Static, "Program date:", 7, 43, 70, 8, kLabelStyle, false},
    {1007, plat::DialogItemKind::Static, "", 80, 43, 200, 8, 0, false},
    {0xFFFF, plat::DialogItemKind::Static, "Program size:", 7, 55, 70, 8, kLabelStyle, false},
    {1008, plat::DialogItemKind::Static, "", 80, 55, 200, 8, 0, false},
    {0xFFFF, plat::DialogItemKind::Static, "Module version:", 7, 67, 70, 8, kLabelStyle, false},
    {1009, plat::DialogItemKind::Static, "", 80, 67, 200, 8, 0, false},
    {0xFFFF, plat::DialogItemKind::Static, "Module date:", 7, 79, 70, 8, kLabelStyle, false},
    {1010, plat::DialogItemKind::Static, "", 80, 79, 200, 8, 0, false},
    {0xFFFF, plat::DialogItemKind::Static, "Module size:", 7, 91, 70, 8, kLabelStyle, false},
    {1011, plat::DialogItemKind::Static, "", 80, 91, 200, 8, 0, false},
    {0xFFFF, plat::DialogItemKind::Static, "Exception:", 7, 103, 70, 8, kLabelStyle, false},
    {1012, plat::DialogItemKind::Static, "", 80, 103, 200, 8, 0, false},
    {0xFFFF, plat::DialogItemKind::Static, "Code bytes:", 7, 115, 70, 8, kLabelStyle, false},
    {1013, plat::DialogItemKind::Static, "", 80, 115, 200, 8, 0, false},
    {IDOK, plat::DialogItemKind::DefaultButton, "OK", 170, 133, 50, 14, 0, false},
    {IDCANCEL, plat::DialogItemKind::Button, "Cancel", 230, 133, 50, 14, 0, false},
};

// The caption is the library's string 100.
const plat::DialogTemplate kCrashDialog = {"Velmora", 0, 0, 290, 154, 0, "MS Sans Serif", 8,
                                           kCrashItems, sizeof kCrashItems / sizeof kCrashItems[0]};

// Gives the platform the library's crash dialog and takes everything the crash path needs.
void PrepareCrashPath() {
    const HINSTANCE module = VelmoraModule().Instance();
    // Registration comes first, since the next call refers to the template by the same module and
    // id.
    plat::RegisterDialogTemplate(module, kCrashDialogId, kCrashDialog);
    plat::PrepareModalDialog(module, kCrashDialogId, "crash dialog");

    WCHAR program[PATH_MAX] = {};
    const DWORD n = GetModuleFileNameW(nullptr, program, PATH_MAX);
    // A return value equal to the buffer size means the name was cut. It is then treated as empty,
    // and the helpers below leave the program's texts empty too.
    const std::string host = plat::ToUtf8(std::u16string_view(program, n < PATH_MAX ? n : 0));
    const time_t now = time(nullptr);
    struct tm local;
    // Must be set before GetFileDateAndSize runs, which adds it to the file time. One hour east of
    // UTC is 3600; a failed conversion falls back to UTC.
    g_prepared.utcOffset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
    WideFromUtf8(FileNamePart(host.c_str()), g_prepared.programName, kTextUnits);
    GetFileVersionText(host.c_str(), g_prepared.programVersion, kTextUnits);
    // Cleared here because GetFileDateAndSize leaves its buffers alone on failure, and a repeated
    // preparation would otherwise keep the old texts.
    g_prepared.programDate[0] = g_prepared.programSize[0] = 0;
    GetFileDateAndSize(host.c_str(), g_prepared.programDate, g_prepared.programSize);
    // Stored last, so that on the first preparation a filter that sees true also sees finished
    // texts.
    g_prepared.ready.store(true);
}

// If the library loads but lacks the entry, g_writer stays null while g_dbghelp is set; callers
// test g_dbghelp, so the lookup is not repeated.
void LoadDbgHelp() {
    g_dbghelp = LoadLibraryW(u"dbghelp.dll");
    if (g_dbghelp != nullptr)
        g_writer.store(reinterpret_cast<DumpWriter>(
            reinterpret_cast<void (*)()>(GetProcAddress(g_dbghelp, "MiniDumpWriteDump"))));
}

// Creates the dump file safely and writes the dump into it.
void WriteDump(DumpWriter writer, const char* path, EXCEPTION_POINTERS* exception) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
    // 0600 applies only to a newly created file, which is why fchmod follows.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    // Narrow an older file of a wider mode; write only into a regular file of our own.
    if (fchmod(fd, 0600) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        // Names the crashing thread, as the filter runs on it. FALSE says that the exception
        // pointers belong to this process's own address space.
        MINIDUMP_EXCEPTION_INFORMATION info = {static_cast<DWORD>(gettid()), exception, FALSE};
        writer(GetCurrentProcess(), static_cast<DWORD>(getpid()), plat::DumpDescriptorHandle(fd), MiniDumpNormal,
               exception != nullptr ? &info : nullptr, nullptr, nullptr);
        plat::DumpDescriptorHandle(-1);
    }
    close(fd);
}

}  // namespace

// --- Exception names ------------------------------------------------------------------------------

const WCHAR* GetExceptionName(DWORD code) {
    // Names are string literals in a static table, so the returned pointer stays valid for the
    // life of the process and callers never free it.
    static const struct {
        DWORD code;
        const WCHAR* name;
    } kNames[] = {
        {0x40010005, u"DBG CONTROL C"},         {0x80000002, u"DATATYPE MISALIGNMENT"},
        {0x80000003, u"BREAKPOINT"},            {0x80000004, u"SINGLE STEP"},
        {0xC0000005, u"ACCESS VIOLATION"},      {0xC0000006, u"IN PAGE ERROR"},
        {0xC000001D, u"ILLEGAL INSTRUCTION"},   {0xC0000025, u"NONCONTINUABLE EXCEPTION"},
        {0xC0000026, u"INVALID DISPOSITION"},   {0xC000008C, u"ARRAY BOUNDS EXCEEDED"},
        {0xC000008D, u"FLT DENORMAL OPERAND"},  {0xC000008E, u"FLT DIVIDE BY ZERO"},
        {0xC000008F, u"FLT INEXACT RESULT"},    {0xC0000090, u"FLT INVALID OPERATION"},
        {0xC0000091, u"FLT OVERFLOW"},          {0xC0000092, u"FLT STACK CHECK"},
        {0xC0000093, u"FLT UNDERFLOW"},         {0xC0000094, u"INT DIVIDE BY ZERO"},
        {0xC0000095, u"INT OVERFLOW"},          {0xC0000096, u"PRIV INSTRUCTION"},
        {0xC00000FD, u"STACK OVERFLOW"},
    };
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    // Never null, so FillCrashDialog can hand the result straight to Text::Wide, even for code 0.
    return u"<unkown exception>";
}

// --- File facts -----------------------------------------------------------------------------------

void GetFileDateAndSize(const char* hostPath, WCHAR* date, WCHAR* size) {
    struct stat st;
    if (hostPath == nullptr || hostPath[0] == '\0' || stat(hostPath, &st) != 0) return;
    // Shifting by the prepared offset first lets the plain division by 86400 below yield local
    // days and local time of day.
    const long long local = static_cast<long long>(st.st_mtime) + g_prepared.utcOffset;
    long long days = local / 86400;
    long long seconds = local % 86400;
    // A time before 1970 leaves a negative remainder. With local at -1, days is 0 and seconds -1,
    // corrected to day -1 and second 86399: 1969-12-31 23:59.
    if (seconds < 0) seconds += 86400, --days;
    int year, month, day;
    CivilFromDays(days, &year, &month, &day);
    Text d(date, 32);
    d.Decimal(static_cast<uint64_t>(year), 2);
    d.Unit(u'-');
    d.Decimal(static_cast<uint64_t>(month), 2);
    d.Unit(u'-');
    d.Decimal(static_cast<uint64_t>(day), 2);
    d.Unit(u' ');
    d.Decimal(static_cast<uint64_t>(seconds / 3600), 2);
    d.Unit(u':');
    // Minutes within the hour: 50850 seconds are 847 minutes, 14 full hours and 7 left, shown as
    // 14:07.
    d.Decimal(static_cast<uint64_t>(seconds / 60 % 60), 2);
    Text s(size, 32);
    s.Decimal(static_cast<uint32_t>(st.st_size), 1);
    s.Ascii(" bytes");
}

void GetFileVersionText(const char* hostPath, WCHAR* text, size_t capacity) {
    if (capacity == 0) return;
    // Emptied before the first lookup, so each early return below leaves a valid empty text.
    text[0] = 0;
    const std::u16string path = plat::FromUtf8(hostPath);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return;
    std::vector<uint8_t> data(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, data.data())) return;
    LPVOID value = nullptr;
    UINT length = 0;
    VS_FIXEDFILEINFO fixed{};
    // The root block is checked for length before it is copied and for its signature after, so a
    // damaged resource ends here. The value pointers refer into `data` and are used only while it
    // lives.
    if (!VerQueryValueW(data.data(), u"\\", &value, &length) || length < sizeof fixed) return;
    std::memcpy(&fixed, value, sizeof fixed);
    if (fixed.dwSignature != VS_FFI_SIGNATURE) return;
    // The string table of the first translation; code page 1252 (language 0) without one.
    WORD language = 0, codePage = 1252;
    if (VerQueryValueW(data.data(), u"\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
        WORD pair[2];
        std::memcpy(pair, value, sizeof pair);
        language = pair[0];
        codePage = pair[1];
    }
    char key[64];
    // Both numbers are four lower-case hex digits: language 0x0409 with code page 0x04B0 gives
    // 040904b0, and the default pair gives 000004e4, as 1252 is 0x4E4.
    std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\FileVersion", language, codePage);
    const std::u16string sub(key, key + std::strlen(key));
    if (!VerQueryValueW(data.data(), sub.c_str(), &value, &length) || length == 0) return;
    const auto* found = static_cast<const WCHAR*>(value);
    size_t n = 0;
    // Three limits: room for the terminator, the length reported by the query, and a zero inside
    // the value.
    while (n + 1 < capacity && n < length && found[n] != 0) {
        text[n] = found[n];
        ++n;
    }
    text[n] = 0;
}

bool FindModuleByAddress(uintptr_t address, char* path, size_t capacity, uintptr_t* base) {
    char buffer[8192];
    plat::MapsReader maps(buffer, sizeof buffer);
    plat::MapsLine line;
    while (maps.Next(&line)) {
        // Ranges are half open: an address equal to `end` belongs to the next mapping, if there is
        // one.
        if (address < line.start || address >= line.end) continue;
        // The range holding the address is found, but it is anonymous memory, a bracketed kernel
        // name, or a path with no room for its terminator. No other range can hold the address, so
        // the search ends.
        if (line.inode == 0 || line.pathLength == 0 || line.path[0] != '/' || line.pathLength >= capacity) return false;
        // The base is the start of the mapping less its file offset: a segment mapped at
        // 0x7F0000002000 from offset 0x2000 gives 0x7F0000000000.
        std::memcpy(path, line.path, line.pathLength);
        path[line.pathLength] = '\0';
        *base = line.start - static_cast<uintptr_t>(line.offset);
        return true;
    }
    return false;
}

// --- The dialog -----------------------------------------------------------------------------------

void FillCrashDialog(HWND dialog, const EXCEPTION_POINTERS* exception) {
    Prepared& p = g_prepared;
    SetDlgItemTextW(dialog, 1004, p.programName);
    SetDlgItemTextW(dialog, 1006, p.programVersion);
    SetDlgItemTextW(dialog, 1007, p.programDate);
    SetDlgItemTextW(dialog, 1008, p.programSize);
    // These buffers are reused by each dialog, so texts of an earlier exception must go before a
    // null record or an unknown module leaves them unset.
    p.moduleName[0] = p.moduleVersion[0] = p.moduleDate[0] = p.moduleSize[0] = 0;
    p.exception[0] = p.code[0] = 0;
    const EXCEPTION_RECORD* record = exception != nullptr ? exception->ExceptionRecord : nullptr;
    if (record != nullptr) {
        const auto address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
        uintptr_t base = 0;
        if (FindModuleByAddress(address, p.modulePath, sizeof p.modulePath, &base)) {
            WideFromUtf8(FileNamePart(p.modulePath), p.moduleName, kTextUnits);
            GetFileVersionText(p.modulePath, p.moduleVersion, kTextUnits);
            GetFileDateAndSize(p.modulePath, p.moduleDate, p.moduleSize);
        }
        Text e(p.exception, kTextUnits);
        e.Hex(record->ExceptionCode, 8);
        e.Ascii("  ");
        // An access violation carries two parameters: the kind of access, where zero is worded as
        // reading and any other value as writing, and the address that was touched. That address
        // differs from ExceptionAddress, the instruction's own.
        if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
            e.Unit(u'(');
            e.Wide(GetExceptionName(record->ExceptionCode));
            e.Ascii(record->ExceptionInformation[0] != 0 ? ", Writing Address: " : ", Reading Address: ");
            e.Hex(record->ExceptionInformation[1], 8);
            e.Unit(u')');
        } else {
            e.Wide(GetExceptionName(record->ExceptionCode));
        }
        // The code bytes, read guarded: an unreadable byte shows as "??".
        Text c(p.code, kTextUnits);
        c.Hex(address, 8);
        c.Ascii(" : ");
        BYTE bytes[16];
        // Tries all 16 bytes in one call; if that fails, each byte is read alone. Four bytes
        // before the end of a mapping, the text has four values and then twelve pairs of question
        // marks.
        const bool all = ReadOwnMemory(address, bytes, sizeof bytes);
        for (size_t i = 0; i < sizeof bytes; ++i) {
            if (all || ReadOwnMemory(address + i, &bytes[i], 1)) c.Hex(bytes[i], 2);
            else c.Ascii("??");
        }
    }
    // Outside the condition, so that with a null record the controls receive the cleared texts.
    SetDlgItemTextW(dialog, 1005, p.moduleName);
    SetDlgItemTextW(dialog, 1009, p.moduleVersion);
    SetDlgItemTextW(dialog, 1010, p.moduleDate);
    SetDlgItemTextW(dialog, 1011, p.moduleSize);
    SetDlgItemTextW(dialog, 1012, p.exception);
    SetDlgItemTextW(dialog, 1013, p.code);
}

void CenterDialog(HWND window) {
    RECT r, desktop;
    if (!GetWindowRect(window, &r) || !GetWindowRect(GetDesktopWindow(), &desktop)) return;
    const LONG width = r.right - r.left;
    const LONG height = r.bottom - r.top;
    // Uses the sum of the edges, not the width, so a desktop that does not start at 0 also works.
    // A 435 by 250 window on a 1920 by 1080 desktop goes to 743, 415.
    const LONG x = (desktop.left + desktop.right) / 2 - width / 2;
    const LONG y = (desktop.top + desktop.bottom) / 2 - height / 2;
    // The zero size and the null window order are ignored because of SWP_NOSIZE and SWP_NOZORDER.
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE);
}

INT_PTR CALLBACK CrashDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        const HICON icon = LoadIconW(nullptr, IDI_ERROR);
        SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
        // lParam is the pointer CrashExceptionFilter gave to DialogBoxParamW, still valid because
        // that call has not returned.
        FillCrashDialog(dialog, reinterpret_cast<const EXCEPTION_POINTERS*>(lParam));
        CenterDialog(dialog);
        return TRUE;
    }
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

// --- The filter -----------------------------------------------------------------------------------

LONG STDMETHODCALLTYPE CrashExceptionFilter(EXCEPTION_POINTERS* exception) {
    const DumpWriter writer = g_writer.load();
    const char* path = ActiveDumpPath();
    // The dump comes before the dialog, so it is already on disk while the dialog waits for an
    // answer. An empty path turns it off.
    if (writer != nullptr && path[0] != '\0') WriteDump(writer, path, exception);
    if (g_prepared.ready.load())
        DialogBoxParamW(VelmoraModule().Instance(), MAKEINTRESOURCEW(kCrashDialogId), nullptr, CrashDialogProc,
                        reinterpret_cast<LPARAM>(exception));
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previousFilter;
    return previous != nullptr ? previous(exception) : EXCEPTION_EXECUTE_HANDLER;
}

// --- ICoSEH ---------------------------------------------------------------------------------------

HRESULT CCoSEH::Enable(bool on) {
    // Tracked per object: after a failed lookup this object does not try again from Enable, though
    // LoadDumpWriter still may.
    if (!lookedUp_) {
        if (g_dbghelp == nullptr) LoadDbgHelp();
        lookedUp_ = true;
    }
    // Checked before `on`, so without a writer even Enable(false) answers E_FAIL and changes
    // nothing.
    if (g_writer.load() == nullptr) return E_FAIL;
    if (on) {
        // Installed once: a second Enable(true) must not record the crash filter as its own
        // predecessor.
        if (!g_installed) {
            // Prepared before installation, because the filter can be called as soon as it is
            // installed.
            PrepareCrashPath();
            g_previousFilter = SetUnhandledExceptionFilter(CrashExceptionFilter);
            g_installed = true;
        }
    } else if (g_installed) {
        SetUnhandledExceptionFilter(g_previousFilter);
        g_previousFilter = nullptr;
        g_installed = false;
    }
    return S_OK;
}

// Does not look up the dump writer and does not record a previous filter. A host that wants a dump
// as well calls LoadDumpWriter; unless Enable(true) has recorded a predecessor, the filter answers
// EXCEPTION_EXECUTE_HANDLER.
CoExceptionFilter CCoSEH::GetFilter() {
    // A host installs the filter itself: the crash path is prepared now.
    PrepareCrashPath();
    return CrashExceptionFilter;
}

HRESULT CCoSEH::LoadDumpWriter() {
    if (g_dbghelp == nullptr) LoadDbgHelp();
    return g_writer.load() != nullptr ? S_OK : E_FAIL;
}

HRESULT CCoSEH::SetDumpFile(const WCHAR* path) {
    std::string host;
    if (path != nullptr && path[0] != 0) {
        size_t units = 0;
        while (path[units] != 0) ++units;
        // The terminator counts toward MAX_PATH, so the longest accepted path has MAX_PATH - 1
        // units.
        if (units >= MAX_PATH) return E_INVALIDARG;
        // A leading slash of either kind, or a colon as second unit, sends the path through the
        // platform's mapping to a host path.
        const bool absolute = path[0] == u'\\' || path[0] == u'/' || (units >= 2 && path[1] == u':');
        if (absolute) {
            if (plat::HostPathOf(path, &host) != ERROR_SUCCESS) return E_INVALIDARG;
        } else {
            // Relative: taken from the current directory at the time of the crash.
            std::u16string wide(path, units);
            for (WCHAR& c : wide)
                if (c == u'\\') c = u'/';
            if (!plat::Utf16ToUtf8(wide, host)) return E_INVALIDARG;
        }
        if (host.size() >= PATH_MAX) return E_INVALIDARG;
    }
    // All checks are behind us, so a refused path never reaches the buffers. A null or empty path
    // arrives here as an empty `host` and switches the dump off. The extra byte copied is the
    // terminator.
    const int next = 1 - g_dumpPathIndex.load();
    std::memcpy(g_dumpPaths[next], host.c_str(), host.size() + 1);
    g_dumpPathIndex.store(next);
    return S_OK;
}

// The string is allocated on first use and shared by all CCoSEH objects; a null text empties it.
HRESULT CCoSEH::SetSendEmail(const WCHAR* text) {
    if (g_sendEmail == nullptr) g_sendEmail = new std::u16string();
    *g_sendEmail = text != nullptr ? std::u16string(text) : std::u16string();
    return S_OK;
}

const char* CrashDumpHostPath() { return ActiveDumpPath(); }

// g_prepared and g_sendEmail are left as they are, so once a preparation has run, the dialog still
// has its program texts.
void ResetCrashHandlerForTesting() {
    if (g_installed) SetUnhandledExceptionFilter(g_previousFilter);
    g_installed = false;
    g_previousFilter = nullptr;
    if (g_dbghelp != nullptr) FreeLibrary(g_dbghelp);
    g_dbghelp = nullptr;
    g_writer.store(nullptr);
    // Buffer 1 may keep an older path, but it is not read until SetDumpFile has overwritten it.
    std::memcpy(g_dumpPaths[0], "crash.dmp", sizeof "crash.dmp");
    g_dumpPathIndex.store(0);
}

}  // namespace velmora
