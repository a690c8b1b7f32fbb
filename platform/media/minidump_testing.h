// A minidump reader for tests, written from the public minidump layout independently of the
// writer: it reads the header and directory, checks that every location lies inside the file and
// decodes the streams the tests look at. Failures are collected as texts in `errors`.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace plat::testing {

// Turns the bytes of a dump into a plain Dump value that tests compare field by field.
// ReadDumpFile loads the bytes into a DumpReader, whose Read walks the directory and hands known
// stream types to a decoder; the decoders share the byte buffer and append to one Dump. A bad
// header or directory ends the read, while later damage adds an error text and leaves what could
// not be read at zero or empty, so look at the errors before relying on the values. LldbOnDump
// runs a real debugger on the same kind of file.
struct DumpThread {
    uint32_t id = 0;
    uint64_t stackStart = 0;
    uint32_t stackSize = 0;
    uint64_t rsp = 0;
    uint64_t rip = 0;
    uint32_t contextFlags = 0;
};

struct DumpModule {
    uint64_t base = 0;
    uint32_t size = 0;
    std::string name;  // UTF-16 in the file; ASCII here (others as '?')
    uint32_t cvSignature = 0;
    size_t cvSize = 0;
};

struct DumpMemory {
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
};

struct Dump {
    std::vector<std::string> errors;
    uint32_t version = 0;
    // In directory order, including streams whose location lies outside the file, so Has can be
    // true for a stream that was not decoded.
    std::vector<uint32_t> streamTypes;
    uint16_t architecture = 0;
    uint32_t platformId = 0;
    uint8_t processors = 0;
    std::string csd;
    // Stays 0 when the misc info stream is absent or does not mark its process id as valid.
    uint32_t processId = 0;
    std::vector<DumpThread> threads;
    std::vector<DumpModule> modules;
    std::vector<DumpMemory> memory;
    bool hasException = false;
    uint32_t exceptionThread = 0;
    uint32_t exceptionCode = 0;   // of a Linux dump: the signal number
    uint32_t exceptionFlags = 0;
    uint64_t exceptionAddress = 0;
    std::vector<uint64_t> exceptionParameters;
    uint64_t exceptionContextRip = 0;

    bool Has(uint32_t type) const {
        for (uint32_t t : streamTypes)
            if (t == type) return true;
        return false;
    }
};

class DumpReader {
public:
    explicit DumpReader(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}

    // Meant for one call per reader: results are appended to d_, so a second call would list the
    // streams and threads twice.
    Dump Read() {
        if (b_.size() < 32 || U32(0) != 0x504D444D) {
            d_.errors.push_back("no MDMP header");
            return d_;
        }
        d_.version = U32(4);
        const uint32_t count = U32(8);
        const uint32_t dir = U32(12);
        // The product is taken in 64 bits because a damaged count could wrap in 32: 0x20000000
        // entries of 12 bytes would shrink from 0x180000000 to 0x80000000.
        if (!Inside(dir, uint64_t{count} * 12, "directory")) return d_;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t type = U32(dir + i * 12);
            const uint32_t size = U32(dir + i * 12 + 4);
            const uint32_t rva = U32(dir + i * 12 + 8);
            d_.streamTypes.push_back(type);
            if (!Inside(rva, size, "stream")) continue;
            switch (type) {
                case 3: Threads(rva); break;
                case 4: Modules(rva); break;
                case 5: Memory(rva); break;
                case 6: Exception(rva); break;
                case 7: System(rva); break;
                // Bit 0 of the flags at offset 4 says that the process id at offset 8 is valid;
                // the stream must be at least 12 bytes long to hold both.
                case 15: d_.processId = size >= 12 && (U32(rva + 4) & 1) ? U32(rva + 8) : 0; break;
                default: break;
            }
        }
        return d_;
    }

