/*
 * Drives the framework log through its public calls and compares the files it leaves byte by byte.
 * The fixture freezes clock and time zone so that stamps are fixed text, and binds a log to a file
 * system held in memory. Lines reach the file on the log's writer thread, so a test must close or
 * release the log before it reads the bytes back. The later tests add threads logging across
 * closes and reopens, the class factory, numbered messages through the framework object, and a
 * real host file.
 */
#include "framework/core/report.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/memory_service.h"
#include "framework/core/module.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/error_info.h"
#include "platform/win32/clock.h"
#include "platform/win32/file.h"
#include "platform/win32/wstr.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace velmora {
namespace {

using plat::com::ComPtr;

// A file system of memory files: opening a path gives the one memory file of that path (made
// empty on first use), so a log reopened on a path appends to what it wrote before. Opens of
// paths in `refused` fail with their result. Everything else is outside what a log uses.
class MemoryFileSystem final
    : public plat::com::Object<MemoryFileSystem, plat::com::Entry<ICoFileSystem, IID_ICoFileSystem>> {
public:
    // A failure to make the memory service is returned as an HRESULT, which a constructor could
    // not do.
    HRESULT FinalConstruct() { return CCoMemory::Create(memory.ReleaseAndGetAddressOf()); }

    HRESULT STDMETHODCALLTYPE OpenFile(ICoFile** out, const WCHAR* path, DWORD access, DWORD disposition) override {
        *out = nullptr;
        // Recorded before the refusal check, so refused opens are listed too. The flags are only
        // noted: the file opened is the same whatever they say.
        opens.push_back({access, disposition});
        auto refusal = refused.find(path);
        if (refusal != refused.end()) return refusal->second;
        // A reference into the map, so a file made below is stored in place. The map keeps its own
        // reference, which is why the bytes can still be read after the log has released the file.
        ComPtr<ICoFile>& file = files[path];
        if (!file) {
            const HRESULT hr = memory->CreateMemFile(file.ReleaseAndGetAddressOf(), 0);
            if (FAILED(hr)) return hr;
        }
        return file.CopyTo(out);
    }

    // The bytes of the file at `path` (empty when it was never opened). Only while no log has it.
    std::vector<BYTE> Bytes(const std::u16string& path) {
        auto it = files.find(path);
        if (it == files.end()) return {};
        // Reading goes through the same file object the log used and moves its position, hence the
        // need for the log to have let go of it first.
        ICoFile* file = it->second.Get();
        ULONGLONG size = 0;
        EXPECT_EQ(file->GetSize(&size), S_OK);
        std::vector<BYTE> bytes(static_cast<size_t>(size));
        EXPECT_EQ(file->Seek(0, 0), S_OK);
        DWORD done = 0;
        // An empty file skips the read; done then stays 0 and still matches the size below.
        if (!bytes.empty()) {
            EXPECT_EQ(file->Read(bytes.data(), static_cast<DWORD>(bytes.size()), &done), S_OK);
        }
        EXPECT_EQ(done, bytes.size());
        return bytes;
    }

    HRESULT STDMETHODCALLTYPE AddSearchPath(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Mount(const WCHAR*, ICoStorage*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Copy(const WCHAR*, const WCHAR*, ICoCopyProgress*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateDirectory(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteFile(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveDirectory(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindFiles(ICoFileFind** out, const WCHAR*) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMount(ICoStorage** out, const WCHAR*) override {
        *out = nullptr;
        return E_FAIL;
    }
    // Answers no even for a path that files holds; a test that wants to know must look in files
    // itself.
    BOOL STDMETHODCALLTYPE Exists(const WCHAR*) override { return 0; }
    BOOL STDMETHODCALLTYPE IsDirectory(const WCHAR*) override { return 0; }
    HRESULT STDMETHODCALLTYPE RemoveSearchPath(const WCHAR*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Unmount(const WCHAR*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SaveFile(const WCHAR*, ICoFile*) override { return E_NOTIMPL; }

    // Declared before files, so it is destroyed after them: the memory files are released while
    // the service that made them is still held.
    ComPtr<ICoMemory> memory;
    std::map<std::u16string, ComPtr<ICoFile>> files;
    // Keyed by the exact path string. An entry takes effect from the next open and leaves a file
    // already in files untouched.
    std::map<std::u16string, HRESULT> refused;
    std::vector<std::pair<DWORD, DWORD>> opens;  // access and disposition of each open
};

// UTF-16LE bytes of ASCII text.
std::vector<BYTE> Utf16(const std::string& text) {
    std::vector<BYTE> bytes;
    for (char c : text) {
        // Low byte first, high byte zero, which is right only for characters below 0x80: "y\r\n"
        // becomes 79 00 0D 00 0A 00.
        bytes.push_back(static_cast<BYTE>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// Joins byte strings so that expected files read as mark + line + line. The left side is taken by
// value, so the operand itself, such as kMark, stays unchanged.
std::vector<BYTE> operator+(std::vector<BYTE> a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The UTF-16 byte-order mark U+FEFF as it lies in a little-endian file.
const std::vector<BYTE> kMark = {0xFF, 0xFE};

// 2011-07-04 13:05:09 in the zone below (central European summer time, two hours east of UTC).
constexpr LONGLONG kNow = 1309777509;
// In this notation the sign is reversed: CET-1 lies one hour east of UTC. Summer time runs from
// the last Sunday of March to the last Sunday of October, so July is at two hours: 11:05:09 UTC
// reads 13:05:09.
constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// Month before day. The date with its blank takes 11 characters and the time with its blank 9, 20
// in all; the blank-filled lines of Add depend on these widths.
constexpr char kStamps[] = "07/04/2011 13:05:09 ";

// Each test runs on the manual clock, frozen at kNow in a known zone, with a log bound to a
// fresh memory file system.
class Report : public ::testing::Test {
protected:
    void SetUp() override {
        // The zone belongs to the whole process and must be put back for later tests. It is copied
        // because the pointer from getenv may not survive the setenv below; no value means TZ was
        // not set, and TearDown then removes it instead of setting it empty.
        if (const char* tz = std::getenv("TZ")) savedZone_ = tz;
        ::setenv("TZ", kZone, 1);
        ::tzset();
        plat::ClockSetManual(true);
        // A fatal failure here skips the test body, but TearDown still runs, so it has to cope
        // with a null log_.
        ASSERT_TRUE(plat::ClockSetWallTimeUnix(kNow));
        ASSERT_EQ(plat::com::CreateObject(fileSystem_.ReleaseAndGetAddressOf()), S_OK);
        log_ = MakeLog();
    }

    void TearDown() override {
        // The log goes first: releasing its last reference joins the writer thread, so that thread
        // is gone before the clock and the environment change.
        log_.Reset();
        plat::ClockSetManual(false);
        if (savedZone_) {
            ::setenv("TZ", savedZone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    ComPtr<ICoReport> MakeLog() {
        ComPtr<ICoReport> log;
        EXPECT_EQ(CCoReport::CreateLog(log.ReleaseAndGetAddressOf()), S_OK);
        // An EXPECT does not leave the function, so a failed creation arrives here with a null log
        // and must not be dereferenced.
        if (log) Impl(log)->BindFileSystem(fileSystem_.Get());
        return log;
    }

    // Reaches Close and BindFileSystem, which are not part of ICoReport. The cast is unchecked:
    // the pointer must be the ICoReport of a CCoReport, also when it comes from the framework
    // object.
    static CCoReport* Impl(const ComPtr<ICoReport>& log) { return static_cast<CCoReport*>(log.Get()); }

    // What the log has written to `path`, once it has closed the file.
    std::vector<BYTE> Closed(const std::u16string& path = u"log.txt") {
        // Close joins the writer and writes what is still queued. Without it the bytes could lack
        // accepted lines, and two threads could use the file at once.
        EXPECT_EQ(Impl(log_)->Close(), S_OK);
        return fileSystem_->Bytes(path);
    }

    std::optional<std::string> savedZone_;
    ComPtr<MemoryFileSystem> fileSystem_;
    ComPtr<ICoReport> log_;
};

TEST_F(Report, ANewFileStartsWithTheMarkAndReopeningAppends) {
    ASSERT_EQ(log_->Create(u"log.txt"), S_OK);
    ASSERT_EQ(fileSystem_->opens.size(), 1u);
    EXPECT_EQ(fileSystem_->opens[0].first, GENERIC_READ | GENERIC_WRITE);
    // OPEN_ALWAYS creates a missing file and keeps the content of an existing one; appending after
    // a reopen rests on this.
    EXPECT_EQ(fileSystem_->opens[0].second, static_cast<DWORD>(OPEN_ALWAYS));
    EXPECT_EQ(log_->Capacity(), 2) << "the byte-order mark";
    EXPECT_EQ(log_->Log(u"x"), S_OK);
    const std::vector<BYTE> first = kMark + Utf16(std::string(kStamps) + "x\r\n");
    EXPECT_EQ(Closed(), first);

    // A second open appends without a second mark, stamped from the clock as it is then.
    ASSERT_TRUE(plat::ClockAdvance(61 * plat::kClockTicksPerSecond));
    ASSERT_EQ(log_->Create(u"log.txt"), S_OK);
    // The position starts at the end of the old content: 2 bytes of mark plus 23 characters of two
    // bytes each, 48.
    EXPECT_EQ(log_->Capacity(), static_cast<INT>(first.size()));
    EXPECT_EQ(log_->Log(u"y"), S_OK);
    // Releasing the log writes what is queued, as closing does.
    log_.Reset();
    EXPECT_EQ(fileSystem_->Bytes(u"log.txt"), first + Utf16("07/04/2011 13:06:10 y\r\n"));
}

TEST_F(Report, LinesByOperationAndStampSwitches) {
    enum Operation { kLog, kLogError, kLogWarning, kPrint, kAdd, kWrite };
    // Add puts blanks where the enabled stamps would stand, so its text lines up with a stamped
    // line: 20 for both, 11 for the date alone, 9 for the time alone.
    const std::string blanks20(20, ' '), blanks11(11, ' '), blanks9(9, ' ');
    struct Case {
        bool date, time;
        Operation operation;
        const char16_t* text;
        std::string expected;
    } cases[] = {
        {true, true, kLog, u"x", std::string(kStamps) + "x\r\n"},
        {true, true, kLogError, u"disk", std::string(kStamps) + "ERROR: disk\r\n"},
        {true, true, kLogWarning, u"low", std::string(kStamps) + "WARNING: low\r\n"},
        {true, true, kPrint, u"", "\r\n"},  // an empty line has no stamps
        {true, true, kAdd, u"y", blanks20 + "y\r\n"},
        {false, true, kAdd, u"y", blanks9 + "y\r\n"},
        {true, false, kAdd, u"y", blanks11 + "y\r\n"},
        {false, false, kAdd, u"y", "y\r\n"},
        {false, true, kLog, u"x", "13:05:09 x\r\n"},
        {true, false, kLog, u"x", "07/04/2011 x\r\n"},
        {false, false, kLogError, u"x", "ERROR: x\r\n"},
        {true, true, kWrite, u"raw", "raw"},
        {true, true, kWrite, u"", ""},
    };
    for (const Case& c : cases) {
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index. Each case gets a file of its own, case0 to case12, which therefore holds one mark
        // and one result.
        const std::u16string path = u"case" + plat::FromUtf8(std::to_string(&c - cases));
        ASSERT_EQ(log_->Create(path.c_str()), S_OK);
        // The same log serves all cases and its switches outlive a reopen, so both are set every
        // time.
        EXPECT_EQ(log_->EnableDate(c.date), S_OK);
        EXPECT_EQ(log_->EnableTime(c.time), S_OK);
        // Stays a failure if an operation has no branch in the switch, so a forgotten one cannot
        // pass.
        HRESULT hr = E_UNEXPECTED;
        switch (c.operation) {
            case kLog: hr = log_->Log(c.text); break;
            case kLogError: hr = log_->LogError(c.text); break;
            case kLogWarning: hr = log_->LogWarning(c.text); break;
            case kPrint: hr = log_->Print(c.text); break;
            case kAdd: hr = log_->Add(c.text); break;
            case kWrite: hr = log_->Write(c.text); break;
        }
        EXPECT_EQ(hr, S_OK) << "case " << (&c - cases);
        EXPECT_EQ(Closed(path), kMark + Utf16(c.expected)) << "case " << (&c - cases);
    }
}

TEST_F(Report, WithoutAFileNothingIsKept) {
    EXPECT_EQ(log_->Log(u"lost"), E_FAIL);
    EXPECT_EQ(log_->LogError(u"lost"), E_FAIL);
    EXPECT_EQ(log_->LogWarning(u"lost"), E_FAIL);
    EXPECT_EQ(log_->Print(u"lost"), E_FAIL);
    EXPECT_EQ(log_->Add(u"lost"), E_FAIL);
    EXPECT_EQ(log_->Write(u"lost"), E_FAIL);
    // Read as an INT the failure code is negative, so it cannot be mistaken for a position.
    EXPECT_EQ(log_->Capacity(), static_cast<INT>(E_FAIL)) << "the failure code in place of a position";
    EXPECT_EQ(log_->Clear(), E_FAIL);
    EXPECT_EQ(log_->Flush(), E_FAIL);

    ASSERT_EQ(log_->Create(u"log.txt"), S_OK);
    EXPECT_EQ(log_->Log(u"kept"), S_OK);
    // The file holds this one line: those refused before Create were dropped, not saved up for the
    // next file.
    EXPECT_EQ(Closed(), kMark + Utf16(std::string(kStamps) + "kept\r\n"));
    EXPECT_EQ(log_->Log(u"after close"), E_FAIL);
}

TEST_F(Report, NullTexts) {
    ASSERT_EQ(log_->Create(u"log.txt"), S_OK);
    // Null text has three different answers while a file is open: S_FALSE from the calls that
    // decorate the text, E_FAIL from Print, and S_OK from Write. None of them adds a byte.
    EXPECT_EQ(log_->Log(nullptr), S_FALSE);
    EXPECT_EQ(log_->LogError(nullptr), S_FALSE);
    EXPECT_EQ(log_->LogWarning(nullptr), S_FALSE);
    EXPECT_EQ(log_->Add(nullptr), S_FALSE);
    EXPECT_EQ(log_->Print(nullptr), E_FAIL);
    EXPECT_EQ(log_->Write(nullptr), S_OK);
    EXPECT_EQ(log_->Create(nullptr), E_POINTER);
    // Read without Closed(): this relies on the refused Create just above having closed the file
    // already.
    EXPECT_EQ(fileSystem_->Bytes(u"log.txt"), kMark) << "nothing but the mark, and the file is closed";
}

TEST_F(Report, ClearCutsTheFileAndLaterLinesStartAtZero) {
    ASSERT_EQ(log_->Create(u"log.txt"), S_OK);
    EXPECT_EQ(log_->Log(u"gone"), S_OK);
    // Closing and reopening puts the line into the file before the cut. Otherwise it might still
    // be queued, and the size checked below could be the mark alone.
    ASSERT_EQ(Impl(log_)->Close(), S_OK);
    ASSERT_EQ(log_->Create(u"log.txt"), S_OK);
    ASSERT_GT(log_->Capacity(), 2);

    EXPECT_EQ(log_->Clear(), S_OK);
    EXPECT_EQ(log_->Capacity(), 0);
    EXPECT_EQ(log_->Log(u"new"), S_OK);
    // The mark went with the old content and is not written again, so the file is just 25
    // characters, 50 bytes, from offset zero.
    EXPECT_EQ(Closed(), Utf16(std::string(kStamps) + "new\r\n")) << "no mark after a cut";
}

TEST_F(Report, AFailedOpenLeavesTheLogClosed) {
    ASSERT_EQ(log_->Create(u"log.txt"), S_OK);
    EXPECT_EQ(log_->Log(u"old"), S_OK);
    fileSystem_->refused[u"denied.txt"] = E_ACCESSDENIED;
    EXPECT_EQ(log_->Create(u"denied.txt"), E_ACCESSDENIED) << "the file system's answer unchanged";
    EXPECT_EQ(log_->Log(u"nowhere"), E_FAIL);
    // Needs no Close: the failed Create had already closed the old file before it asked for the
    // new one.
    EXPECT_EQ(fileSystem_->Bytes(u"log.txt"), kMark + Utf16(std::string(kStamps) + "old\r\n"))
        << "the old file was closed with its lines written";

    ComPtr<ICoReport> unbound;
    // Made directly instead of through MakeLog, so no file system is bound to it.
    ASSERT_EQ(CCoReport::CreateLog(unbound.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(unbound->Create(u"log.txt"), E_FAIL) << "no file system";
}

TEST_F(Report, LogErrorInfoLogsTheThreadsErrorDescription) {
    ASSERT_EQ(log_->Create(u"log.txt"), S_OK);
    EXPECT_EQ(log_->LogErrorInfo(), S_FALSE) << "no error object: nothing logged";

    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(create->SetDescription(const_cast<LPOLESTR>(u"disk full")), S_OK);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(create.As(IID_IErrorInfo, &info), S_OK);
    // The error object belongs to the calling thread, so it must be set on the same thread that
    // calls LogErrorInfo.
    ASSERT_EQ(SetErrorInfo(0, info.Get()), S_OK);
    EXPECT_EQ(log_->LogErrorInfo(), S_OK);
    IErrorInfo* left = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE) << "the error object was taken";
    EXPECT_EQ(Closed(), kMark + Utf16(std::string(kStamps) + "ERROR: disk full\r\n"));
}

// Threads log while the main thread closes and reopens the file under them: every line that was
// accepted is in the file, whole and in its thread's order, and no refused line is.
TEST_F(Report, LoggingWhileTheLogClosesLosesNoAcceptedLine) {
    constexpr int kThreads = 8, kLines = 2000;
    // Without stamps a line is just its thread and number, such as "t3 17", which the check below
    // can parse.
    ASSERT_EQ(log_->EnableDate(false), S_OK);
    ASSERT_EQ(log_->EnableTime(false), S_OK);
    ASSERT_EQ(log_->Create(u"log.txt"), S_OK);
    // One vector per thread: vector<bool> packs its flags into shared words, so threads writing
    // neighbouring flags of a single one would race.
    std::vector<std::vector<bool>> accepted(kThreads, std::vector<bool>(kLines));
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::u16string line = plat::FromUtf8("t" + std::to_string(t) + " " + std::to_string(i));
                accepted[t][i] = log_->Log(line.c_str()) == S_OK;
            }
            done.fetch_add(1);
        });
    }
    // Lines offered between a Close and the next Create are refused, which yields the gaps checked
    // below. The checks are EXPECT because leaving the test here would destroy running threads and
    // end the process.
    while (done.load() < kThreads) {
        EXPECT_EQ(Impl(log_)->Close(), S_OK);
        EXPECT_EQ(log_->Create(u"log.txt"), S_OK);
    }
    // Joining also makes the flags in accepted readable here without a lock. The file is still
    // open from the last Create, so Closed() then writes the remaining lines.
    for (std::thread& thread : threads) thread.join();
    const std::vector<BYTE> bytes = Closed();

    ASSERT_GE(bytes.size(), 2u);
    ASSERT_EQ(bytes[0], 0xFF);
    ASSERT_EQ(bytes[1], 0xFE);
    ASSERT_EQ(bytes.size() % 2, 0u);
    std::string text;
    // Starts behind the mark; the even size checked above keeps i + 1 in range. A second mark
    // written by a reopen would fail here, as its high byte is not zero.
    for (size_t i = 2; i < bytes.size(); i += 2) {
        ASSERT_EQ(bytes[i + 1], 0) << "ASCII only";
        text.push_back(static_cast<char>(bytes[i]));
    }
    // For each thread, the lowest line number that may still appear. A repeated or reordered line
    // falls below it.
    std::vector<int> next(kThreads, 0);
    size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "a line cut short";
        int t = -1, i = -1;
        char tail = 0;
        // The extra %c must find nothing: two results mean the line ends after the number, while
        // text run together, such as "t3 17t4 5", gives three.
        ASSERT_EQ(std::sscanf(text.substr(start, end - start).c_str(), "t%d %d%c", &t, &i, &tail), 2)
            << text.substr(start, end - start);
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines);
        ASSERT_GE(i, next[t]) << "thread " << t << " out of order";
        for (int skipped = next[t]; skipped < i; ++skipped) {
            EXPECT_FALSE(accepted[t][skipped]) << "accepted line t" << t << " " << skipped << " is missing";
        }
        EXPECT_TRUE(accepted[t][i]) << "a refused line was written";
        next[t] = i + 1;
        ++lines;
        start = end + 2;
    }
    // The loop above sees only gaps before a line that was found; this covers the numbers after
    // each thread's last line.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = next[t]; i < kLines; ++i) EXPECT_FALSE(accepted[t][i]) << "accepted line t" << t << " " << i;
    }
    // With every line refused and an empty file the checks above would pass without testing
    // anything.
    EXPECT_GT(lines, 0);
}

TEST_F(Report, TheClassMapMakesALogOnlyInsideAnOuterObject) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoReportClassObject(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())), S_OK);
    // Starts as a non-null value so that the check below shows the factory itself cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICoReport, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
}

// The framework object's own log, reached through the framework object, and its messages.
TEST_F(Report, ReportByIdWritesTheLibrarysMessagesToTheFrameworkLog) {
    // Must come before the framework object is created, as it expects that no log is published
    // yet.
    EXPECT_EQ(ReportById(kMsgPluginRegistered, u"/opt/game/plugin.so"), E_FAIL) << "no framework, no log";

    ComPtr<IVelmora> framework;
    ASSERT_EQ(VelmoraCreate(framework.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ICoReport> log;
    ASSERT_EQ(framework.As(IID_ICoReport, &log), S_OK);
    EXPECT_EQ(ReportById(kMsgPluginRegistered, u"/opt/game/plugin.so"), E_FAIL) << "no file open";

    // Replaces the framework's own file system for this log, so the file lands in memory.
    Impl(log)->BindFileSystem(fileSystem_.Get());
    ASSERT_EQ(log->Create(u"framework.log"), S_OK);
    EXPECT_EQ(ReportById(kMsgPluginRegistered, u"/opt/game/plugin.so"), S_OK);
    // An id missing from the table still yields a written line, hence success and not an error.
    EXPECT_EQ(ReportById(999), S_OK);
    EXPECT_EQ(ReportById(kMsgUtilityFailed), S_OK);
    EXPECT_EQ(Impl(log)->Close(), S_OK);

    // Ends with the third line's stamp alone, since the text after it is not ASCII and Utf16
    // cannot build it.
    const std::vector<BYTE> expected = kMark + Utf16(std::string(kStamps) + "Plugin: \"/opt/game/plugin.so\" Registered!\r\n") +
                                       Utf16(std::string(kStamps) + "Unknown error\r\n") + Utf16(kStamps);
    const std::vector<BYTE> bytes = fileSystem_->Bytes(u"framework.log");
    // Makes sure the iterators below stay within the bytes.
    ASSERT_GT(bytes.size(), expected.size());
    EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(expected.size())), expected);
    // The last line is the Chinese text of message 407 as it stands in the string table.
    const std::u16string utility = u"创建ICoUtility接口失败！\r\n";
    const std::vector<BYTE> tail(bytes.begin() + static_cast<ptrdiff_t>(expected.size()), bytes.end());
    ASSERT_EQ(tail.size(), utility.size() * 2);
    for (size_t i = 0; i < utility.size(); ++i) {
        // Puts each code unit together from its low and high byte: 1B 52 gives 0x521B, the first
        // character.
        EXPECT_EQ(tail[2 * i] | (tail[2 * i + 1] << 8), utility[i]);
    }
}

// The framework object's log on a host file, through the framework's file system: the host file
// moves its position with its size where a memory file does not, and both must log the same.
TEST_F(Report, TheFrameworkLogWritesAHostFile) {
    // A directory of the test's own, removed with what is in it however the test ends.
    struct TempDirectory {
        TempDirectory() {
            // An array and not a pointer to a literal, because mkdtemp writes the chosen name over
            // the X characters.
            char name[] = "/tmp/velmora-report-XXXXXX";
            if (mkdtemp(name) != nullptr) path = name;
        }
        ~TempDirectory() {
            // The path stays empty if no directory was made, and nothing may be removed then.
            if (!path.empty()) std::filesystem::remove_all(path);
        }
        std::string path;
    } directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string file = directory.path + "/game.log";
    const std::u16string path = u"com:" + plat::FromUtf8(file);
    // Reads the file by its plain host name, past the framework, and opens it anew on each call.
    // The log must be closed first for the result to be complete.
    auto hostBytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    {
        // The scope releases both pointers before the last check; the final line is written to the
        // file by that release at the latest.
        ComPtr<IVelmora> framework;
        ASSERT_EQ(VelmoraCreate(framework.ReleaseAndGetAddressOf()), S_OK);
        ComPtr<ICoReport> log;
        ASSERT_EQ(framework.As(IID_ICoReport, &log), S_OK);

        ASSERT_EQ(log->Create(path.c_str()), S_OK);
        EXPECT_EQ(log->Capacity(), 2);
        EXPECT_EQ(log->LogWarning(u"x"), S_OK);
        EXPECT_EQ(Impl(log)->Close(), S_OK);
        const std::vector<BYTE> first = kMark + Utf16(std::string(kStamps) + "WARNING: x\r\n");
        EXPECT_EQ(hostBytes(), first);

        ASSERT_EQ(log->Create(path.c_str()), S_OK);
        // 2 bytes of mark and 32 characters of two bytes each, 66.
        EXPECT_EQ(log->Capacity(), static_cast<INT>(first.size()));
        EXPECT_EQ(log->Clear(), S_OK);
        EXPECT_EQ(log->Capacity(), 0);
        EXPECT_EQ(log->Add(u"y"), S_OK);
        // The framework object's release closes its log.
    }
    // 46 bytes from offset zero: the cut took the old line and the mark, and the new line did not
    // start at the old position 66.
    EXPECT_EQ(hostBytes(), Utf16(std::string(20, ' ') + "y\r\n"));
}

}  // namespace
}  // namespace velmora
