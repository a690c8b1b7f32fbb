#include "platform/media/dbghelp.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/media/maps_line.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/handle.h"
#include "platform/win32/thread.h"

namespace {

constexpr DWORD kSignature = 0x504D444D;  // "MDMP"
constexpr DWORD kVersion = 0xA793;
constexpr DWORD kThreadListStream = 3;
constexpr DWORD kModuleListStream = 4;
constexpr DWORD kMemoryListStream = 5;
constexpr DWORD kExceptionStream = 6;
constexpr DWORD kSystemInfoStream = 7;
constexpr DWORD kMiscInfoStream = 15;
constexpr DWORD kElfBuildIdSignature = 0x4270454C;  // "LEpB": a CodeView record holding an ELF build id
constexpr size_t kHeaderSize = 32;
constexpr size_t kMaxStreams = 6;
constexpr size_t kMaxModules = 512;
constexpr uintptr_t kRedZone = 128;
constexpr uintptr_t kMaxStackBytes = 32u << 20;
constexpr uintptr_t kAroundException = 128;  // bytes on each side of the exception address

const HANDLE kDumpHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-0x4D44));
std::atomic<int> g_dumpFd{-1};

// A little-endian record built in a fixed buffer.
struct Record {
    BYTE bytes[256];
    size_t size = 0;

    void Put(const void* data, size_t n) {
        if (n > sizeof bytes - size) n = sizeof bytes - size;
        std::memcpy(bytes + size, data, n);
        size += n;
    }
    void U8(BYTE v) { Put(&v, 1); }
    void U16(WORD v) {
        const BYTE b[2] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)};
        Put(b, 2);
    }
    void U32(DWORD v) {
        U16(static_cast<WORD>(v));
        U16(static_cast<WORD>(v >> 16));
    }
    void U64(ULONGLONG v) {
        U32(static_cast<DWORD>(v));
        U32(static_cast<DWORD>(v >> 32));
    }
    void Zeros(size_t n) {
        while (n-- > 0) U8(0);
    }
};

// Where the dump goes: a descriptor (the crash path) or a platform file handle.
class Sink {
public:
    Sink(int fd, HANDLE handle) : fd_(fd), handle_(handle) {}

    DWORD Tell() const { return static_cast<DWORD>(offset_); }
    bool ok() const { return error_ == 0; }
    DWORD error() const { return error_; }

