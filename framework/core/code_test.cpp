/*
 * Checks the helper through its ICoCode interface: checksums, digests, the sequence counter,
 * identifiers and the reference count it shares with its owner. A test builds a host that embeds
 * the helper, with a given process id where the identifier bytes must be reproducible, and drops
 * the host's last reference when the test ends. The identifier tests set the manual process clock
 * first and only then create the host, so the generator is seeded at a known time; from then on
 * time moves only when the test moves it.
 */
#include "framework/core/code.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "framework/core/helper_host.h"
#include "platform/win32/clock.h"
#include "platform/win32/wait_testing.h"

namespace velmora {
namespace {

using Host = HelperHost<CCoCode>;

constexpr LONGLONG kSecond = plat::kClockTicksPerSecond;

// A host with one reference, released at the end of the test.
struct HostRef {
    Host* host = nullptr;
    // Constructors cannot use the ASSERT forms, which return from the function, so a failed
    // creation is only recorded here and the destructor checks host before releasing it.
    explicit HostRef(DWORD processId) { EXPECT_EQ(Host::Create(&host, processId), S_OK); }
    HostRef() { EXPECT_EQ(Host::Create(&host), S_OK); }
    ~HostRef() {
        if (host) host->Release();
    }
    ICoCode* code() { return &host->Helper(); }
};

// The bytes in memory order, where the first three GUID fields are little-endian: 81 70 A0 3E at
// the front is the time field 0x3EA07081.
std::array<BYTE, 16> BytesOf(const GUID& id) {
    std::array<BYTE, 16> bytes;
    std::memcpy(bytes.data(), &id, 16);
    return bytes;
}

GUID Make(ICoCode* code) {
    GUID id;
    EXPECT_EQ(code->CreateGUID(&id), &id);
    return id;
}

TEST(CoCode, SharesItsOwnersIdentity) {
    HostRef ref;
    ICoCode* code = ref.code();
    // Both pointers move one counter: the host starts at 1, the helper's AddRef gives 2 and the
    // host's gives 3, and the releases bring it back to the 1 that HostRef owns.
    EXPECT_EQ(code->AddRef(), 2u);
    EXPECT_EQ(ref.host->AddRef(), 3u);
    EXPECT_EQ(code->Release(), 2u);
    EXPECT_EQ(ref.host->Release(), 1u);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(code->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(ref.host));
    unknown->Release();
}

TEST(CoCode, ChecksumsThroughTheInterface) {
    HostRef ref;
    ICoCode* code = ref.code();
    EXPECT_EQ(code->CRC32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(code->CRC32("123456789", 0), 0u);

    BYTE digest[16];
    ASSERT_EQ(code->MD5(digest, "abc", 3), S_OK);
    const BYTE kAbc[16] = {0x90, 0x01, 0x50, 0x98, 0x3C, 0xD2, 0x4F, 0xB0,
                           0xD6, 0x96, 0x3F, 0x7D, 0x28, 0xE1, 0x7F, 0x72};
    EXPECT_EQ(std::memcmp(digest, kAbc, 16), 0);
    // The pattern would show a byte written by a call that is refused; a length of zero is refused
    // as well, unlike for CRC32, where it gives 0.
    std::memset(digest, 0x5C, sizeof digest);
    EXPECT_EQ(code->MD5(digest, "abc", 0), E_INVALIDARG);
    EXPECT_EQ(code->MD5(digest, "abc", -7), E_INVALIDARG);
    for (BYTE b : digest) EXPECT_EQ(b, 0x5C);
}

TEST(CoCode, SequenceCountsFromZeroAcrossThreads) {
    HostRef ref;
    ICoCode* code = ref.code();
    EXPECT_EQ(code->NextSequence(), 0u);
    EXPECT_EQ(code->NextSequence(), 1u);
    EXPECT_EQ(code->NextSequence(), 2u);

    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::vector<ULONGLONG>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) seen[t].push_back(code->NextSequence());
        });
    for (auto& thread : threads) thread.join();
    std::set<ULONGLONG> all;
    for (auto& values : seen) all.insert(values.begin(), values.end());
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
    // Three values were taken above, so the 20000 calls must give 3 to 20002; that many distinct
    // values between those ends leave no gap and no repeat.
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), ULONGLONG{3 + kThreads * kEach - 1});
}

TEST(CoCode, CreateGuidOfNullDoesNothing) {
    HostRef ref;
    EXPECT_EQ(ref.code()->CreateGUID(nullptr), nullptr);
}

// Identifiers are made on the manual process clock, so the time they carry is the test's.
class CoCodeGuid : public plat::testing::ManualClockTest {};

// 2011-07-04 13:05:09 UTC with process id 4242: bytes derived independently from the
// algorithm's description (timestamp, version, variant, clock sequence and node draws).
TEST_F(CoCodeGuid, GoldenIdentifiersForAFixedTimeAndProcess) {
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(1309784709));
    HostRef ref(4242);
    const std::array<BYTE, 16> kFirst = {0x81, 0x70, 0xA0, 0x3E, 0x3E, 0xA6, 0xE0, 0x11,
                                         0x89, 0xF5, 0x42, 0xD1, 0x82, 0x61, 0x82, 0x16};
    const std::array<BYTE, 16> kSecondId = {0x82, 0x70, 0xA0, 0x3E, 0x3E, 0xA6, 0xE0, 0x11,
                                            0x89, 0xF5, 0x53, 0xC8, 0xCD, 0x85, 0xDA, 0xE1};
    EXPECT_EQ(BytesOf(Make(ref.code())), kFirst);
    // Against the first, the time is one higher (0x81 to 0x82) and the clock sequence bytes 89 F5
    // are the same, while the last six bytes are drawn anew; the order of the two calls therefore
    // matters.
    EXPECT_EQ(BytesOf(Make(ref.code())), kSecondId);
}