private:
    // Gives 0 for a read that would pass the end of the file. The copy through memcpy is needed
    // because offsets in a dump need not be aligned.
    uint32_t U32(uint64_t at) const {
        uint32_t v = 0;
        if (at + 4 <= b_.size()) std::memcpy(&v, b_.data() + at, 4);
        return v;
    }
    uint64_t U64(uint64_t at) const { return U32(at) | uint64_t{U32(at + 4)} << 32; }
    uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(U32(at) & 0xFFFF); }

    // Adds in 64 bits, so a 32-bit offset near the top cannot wrap back into the file: 0xFFFFFFF0
    // + 0x20 stays 0x100000010. An empty range right at the end passes.
    bool Inside(uint64_t rva, uint64_t size, const char* what) {
        if (rva + size <= b_.size()) return true;
        d_.errors.push_back(std::string(what) + " outside the file at " + std::to_string(rva));
        return false;
    }

    std::string String(uint32_t rva) {
        if (!Inside(rva, 4, "string")) return {};
        const uint32_t bytes = U32(rva);
        // The stored length counts bytes without the terminator, hence the extra 2: "ab" has
        // length 4 and takes 4 + 4 + 2 = 10 bytes.
        if (!Inside(uint64_t{rva} + 4, uint64_t{bytes} + 2, "string text")) return {};
        std::string out;
        for (uint32_t i = 0; i < bytes; i += 2) {
            const uint16_t unit = U16(rva + 4 + i);
            out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        if (U16(uint64_t{rva} + 4 + bytes) != 0) d_.errors.push_back("string without its terminator");
        return out;
    }

    void Threads(uint32_t rva) {
        const uint32_t n = U32(rva);
        // The count may be read before this check: if it does not fit in the file, U32 gives 0 and
        // the 4-byte minimum is refused here. Two threads need 4 + 2 * 48 = 100 bytes.
        if (!Inside(rva, 4 + uint64_t{n} * 48, "thread list")) return;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t t = rva + 4 + uint64_t{i} * 48;
            DumpThread thread;
            thread.id = U32(t);
            thread.stackStart = U64(t + 24);
            thread.stackSize = U32(t + 32);
            // Called for the error text alone; the thread is kept either way, and its stack bytes
            // are not copied.
            Inside(U32(t + 36), thread.stackSize, "stack memory");
            const uint32_t contextSize = U32(t + 40);
            const uint32_t context = U32(t + 44);
            // 1232 bytes is the size of the x86-64 CONTEXT, whose layout gives the flags, Rsp and
            // Rip offsets used below. Another size is reported, but decoding goes on.
            if (contextSize != 1232) d_.errors.push_back("context size " + std::to_string(contextSize));
            if (Inside(context, contextSize, "context")) {
                thread.contextFlags = U32(context + 0x30);
                thread.rsp = U64(context + 0x98);
                thread.rip = U64(context + 0xF8);
            }
            d_.threads.push_back(thread);
        }
    }

    void Modules(uint32_t rva) {
        const uint32_t n = U32(rva);
        if (!Inside(rva, 4 + uint64_t{n} * 108, "module list")) return;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t m = rva + 4 + uint64_t{i} * 108;
            DumpModule module;
            module.base = U64(m);
            module.size = U32(m + 8);
            module.name = String(U32(m + 20));
            const uint32_t cvSize = U32(m + 76);
            const uint32_t cvRva = U32(m + 80);
            // Size 0 means the module has no CodeView record, which is no error; both cv fields
            // then stay 0.
            if (cvSize > 0 && Inside(cvRva, cvSize, "codeview record")) {
                module.cvSignature = U32(cvRva);
                module.cvSize = cvSize;
            }
            d_.modules.push_back(module);
        }
    }

    void Memory(uint32_t rva) {
        const uint32_t n = U32(rva);
        if (!Inside(rva, 4 + uint64_t{n} * 16, "memory list")) return;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t m = rva + 4 + uint64_t{i} * 16;
            DumpMemory memory;
            memory.start = U64(m);
            const uint32_t size = U32(m + 8);
            const uint32_t at = U32(m + 12);
            // A range outside the file is still listed, with its start and no bytes, so entries
            // keep matching the list's count.
            if (Inside(at, size, "memory range")) memory.bytes.assign(b_.begin() + at, b_.begin() + at + size);
            d_.memory.push_back(std::move(memory));
        }
    }

    void Exception(uint32_t rva) {
        if (!Inside(rva, 168, "exception stream")) return;
        d_.hasException = true;
        d_.exceptionThread = U32(rva);
        d_.exceptionCode = U32(rva + 8);
        d_.exceptionFlags = U32(rva + 12);
        d_.exceptionAddress = U64(rva + 24);
        const uint32_t n = U32(rva + 32);
        // The record has room for 15 parameters, whatever count it claims: 40 + 15 * 8 = 160,
        // exactly where the context's size and offset begin.
        for (uint32_t i = 0; i < n && i < 15; ++i) d_.exceptionParameters.push_back(U64(rva + 40 + i * 8));
        const uint32_t contextSize = U32(rva + 160);
        const uint32_t context = U32(rva + 164);
        if (Inside(context, contextSize, "exception context")) d_.exceptionContextRip = U64(context + 0xF8);
    }

    void System(uint32_t rva) {
        d_.architecture = U16(rva);
        d_.processors = b_[rva + 6];
        d_.platformId = U32(rva + 20);
        d_.csd = String(U32(rva + 24));
    }

    std::vector<uint8_t> b_;
    Dump d_;
};

// A file that cannot be opened yields no bytes, so it shows up as the "no MDMP header" error.
inline Dump ReadDumpFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return DumpReader(std::move(bytes)).Read();
}

// Runs LLDB on the dump with `thread list` and `image list` (it names each thread "tid = <decimal>,")
// and returns its output, or "" when LLDB is not installed (*found false). A reader that hangs
// is stopped after two minutes, so its output then lacks what the test looks for.
inline std::string LldbOnDump(const std::string& path, bool* found) {
    *found = std::system("command -v lldb >/dev/null 2>&1") == 0;
    if (!*found) return {};
    const std::string command = "timeout 120 lldb -b -c '" + path + "' -o 'thread list' -o 'image list' 2>&1";
    std::string out;
    // If the pipe cannot be opened, the result is empty although *found is true.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        // The exit status is dropped, so a failed or timed-out LLDB can be told only from the text
        // it printed.
        pclose(pipe);
    }
    return out;
}

}  // namespace plat::testing