    bool WriteAt(ULONGLONG at, const void* data, size_t n) {
        if (error_ != 0) return false;
        if (at + n > 0xFFFFFFFFull) return Fail(ERROR_FILE_TOO_LARGE);
        const char* p = static_cast<const char*>(data);
        if (fd_ >= 0) {
            while (n > 0) {
                const ssize_t done = pwrite(fd_, p, n, static_cast<off_t>(at));
                if (done < 0 && errno == EINTR) continue;
                if (done <= 0) return Fail(ERROR_WRITE_FAULT);
                p += done;
                at += static_cast<ULONGLONG>(done);
                n -= static_cast<size_t>(done);
            }
            return true;
        }
        LONG high = 0;
        if (SetFilePointer(handle_, static_cast<LONG>(at), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
            GetLastError() != ERROR_SUCCESS)
            return Fail(GetLastError());
        DWORD written = 0;
        if (!WriteFile(handle_, p, static_cast<DWORD>(n), &written, nullptr) || written != n)
            return Fail(GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT);
        return true;
    }

    bool Append(const void* data, size_t n) {
        if (!WriteAt(offset_, data, n)) return false;
        offset_ += n;
        return true;
    }
    bool Append(const Record& r) { return Append(r.bytes, r.size); }

    void Align4() {
        static const BYTE zeros[4] = {};
        if (offset_ % 4 != 0) Append(zeros, 4 - offset_ % 4);
    }

    // Cuts the file at the current offset (an old, longer file keeps no tail).
    bool Finish() {
        if (error_ != 0) return false;
        if (fd_ >= 0) return ftruncate(fd_, static_cast<off_t>(offset_)) == 0 || Fail(ERROR_WRITE_FAULT);
        LONG high = 0;
        SetFilePointer(handle_, static_cast<LONG>(offset_), &high, FILE_BEGIN);
        return SetEndOfFile(handle_) || Fail(GetLastError());
    }

private:
    bool Fail(DWORD error) {
        if (error_ == 0) error_ = error;
        return false;
    }

    int fd_;
    HANDLE handle_;
    ULONGLONG offset_ = 0;
    DWORD error_ = 0;
};

// Reads the process's own memory without faulting on what is not mapped.
class MemoryReader {
public:
    ~MemoryReader() {
        if (memFd_ >= 0) close(memFd_);
    }
    bool Read(uintptr_t address, void* out, size_t n) {
        if (useProcessVm_) {
            struct iovec local = {out, n};
            struct iovec remote = {reinterpret_cast<void*>(address), n};
            const ssize_t done = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            if (done == static_cast<ssize_t>(n)) return true;
            if (done >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
            useProcessVm_ = false;  // refused here (a sandbox): /proc/self/mem instead
        }
        if (memFd_ < 0) memFd_ = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (memFd_ < 0) return false;
        return pread(memFd_, out, n, static_cast<off_t>(address)) == static_cast<ssize_t>(n);
    }

private:
    bool useProcessVm_ = true;
    int memFd_ = -1;
};

struct Range {
    uintptr_t start = 0;
    uintptr_t end = 0;
    DWORD rva = 0;
    DWORD size = 0;  // bytes actually copied
};

struct Module {
    uint32_t major, minor;
    uint64_t inode;
    uintptr_t base;
    uintptr_t end;
    bool executable;
    DWORD nameRva;
    DWORD cvRva;
    DWORD cvSize;
};

// Copies [range.start, range.end) into the dump; stops at the first page that cannot be read.
void CopyMemory(Sink& sink, MemoryReader& memory, Range* range) {
    BYTE chunk[4096];
    range->rva = sink.Tell();
    range->size = 0;
    uintptr_t at = range->start;
    while (at < range->end && sink.ok()) {
        // Chunks end on page boundaries, so one unreadable page cuts only what lies behind it.
        size_t n = sizeof chunk - (at % sizeof chunk);
        if (n > range->end - at) n = range->end - at;
        if (!memory.Read(at, chunk, n) || !sink.Append(chunk, n)) break;
        at += n;
        range->size += static_cast<DWORD>(n);
    }
    range->end = range->start + range->size;
}

// UTF-8 bytes to UTF-16 units; malformed bytes become U+FFFD. Returns the units written.
size_t Utf16FromUtf8(const char* text, size_t length, WCHAR* out, size_t capacity) {
    size_t n = 0;
    size_t i = 0;
    while (i < length && n + 2 <= capacity) {
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0xFFFD;
        size_t extra = 0;
        if (b < 0x80) cp = b;
        else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
        size_t used = 1;
        if (extra > 0) {
            bool good = i + extra < length;
            for (size_t k = 1; good && k <= extra; ++k) {
                const auto c = static_cast<unsigned char>(text[i + k]);
                if ((c & 0xC0) != 0x80) good = false;
                else cp = (cp << 6) | (c & 0x3F);
            }
            if (good && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) used = extra + 1;
            else cp = 0xFFFD;
        }
        i += used;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[n++] = static_cast<WCHAR>(0xD800 + (cp >> 10));
            out[n++] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
        } else {
            out[n++] = static_cast<WCHAR>(cp);
        }
    }
    return n;
}

// Writes a MINIDUMP_STRING (byte length, UTF-16 units, a terminating 0) and returns its RVA.
DWORD WriteString(Sink& sink, const char* text, size_t length) {
    WCHAR units[8192];
    const size_t n = Utf16FromUtf8(text, length, units, std::size(units) - 1);
    units[n] = 0;
    sink.Align4();
    const DWORD rva = sink.Tell();
    Record r;
    r.U32(static_cast<DWORD>(n * sizeof(WCHAR)));
    sink.Append(r);
    // Native UTF-16 units are little-endian on this processor.
    sink.Append(units, (n + 1) * sizeof(WCHAR));
    return rva;
}

// The GNU build id of the ELF file at `path` (a terminated copy), read through its program
// headers. Returns its length (0 when the file has none or cannot be read).
size_t ReadBuildId(const char* path, BYTE* id, size_t capacity) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t found = 0;
    Elf64_Ehdr header;
    if (pread(fd, &header, sizeof header, 0) == sizeof header && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_phentsize == sizeof(Elf64_Phdr)) {
        for (unsigned i = 0; i < header.e_phnum && i < 256 && found == 0; ++i) {
            Elf64_Phdr ph;
            if (pread(fd, &ph, sizeof ph, static_cast<off_t>(header.e_phoff + i * sizeof ph)) != sizeof ph) break;
            if (ph.p_type != PT_NOTE) continue;
            BYTE notes[4096];
            const size_t size = ph.p_filesz < sizeof notes ? ph.p_filesz : sizeof notes;
            if (pread(fd, notes, size, static_cast<off_t>(ph.p_offset)) != static_cast<ssize_t>(size)) continue;
            size_t at = 0;
            while (at + sizeof(Elf64_Nhdr) <= size) {
                Elf64_Nhdr note;
                std::memcpy(&note, notes + at, sizeof note);
                const size_t name = at + sizeof note;
                const size_t desc = name + ((note.n_namesz + 3) & ~3u);
                const size_t next = desc + ((note.n_descsz + 3) & ~3u);
                if (next > size || desc > size) break;
                if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0 &&
                    note.n_descsz > 0 && note.n_descsz <= capacity) {
                    std::memcpy(id, notes + desc, note.n_descsz);
                    found = note.n_descsz;
                    break;
                }
                at = next;
            }
        }
    }
    close(fd);
    return found;
}