TEST_F(CoCodeGuid, SameSecondCountsUpAndKeepsVersionVariantAndSequence) {
    // A second whose timestamp is 128 short of a carry out of the low 32 bits, so the count
    // carries into bytes 4-5 on the way.
    const LONGLONG seconds = 1327439067;
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(seconds));
    HostRef ref(1);
    const ULONGLONG expected = static_cast<ULONGLONG>(seconds) * 10'000'000 + UuidGenerator::kGregorianToUnix;
    ASSERT_EQ(expected & 0xFFFFFFFF, 0x100000000ull - 128);
    GUID previous = Make(ref.code());
    EXPECT_EQ(UuidGenerator::TimestampOf(previous), expected + 1);
    // The low 32 bits start at 0xFFFFFF80, so identifier 128 brings them to 0 and carries; going
    // on to 300 checks both sides of that step.
    for (int i = 2; i <= 300; ++i) {
        const GUID id = Make(ref.code());
        const auto bytes = BytesOf(id);
        ASSERT_EQ(UuidGenerator::TimestampOf(id), UuidGenerator::TimestampOf(previous) + 1);
        ASSERT_EQ(UuidGenerator::ClockSequenceOf(id), UuidGenerator::ClockSequenceOf(previous));
        ASSERT_EQ(bytes[7] >> 4, 1) << "version 1";
        ASSERT_EQ(bytes[8] >> 6, 2) << "RFC 4122 variant";
        ASSERT_NE(id, previous);
        previous = id;
    }
    EXPECT_EQ(UuidGenerator::TimestampOf(previous) >> 32, (expected >> 32) + 1);
}

TEST_F(CoCodeGuid, ANewSecondRestartsTheCount) {
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(1400000000));
    HostRef ref(7);
    Make(ref.code());
    Make(ref.code());
    ASSERT_TRUE(plat::ClockAdvance(kSecond));
    const GUID id = Make(ref.code());
    // The first identifier after seeding has count 1, but a later second begins at 0, so this
    // stamp is exactly the start of the new second.
    EXPECT_EQ(UuidGenerator::TimestampOf(id), 1400000001ull * 10'000'000 + UuidGenerator::kGregorianToUnix);
}

TEST_F(CoCodeGuid, AClockStepBackRaisesTheClockSequence) {
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(1400000000));
    HostRef ref(99);
    const GUID before = Make(ref.code());
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(1399999990));
    const GUID after = Make(ref.code());
    // The clock sequence has 14 bits and skips 0: after 0x3FFF the sum 0x4000 is masked to 0 and 1
    // is expected instead.
    const WORD expected = static_cast<WORD>((UuidGenerator::ClockSequenceOf(before) + 1) & 0x3FFF);
    EXPECT_EQ(UuidGenerator::ClockSequenceOf(after), expected == 0 ? 1 : expected);
    EXPECT_EQ(UuidGenerator::TimestampOf(after), 1399999990ull * 10'000'000 + UuidGenerator::kGregorianToUnix);
    // Back to the later time: no step back, the sequence stays.
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(1400000000));
    EXPECT_EQ(UuidGenerator::ClockSequenceOf(Make(ref.code())), UuidGenerator::ClockSequenceOf(after));
}

TEST_F(CoCodeGuid, TheIdentifierAfterAFullSecondWaitsForTheNextSecond) {
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(1500000000));
    HostRef ref(3);
    const ULONGLONG start = 1500000000ull * 10'000'000 + UuidGenerator::kGregorianToUnix;
    // The first identifier after seeding has count 1, so the second is full after 32767.
    GUID last{};
    for (int i = 0; i < UuidGenerator::kPerSecond; ++i) last = Make(ref.code());
    ASSERT_EQ(UuidGenerator::TimestampOf(last), start + UuidGenerator::kPerSecond);

    std::atomic<bool> done{false};
    GUID waited{};
    HANDLE thread = plat::testing::StartThread([&]() -> DWORD {
        waited = Make(ref.code());
        done = true;
        return 0;
    });
    ASSERT_NE(thread, nullptr);
    // Waits until the thread is parked in its timed wait; without this, done could be false merely
    // because the thread had not run yet.
    plat::testing::SpinUntilPendingTimedWaits(1);
    EXPECT_FALSE(done.load());
    // Less than a second later it still waits; at the next second it is delivered.
    ASSERT_TRUE(plat::ClockAdvance(plat::testing::Ms(999)));
    plat::testing::SpinUntilPendingTimedWaits(1);
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(plat::ClockAdvance(plat::testing::Ms(1)));
    EXPECT_EQ(plat::testing::JoinThread(thread), 0u);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(UuidGenerator::TimestampOf(waited), start + 10'000'000);
}

TEST_F(CoCodeGuid, ThreadsSharingTheGeneratorGetDistinctIdentifiers) {
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(1600000000));
    HostRef ref(11);
    constexpr int kThreads = 4, kEach = 2000;  // well below one second's worth
    std::vector<std::vector<GUID>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) made[t].push_back(Make(ref.code()));
        });
    for (auto& thread : threads) thread.join();
    // Times are compared, not whole identifiers, because differing node bytes would hide a count
    // given out twice. The 8000 calls stay under 32767, as on a standing clock a full second would
    // never end.
    std::set<ULONGLONG> stamps;
    for (auto& ids : made)
        for (const GUID& id : ids) stamps.insert(UuidGenerator::TimestampOf(id));
    EXPECT_EQ(stamps.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace velmora
