/*
 * Checks the list parser on its own, the topology and the online list against a made-up directory
 * tree, and the affinity calls against the real machine. The ProcessorTree fixture points
 * VELMORA_SYSFS_CPU at a temporary directory, so its expected masks do not depend on the host. The
 * affinity test instead derives its expectations from the masks it reads first. It narrows only a
 * thread of its own and sets the process mask to the value it already has, so later tests find the
 * main thread's mask unchanged.
 */
#include "platform/win32/processor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/waitable.h"
#include "platform/win32/handle.h"
#include "platform/win32/module.h"
#include "platform/win32/settings.h"
#include "platform/win32/thread.h"

namespace {

TEST(ProcessorList, Parses) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t mask;
    };
    // The mask 0xD0F is 0x00F for 0-3, 0x100 for 8 and 0xC00 for 10-11. "64-127" succeeds with an
    // empty mask, unlike the empty text, which fails.
    const Case cases[] = {
        {"0", true, 0x1},
        {"0-3,8,10-11\n", true, 0xD0F},
        {"63", true, std::uint64_t{1} << 63},
        {"62-70", true, std::uint64_t{3} << 62},  // numbers from 64 are valid and left out
        {"64-127", true, 0},
        {"5-5", true, 0x20},
        {"", false, 0},
        {"\n", false, 0},
        {"3-1", false, 0},
        {"1,", false, 0},
        {",1", false, 0},
        {"1-", false, 0},
        {"-1", false, 0},
        {"1 2", false, 0},
        {"0-3\n\n", false, 0},
        {"65536", false, 0},
        {"99999999999999999999", false, 0},
        {"a", false, 0},
        {"1-2-3", false, 0},
    };
    for (const Case& c : cases) {
        // Starts from a value that no case expects, so the 0 of "64-127" shows that the parser
        // wrote the mask.
        std::uint64_t mask = 0xDEAD;
        EXPECT_EQ(plat::ParseProcessorList(c.text, &mask), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(mask, c.mask) << c.text;
        }
    }
    // The text is valid, so only the null pointer can be the cause of the refusal.
    EXPECT_FALSE(plat::ParseProcessorList("0", nullptr));
}

// A processor directory tree of the test's own.
class ProcessorTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/processor_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        plat::SetSettingOverride("VELMORA_SYSFS_CPU", dir_);
    }
    void TearDown() override {
        plat::ClearSettingOverride("VELMORA_SYSFS_CPU");
        std::filesystem::remove_all(dir_);
    }
    // Writes one processor's topology the way the kernel does, with a final newline. An empty
    // package writes no package file, and packageFile chooses which of the two accepted names is
    // used. Each stream is a temporary that closes at the end of its statement, so the content is
    // there for the next read.
    void Cpu(int n, const std::string& threads, const std::string& package, const char* packageFile = "core_siblings_list") {
        const std::string topology = dir_ + "/cpu" + std::to_string(n) + "/topology";
        std::filesystem::create_directories(topology);
        std::ofstream(topology + "/thread_siblings_list") << threads << "\n";
        if (!package.empty()) std::ofstream(topology + "/" + packageFile) << package << "\n";
    }
    // Asks for the size with a null buffer, then fetches that many records. The tree needs at
    // least one readable core: without one the first call fails with ERROR_FILE_NOT_FOUND and the
    // expectation on the error does not hold.
    static std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> Read() {
        DWORD length = 0;
        EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
        EXPECT_EQ(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION), length);
        EXPECT_TRUE(GetLogicalProcessorInformation(records.data(), &length));
        return records;
    }
    std::string dir_;
};

TEST_F(ProcessorTree, TwoPackagesOfFourCoresOfTwoThreads) {
    // Processors n and n + 8 share a core; 0-3 and 8-11 form package 0.
    for (int n = 0; n < 16; ++n) {
        const int core = n % 8;
        const std::string threads = std::to_string(core) + "," + std::to_string(core + 8);
        // Odd processors get one package file name and even ones the other, so both names must
        // lead to the same two packages.
        Cpu(n, threads, core < 4 ? "0-3,8-11" : "4-7,12-15", n % 2 ? "package_cpus_list" : "core_siblings_list");
    }
    const auto records = Read();
    // Sixteen directories name each core twice and each package eight times; with duplicates
    // removed, 8 cores and 2 packages remain.
    ASSERT_EQ(records.size(), 10u);
    for (int core = 0; core < 8; ++core) {
        EXPECT_EQ(records[core].Relationship, RelationProcessorCore);
        // Core 3 is processors 3 and 11, which is 0x008 | 0x800 = 0x808.
        EXPECT_EQ(records[core].ProcessorMask, (ULONG_PTR{1} << core) | (ULONG_PTR{1} << (core + 8)));
        EXPECT_EQ(records[core].ProcessorCore.Flags, 1);
    }
    EXPECT_EQ(records[8].Relationship, RelationProcessorPackage);
    // Processors 0-3 give 0x000F and 8-11 give 0x0F00.
    EXPECT_EQ(records[8].ProcessorMask, 0x0F0Fu);
    EXPECT_EQ(records[9].ProcessorMask, 0xF0F0u);
    // The mask takes 8 bytes, the kind 4 with 4 of padding, and the union 16. Callers divide the
    // returned length by this size to count the records.
    EXPECT_EQ(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION), 32u);
}