bool SameFile(const Module& m, const plat::MapsLine& line) {
    return m.inode == line.inode && m.major == line.deviceMajor && m.minor == line.deviceMinor;
}

bool IsFileBacked(const plat::MapsLine& line) {
    return line.inode != 0 && line.pathLength > 0 && line.path[0] == '/';
}

// The kernel's release "6.1.0-18-amd64" as major, minor and build numbers.
void ParseRelease(const char* release, DWORD out[3]) {
    out[0] = out[1] = out[2] = 0;
    int field = 0;
    for (const char* p = release; *p != '\0' && field < 3; ++p) {
        if (*p >= '0' && *p <= '9') out[field] = out[field] * 10 + static_cast<DWORD>(*p - '0');
        else if (*p == '.') ++field;
        else break;
    }
}

void WriteSystemInfo(Sink& sink, DWORD* rva, DWORD* size) {
    struct utsname names;
    char text[sizeof names.sysname + sizeof names.release + sizeof names.version + sizeof names.machine + 4] = {};
    DWORD version[3] = {0, 0, 0};
    if (uname(&names) == 0) {
        size_t n = 0;
        for (const char* part : {names.sysname, names.release, names.version, names.machine}) {
            const size_t len = strnlen(part, sizeof names.release);
            if (n > 0) text[n++] = ' ';
            std::memcpy(text + n, part, len);
            n += len;
        }
        ParseRelease(names.release, version);
    }
    const DWORD csd = WriteString(sink, text, strnlen(text, sizeof text));

    unsigned a = 0, b = 0, c = 0, d = 0;
    DWORD vendor[3] = {0, 0, 0};
    DWORD signature = 0, features = 0, amdFeatures = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        vendor[0] = b;
        vendor[1] = d;
        vendor[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        signature = a;
        features = d;
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) amdFeatures = c;
    DWORD family = (signature >> 8) & 0xF;
    DWORD model = (signature >> 4) & 0xF;
    if (family == 0xF) family += (signature >> 20) & 0xFF;
    if (family >= 6) model |= ((signature >> 16) & 0xF) << 4;
    const DWORD stepping = signature & 0xF;

    cpu_set_t cpus;
    int processors = 1;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) processors = CPU_COUNT(&cpus);

    Record r;
    r.U16(9);  // PROCESSOR_ARCHITECTURE_AMD64
    r.U16(static_cast<WORD>(family));
    r.U16(static_cast<WORD>((model << 8) | stepping));
    r.U8(static_cast<BYTE>(processors > 255 ? 255 : processors));
    r.U8(1);  // product type: workstation
    r.U32(version[0]);
    r.U32(version[1]);
    r.U32(version[2]);
    r.U32(0x8201);  // platform id: Linux
    r.U32(csd);
    r.U16(0);  // suite mask
    r.U16(0);
    r.U32(vendor[0]);
    r.U32(vendor[1]);
    r.U32(vendor[2]);
    r.U32(signature);
    r.U32(features);
    r.U32(amdFeatures);
    sink.Align4();
    *rva = sink.Tell();
    *size = static_cast<DWORD>(r.size);
    sink.Append(r);
}

