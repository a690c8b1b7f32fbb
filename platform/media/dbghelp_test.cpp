#include "platform/media/dbghelp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/media/minidump_testing.h"
#include "platform/win32/builtin_modules.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/handle.h"
#include "platform/win32/module.h"
#include "platform/win32/thread.h"
#include "platform/win32/wstr.h"

namespace {

using plat::testing::Dump;
using plat::testing::ReadDumpFile;

class DumpWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dbghelp_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/test.dmp";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes a dump through a handle of the file calls; the call's result.
    BOOL WriteThroughHandle(PMINIDUMP_EXCEPTION_INFORMATION exception) {
        HANDLE file = CreateFileW(plat::FromUtf8(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        const BOOL ok = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, exception,
                                          nullptr, nullptr);
        CloseHandle(file);
        return ok;
    }

    // The checks every dump must pass.
    static void ExpectWellFormed(const Dump& dump, DWORD threadId) {
        EXPECT_TRUE(dump.errors.empty()) << dump.errors.front();
        EXPECT_EQ(dump.version & 0xFFFF, 0xA793u);
        for (uint32_t type : {3u, 4u, 5u, 7u, 15u}) EXPECT_TRUE(dump.Has(type)) << type;
        EXPECT_EQ(dump.architecture, 9);
        EXPECT_EQ(dump.platformId, 0x8201u);
        EXPECT_GE(dump.processors, 1);
        EXPECT_EQ(dump.csd.rfind("Linux ", 0), 0u) << dump.csd;
        EXPECT_EQ(dump.processId, static_cast<uint32_t>(getpid()));
        ASSERT_EQ(dump.threads.size(), 1u);
        const auto& thread = dump.threads[0];
        EXPECT_EQ(thread.id, threadId);
        EXPECT_EQ(thread.contextFlags & CONTEXT_FULL, CONTEXT_FULL);
        EXPECT_LE(thread.stackStart, thread.rsp);
        EXPECT_GT(thread.stackStart + thread.stackSize, thread.rsp);
        // The test program is listed at its load base, with its build id.
        Dl_info info;
        ASSERT_NE(dladdr(reinterpret_cast<void*>(&ExpectWellFormed), &info), 0);
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        bool listed = false;
        for (const auto& m : dump.modules) {
            if (m.name != self) continue;
            listed = true;
            EXPECT_EQ(m.base, reinterpret_cast<uint64_t>(info.dli_fbase));
            EXPECT_GT(m.size, 0u);
            EXPECT_EQ(m.cvSignature, 0x4270454Cu);
            EXPECT_GT(m.cvSize, 4u);
        }
        EXPECT_TRUE(listed) << self;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(DumpWriterTest, OutsideACrashRecordsTheCallingThread) {
    ASSERT_TRUE(WriteThroughHandle(nullptr));
    const Dump dump = ReadDumpFile(path_);
    ExpectWellFormed(dump, GetCurrentThreadId());
    EXPECT_FALSE(dump.Has(6));
    EXPECT_FALSE(dump.hasException);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), std::filesystem::file_size(path_));

    bool found = false;
    const std::string out = plat::testing::LldbOnDump(path_, &found);
    if (!found) GTEST_SKIP() << "lldb is not installed (scripts/setup installs it)";
    char tid[32];
    std::snprintf(tid, sizeof tid, "tid = %u,", GetCurrentThreadId());
    EXPECT_NE(out.find(tid), std::string::npos) << out;
    EXPECT_NE(out.find("media_test"), std::string::npos) << out;
}

TEST_F(DumpWriterTest, ExceptionStreamAndTheMemoryAroundTheAddress) {
    alignas(16) static BYTE code[1024];
    for (size_t i = 0; i < sizeof code; ++i) code[i] = static_cast<BYTE>(i * 7);
    struct Case {
        uintptr_t address;
        bool readable;
    } cases[] = {{reinterpret_cast<uintptr_t>(code + 512), true}, {0x10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXCEPTION_RECORD record{};
        record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
        record.ExceptionAddress = reinterpret_cast<PVOID>(c.address);
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = 1;
        record.ExceptionInformation[1] = 0x1234;
        CONTEXT context;
        plat::CaptureContext(&context);
        context.Rip = c.address;
        EXCEPTION_POINTERS pointers{&record, &context};
        MINIDUMP_EXCEPTION_INFORMATION info{4242, &pointers, FALSE};
        ASSERT_TRUE(WriteThroughHandle(&info));

        const Dump dump = ReadDumpFile(path_);
        ExpectWellFormed(dump, 4242);
        ASSERT_TRUE(dump.hasException);
        EXPECT_EQ(dump.exceptionThread, 4242u);
        EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGSEGV));
        EXPECT_EQ(dump.exceptionFlags, EXCEPTION_ACCESS_VIOLATION);
        EXPECT_EQ(dump.exceptionAddress, c.address);
        EXPECT_EQ(dump.exceptionContextRip, c.address);
        EXPECT_EQ(dump.exceptionParameters, (std::vector<uint64_t>{1, 0x1234}));
        bool covered = false;
        for (const auto& m : dump.memory) {
            if (m.start > c.address || m.start + m.bytes.size() < c.address + 16) continue;
            covered = true;
            EXPECT_EQ(std::memcmp(m.bytes.data() + (c.address - m.start), code + 512, 16), 0);
        }
        EXPECT_EQ(covered, c.readable);
        bool found = false;
        const std::string out = plat::testing::LldbOnDump(path_, &found);
        if (found) {
            EXPECT_NE(out.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
        }
    }
}

TEST_F(DumpWriterTest, ThroughTheDescriptorHandle) {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), plat::DumpDescriptorHandle(fd),
                                  MiniDumpNormal, nullptr, nullptr, nullptr));
    close(fd);
    plat::DumpDescriptorHandle(-1);
    ExpectWellFormed(ReadDumpFile(path_), GetCurrentThreadId());
}