TEST_F(ProcessorTree, SmallBufferAndMissingOrBrokenTopology) {
    DWORD length = 0;
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));  // empty tree
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // The package list "0" is valid, yet it yields no record, because a processor counts only once
    // its core list has been read.
    Cpu(0, "garbage", "0");  // an unreadable core list: the processor is left out
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    Cpu(1, "1", "");  // a core without a package record
    // The tree grows from step to step: processor 1 adds core 0x2, this one adds core 0x4 and the
    // package 0x6, which makes the three records expected below.
    Cpu(2, "2", "1-2");
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION one[1] = {};
    // Room for one record where three are needed: the call must report the full size instead of
    // filling what fits.
    length = sizeof(one);
    EXPECT_FALSE(GetLogicalProcessorInformation(one, &length));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(length, 3 * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    const auto records = Read();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].ProcessorMask, 0x2u);
    EXPECT_EQ(records[0].ProcessorCore.Flags, 0);
    EXPECT_EQ(records[1].ProcessorMask, 0x4u);
    EXPECT_EQ(records[2].Relationship, RelationProcessorPackage);
}

TEST_F(ProcessorTree, SystemMaskIsTheOnlineList) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/online") << "0-2,5\n";
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    // 0-2 gives 0x07 and 5 gives 0x20. The process mask is not compared, since it comes from the
    // real host and not from the tree.
    EXPECT_EQ(system, 0x27u);
}

TEST(Affinity, ProcessAndThreadMasksOfThisMachine) {
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_NE(process, 0u);
    // No processor of the process may lie outside the system mask; otherwise setting the process
    // mask to itself further down would be refused.
    EXPECT_EQ(process & ~system, 0u);
    EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &system));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetProcessAffinityMask(reinterpret_cast<HANDLE>(0x1234), &process, &system));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // On a thread of its own, so the main thread's mask is never touched by the thread calls.
    struct Result {
        DWORD_PTR process;
        DWORD_PTR previous = 0, narrowed = 0, restored = 0, refused = 0;
        DWORD refusedError = 0;
    } r{process};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* r = static_cast<Result*>(p);
            // x & (~x + 1) keeps only the lowest set bit: 0xC gives 0x4. That bit is part of the
            // process mask, so the request is a valid one.
            const DWORD_PTR lowest = r->process & (~r->process + 1);
            // Each call returns the mask in force before it, so a change is proved by the call
            // after it: the second returns the narrowed mask and the third the restored one.
            r->previous = SetThreadAffinityMask(GetCurrentThread(), lowest);
            r->narrowed = SetThreadAffinityMask(GetCurrentThread(), r->previous);
            r->restored = SetThreadAffinityMask(GetCurrentThread(), r->previous);
            r->refused = SetThreadAffinityMask(GetCurrentThread(), 0);
            // The last error belongs to the thread that made the call, so it is saved here; the
            // main thread could not read it later.
            r->refusedError = GetLastError();
            return 0;
        },
        &r, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread writes into r on this function's stack without a lock, so r may be read only
    // after the thread has ended.
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_NE(r.previous, 0u);
    EXPECT_EQ(r.narrowed, r.process & (~r.process + 1));
    EXPECT_EQ(r.restored, r.previous);
    EXPECT_EQ(r.refused, 0u);
    EXPECT_EQ(r.refusedError, DWORD(ERROR_INVALID_PARAMETER));

    // The process mask set to itself, and refusals that leave it as it is.
    EXPECT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
    EXPECT_FALSE(SetProcessAffinityMask(GetCurrentProcess(), 0));
    // With all 64 bits set in the system mask there is no outside processor left to ask for.
    if (~system != 0) {
        // The request also holds usable processors, so it is the check against the system mask
        // that has to refuse it.
        EXPECT_FALSE(SetProcessAffinityMask(GetCurrentProcess(), process | ~system));
    }
    EXPECT_FALSE(SetProcessAffinityMask(reinterpret_cast<HANDLE>(0x1234), process));
    DWORD_PTR after = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &after, &system));
    // The refused requests must not have changed the mask even in part.
    EXPECT_EQ(after, process);
}

TEST(Affinity, TopologyIsLookedUpThroughKernel32) {
    HMODULE k32 = LoadLibraryW(u"kernel32.dll");
    ASSERT_NE(k32, nullptr);
    // Equal addresses show that a look-up by name reaches this very function and not a separate
    // stub.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k32, "GetLogicalProcessorInformation")),
              reinterpret_cast<void*>(&GetLogicalProcessorInformation));
    FreeLibrary(k32);
}

}  // namespace