// The signal an exception code stands for. Minidump readers take the exception code of a Linux
// dump as the signal number (LLDB stops loading a Linux dump whose code is no signal), so the
// stream carries the signal there and the exception code in the flags field.
DWORD SignalOfException(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_STACK_OVERFLOW:
            return SIGSEGV;
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return SIGBUS;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
            return SIGILL;
        case 0x80000003:  // breakpoint
        case 0x80000004:  // single step
            return SIGTRAP;
        case STATUS_FATAL_APP_EXIT:
            return SIGABRT;
        default:
            // The floating-point and integer arithmetic codes, 0xC000008C-0xC0000095.
            if (code >= 0xC000008C && code <= 0xC0000095) return SIGFPE;
            return SIGABRT;
    }
}

BOOL Refuse(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

extern "C" BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                  PMINIDUMP_EXCEPTION_INFORMATION exception,
                                  PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                                  PMINIDUMP_CALLBACK_INFORMATION callback) {
    if (process != GetCurrentProcess() || processId != static_cast<DWORD>(getpid()))
        return Refuse(ERROR_INVALID_PARAMETER);
    if (type != MiniDumpNormal || userStreams != nullptr || callback != nullptr) return Refuse(ERROR_NOT_SUPPORTED);
    int fd = -1;
    if (file == kDumpHandle) {
        fd = g_dumpFd.load();
        if (fd < 0) return Refuse(ERROR_INVALID_HANDLE);
    } else if (file == nullptr || file == INVALID_HANDLE_VALUE) {
        return Refuse(ERROR_INVALID_HANDLE);
    }

    const EXCEPTION_RECORD* record = nullptr;
    CONTEXT context;
    DWORD threadId;
    if (exception != nullptr && exception->ExceptionPointers != nullptr &&
        exception->ExceptionPointers->ContextRecord != nullptr) {
        context = *exception->ExceptionPointers->ContextRecord;
        record = exception->ExceptionPointers->ExceptionRecord;
        threadId = exception->ThreadId;
    } else {
        plat::CaptureContext(&context);
        threadId = static_cast<DWORD>(gettid());
    }

    Sink sink(fd, file);
    MemoryReader memory;
    const size_t streamCount = record != nullptr ? kMaxStreams : kMaxStreams - 1;
    const DWORD directoryRva = kHeaderSize;
    {
        BYTE blank[kHeaderSize + kMaxStreams * 12] = {};
        sink.Append(blank, kHeaderSize + streamCount * 12);
    }

    // First pass over the mappings: the modules, the stack and the memory around the exception.
    Module modules[kMaxModules];
    size_t moduleCount = 0;
    Range stack;
    Range around;
    const uintptr_t sp = static_cast<uintptr_t>(context.Rsp);
    const uintptr_t stackFrom = sp > kRedZone ? sp - kRedZone : 0;
    const uintptr_t address = record != nullptr ? reinterpret_cast<uintptr_t>(record->ExceptionAddress) : 0;
    char lines[8192];
    {
        plat::MapsReader maps(lines, sizeof lines);
        plat::MapsLine line;
        while (maps.Next(&line)) {
            if (stack.end == 0 && line.readable && line.end > stackFrom) {
                stack.start = line.start > stackFrom ? line.start : stackFrom;
                stack.end = line.end - stack.start > kMaxStackBytes ? stack.start + kMaxStackBytes : line.end;
            }
            if (record != nullptr && line.readable && address >= line.start && address < line.end) {
                around.start = address - line.start > kAroundException ? address - kAroundException : line.start;
                around.end = line.end - address > kAroundException ? address + kAroundException : line.end;
            }
            if (!IsFileBacked(line)) continue;
            Module* m = nullptr;
            for (size_t i = 0; i < moduleCount && m == nullptr; ++i)
                if (SameFile(modules[i], line)) m = &modules[i];
            if (m == nullptr) {
                if (moduleCount == kMaxModules) continue;
                m = &modules[moduleCount++];
                *m = Module{line.deviceMajor, line.deviceMinor, line.inode,
                            line.start - static_cast<uintptr_t>(line.offset), line.end, false, 0, 0, 0};
            }
            if (line.end > m->end) m->end = line.end;
            if (line.executable) m->executable = true;
        }
    }
    CopyMemory(sink, memory, &stack);
    // The code around the exception, unless the stack holds it already.
    if (around.end > around.start && (around.end <= stack.start || around.start >= stack.end))
        CopyMemory(sink, memory, &around);
    else
        around = Range{};

    sink.Align4();
    const DWORD contextRva = sink.Tell();
    sink.Append(&context, sizeof context);

    // Second pass: names and build ids of the executable modules.
    {
        plat::MapsReader maps(lines, sizeof lines);
        plat::MapsLine line;
        while (maps.Next(&line)) {
            if (!IsFileBacked(line)) continue;
            for (size_t i = 0; i < moduleCount; ++i) {
                Module& m = modules[i];
                if (!m.executable || m.nameRva != 0 || !SameFile(m, line)) continue;
                m.nameRva = WriteString(sink, line.path, line.pathLength);
                char path[4097];
                const size_t n = line.pathLength < sizeof path - 1 ? line.pathLength : sizeof path - 1;
                std::memcpy(path, line.path, n);
                path[n] = '\0';
                BYTE id[64];
                const size_t idSize = ReadBuildId(path, id, sizeof id);
                if (idSize > 0) {
                    Record cv;
                    cv.U32(kElfBuildIdSignature);
                    cv.Put(id, idSize);
                    sink.Align4();
                    m.cvRva = sink.Tell();
                    m.cvSize = static_cast<DWORD>(cv.size);
                    sink.Append(cv);
                }
            }
        }
    }

    struct Entry {
        DWORD type, size, rva;
    } directory[kMaxStreams];
    size_t entries = 0;

    DWORD rva = 0, size = 0;
    WriteSystemInfo(sink, &rva, &size);
    directory[entries++] = {kSystemInfoStream, size, rva};

    {
        Record misc;
        misc.U32(24);
        misc.U32(1);  // the process id is valid
        misc.U32(static_cast<DWORD>(getpid()));
        misc.Zeros(12);
        sink.Align4();
        directory[entries++] = {kMiscInfoStream, static_cast<DWORD>(misc.size), sink.Tell()};
        sink.Append(misc);
    }
    {
        Record threads;
        threads.U32(1);
        threads.U32(threadId);
        threads.U32(0);     // suspend count
        threads.U32(0x20);  // priority class: normal
        threads.U32(0);     // priority
        threads.U64(0);     // thread environment block: none
        threads.U64(stack.start);
        threads.U32(stack.size);
        threads.U32(stack.rva);
        threads.U32(sizeof context);
        threads.U32(contextRva);
        sink.Align4();
        directory[entries++] = {kThreadListStream, static_cast<DWORD>(threads.size), sink.Tell()};
        sink.Append(threads);
    }
    {
        size_t listed = 0;
        for (size_t i = 0; i < moduleCount; ++i) listed += modules[i].executable && modules[i].nameRva != 0;
        sink.Align4();
        const DWORD listRva = sink.Tell();
        Record count;
        count.U32(static_cast<DWORD>(listed));
        sink.Append(count);
        for (size_t i = 0; i < moduleCount; ++i) {
            const Module& m = modules[i];
            if (!m.executable || m.nameRva == 0) continue;
            Record r;
            r.U64(m.base);
            const uintptr_t bytes = m.end - m.base;
            r.U32(bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(bytes));
            r.U32(0);  // checksum
            r.U32(0);  // time stamp
            r.U32(m.nameRva);
            r.Zeros(52);  // fixed version information: none
            r.U32(m.cvSize);
            r.U32(m.cvRva);
            r.Zeros(8 + 16);  // no misc record; reserved
            sink.Append(r);
        }
        directory[entries++] = {kModuleListStream, static_cast<DWORD>(4 + listed * 108), listRva};
    }
    {
        Record list;
        const bool withAround = around.size > 0;
        list.U32(withAround ? 2 : 1);
        list.U64(stack.start);
        list.U32(stack.size);
        list.U32(stack.rva);
        if (withAround) {
            list.U64(around.start);
            list.U32(around.size);
            list.U32(around.rva);
        }
        sink.Align4();
        directory[entries++] = {kMemoryListStream, static_cast<DWORD>(list.size), sink.Tell()};
        sink.Append(list);
    }
    if (record != nullptr) {
        Record e;
        e.U32(threadId);
        e.U32(0);
        e.U32(SignalOfException(record->ExceptionCode));
        e.U32(record->ExceptionCode);
        e.U64(0);  // chained record
        e.U64(reinterpret_cast<uintptr_t>(record->ExceptionAddress));
        const DWORD parameters =
            record->NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS ? record->NumberParameters : EXCEPTION_MAXIMUM_PARAMETERS;
        e.U32(parameters);
        e.U32(0);
        for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) e.U64(i < parameters ? record->ExceptionInformation[i] : 0);
        e.U32(sizeof context);
        e.U32(contextRva);
        sink.Align4();
        directory[entries++] = {kExceptionStream, static_cast<DWORD>(e.size), sink.Tell()};
        sink.Append(e);
    }

    Record dir;
    for (size_t i = 0; i < entries; ++i) {
        dir.U32(directory[i].type);
        dir.U32(directory[i].size);
        dir.U32(directory[i].rva);
    }
    sink.WriteAt(directoryRva, dir.bytes, dir.size);

    Record header;
    header.U32(kSignature);
    header.U32(kVersion);
    header.U32(static_cast<DWORD>(entries));
    header.U32(directoryRva);
    header.U32(0);  // checksum
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    header.U32(static_cast<DWORD>(now.tv_sec));
    header.U64(MiniDumpNormal);
    sink.WriteAt(0, header.bytes, header.size);

    if (!sink.Finish()) return Refuse(sink.error());
    return TRUE;
}

namespace plat {

HANDLE DumpDescriptorHandle(int fd) {
    g_dumpFd.store(fd);
    return kDumpHandle;
}

}  // namespace plat