TEST_F(DumpWriterTest, Refusals) {
    HANDLE file = CreateFileW(plat::FromUtf8(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    struct Case {
        HANDLE process;
        DWORD id;
        HANDLE file;
        MINIDUMP_TYPE type;
        DWORD error;
    } cases[] = {
        {GetCurrentProcess(), GetCurrentProcessId() + 1, file, MiniDumpNormal, ERROR_INVALID_PARAMETER},
        {file, GetCurrentProcessId(), file, MiniDumpNormal, ERROR_INVALID_PARAMETER},
        {GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory, ERROR_NOT_SUPPORTED},
        {GetCurrentProcess(), GetCurrentProcessId(), INVALID_HANDLE_VALUE, MiniDumpNormal, ERROR_INVALID_HANDLE},
        {GetCurrentProcess(), GetCurrentProcessId(), plat::DumpDescriptorHandle(-1), MiniDumpNormal,
         ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(MiniDumpWriteDump(c.process, c.id, c.file, c.type, nullptr, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    CloseHandle(file);
    EXPECT_EQ(std::filesystem::file_size(path_), 0u);
}

TEST(DbghelpModule, LoadsByNameAndAnExportCanBeTakenOut) {
    HMODULE module = LoadLibraryW(u"dbghelp.dll");
    ASSERT_NE(module, nullptr);
    const int before = plat::BuiltinExportLookups("dbghelp");
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "MiniDumpWriteDump")),
              reinterpret_cast<void*>(&MiniDumpWriteDump));
    ASSERT_TRUE(plat::SetBuiltinExportEnabled("dbghelp.dll", "MiniDumpWriteDump", false));
    EXPECT_EQ(GetProcAddress(module, "MiniDumpWriteDump"), nullptr);
    EXPECT_EQ(plat::BuiltinExportLookups("dbghelp"), before + 2);
    EXPECT_FALSE(plat::SetBuiltinExportEnabled("dbghelp.dll", "NoSuchExport", false));
    plat::ResetBuiltinModules();
    EXPECT_NE(GetProcAddress(module, "MiniDumpWriteDump"), nullptr);
    FreeLibrary(module);

    EXPECT_TRUE(plat::SetBuiltinModuleEnabled("dbghelp", false));
    EXPECT_EQ(LoadLibraryW(u"dbghelp.dll"), nullptr);
    plat::ResetBuiltinModules();
}

}  // namespace
