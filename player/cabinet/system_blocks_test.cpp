// The system blocks run through the engine's block bench, with a temporary folder as the
// executable's directory, the manual clock and a trace viewer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/engine/engine_image.h"
#include "platform/win32/ini.h"
#include "platform/win32/wstr.h"
#include "player/cabinet/block_texts.h"
#include "player/cabinet/system_blocks_testing.h"

namespace {

using cabinet::testing::SystemBlockBench;

// Pins of "UserBB INI File".
enum { kRead = 0, kWrite = 1, kSucceeded = 0, kFailed = 1, kFilePath = 0, kSection = 1, kKey = 2, kValue = 3 };

// Adds two helpers to the shared bench: one places an INI block with its pins set, the other moves
// the manual clock. Nothing waits in real time, so the timer tests can check exact milliseconds.
class SystemBlocksTest : public SystemBlockBench {
protected:
    // Each call places a new block, so no outputs or pending inputs carry over from one case to
    // the next. It gives null when the block cannot be placed, which the callers assert on before
    // running it.
    EngineBehavior* Ini(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value = "") {
        EngineBehavior* b = Place("UserBB INI File");
        if (!b) return nullptr;
        Set(b, kFilePath, path);
        Set(b, kSection, section);
        Set(b, kKey, key);
        Set(b, kValue, value);
        return b;
    }
    // The clock counts in units of 100 ns, hence 10,000 per millisecond. ASSERT_TRUE needs a
    // function returning void, and a failure leaves only this helper, not the test that called it.
    static void AdvanceMs(LONGLONG ms) { ASSERT_TRUE(plat::ClockAdvance(ms * 10000)); }
};

// The texts are held as code page 936 bytes, which cannot be read in a UTF-8 source. Each is
// converted through UTF-16 to UTF-8 and compared with a readable spelling, so a wrong byte shows
// up as a wrong character.
TEST(BlockTextsTest, EveryTextIsItsChineseSpelling) {
    struct Case {
        const char* cp936;
        const char* utf8;
    } cases[] = {
        {cp936::kImageSaved, "保存图像成功！"},
        {cp936::kImageSaveFailed, "保存图像失败."},
        {cp936::kImageMissing, "请确保Image为有效图像"},
        {cp936::kSoundMissing, "音频文件[%s]不存在"},
        {cp936::kSoundPlaying, "播放音频文件[%s]成功"},
        {cp936::kSoundPlayFailed, "播放音频文件[%s]失败"},
        {cp936::kSoundStopped, "停止音频文件[%s]成功"},
    };
    for (const Case& c : cases) {
        std::u16string wide;
        // An assertion rather than an expectation: after a failed conversion there would be no
        // meaningful text to compare.
        ASSERT_TRUE(plat::Cp936ToUtf16(c.cp936, wide)) << c.utf8;
        EXPECT_EQ(plat::ToUtf8(wide), c.utf8);
    }
}

// The rows also fix the less obvious results. Separators on both sides are both kept, an empty
// directory still gets a backslash in front of the name, and an empty name leaves one at the end.
TEST(JoinPathTest, OneBackslashAtTheSeamUnlessEitherSideHasOne) {
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/opt/game", "Load.wav", "/opt/game\\Load.wav"},
        {"/opt/game\\", "Load.wav", "/opt/game\\Load.wav"},
        {"/opt/game/", "Load.wav", "/opt/game/Load.wav"},
        {"/opt/game", "\\Load.wav", "/opt/game\\Load.wav"},
        {"/opt/game", "/Load.wav", "/opt/game/Load.wav"},
        {"/opt/game\\", "\\Load.wav", "/opt/game\\\\Load.wav"},
        {"", "Load.wav", "\\Load.wav"},
        {"", "\\Load.wav", "\\Load.wav"},
        {"/opt/game", "", "/opt/game\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

// Covers both sides of the buffer limit. The last row's 5 + 246 + 8 = 259 characters and the
// terminator exactly fill the 260 bytes, so that is the longest path accepted.
TEST_F(SystemBlocksTest, GetExeDirectoryCutsAtTheLastSeparatorAndRefusesACutPath) {
    struct Case {
        std::string program;
        bool ok;
        std::string dir;
    } cases[] = {
        {"/opt/game/tolvane", true, "/opt/game"},
        {"/tolvane", true, ""},
        {"/opt/" + std::string(250, 'd') + "/tolvane", false, ""},  // 264 characters: cut by the buffer
        {"/opt/" + std::string(246, 'd') + "/tolvane", true, "/opt/" + std::string(246, 'd')},  // 259
    };
    for (const Case& c : cases) {
        plat::SetMainProgramPathForTesting(c.program);
        // Filled beforehand so that a refused path proves the function empties the string instead
        // of leaving the old text.
        std::string dir = "stale";
        EXPECT_EQ(GetExeDirectory(&dir), c.ok) << c.program.size();
        EXPECT_EQ(dir, c.dir) << c.program.size();
    }
}

TEST_F(SystemBlocksTest, GetSystemDateTimeGivesTheLocalWallTime) {
    const char* oldTz = getenv("TZ");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "CST-8", 1);  // eight hours east of UTC, no daylight saving
    // Makes the C library take up the changed TZ; the same call after the restore puts the old
    // zone back in force.
    tzset();
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(1700000000));  // 2023-11-14 22:13:20 UTC
    EngineBehavior* b = Place("UserBB GetSystemDateTime");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Go(b, {0}), 0);
    // 22:13:20 UTC plus eight hours is 06:13:20 on the next day. The moved day as well as the hour
    // shows that local time is given, not UTC.
    EXPECT_EQ(OutputValues(b), (std::vector<int32_t>{2023, 11, 15, 6, 13, 20}));
    EXPECT_EQ(FiredOutputs(b), std::vector<int>{0});
    // An unset TZ and an empty one can mean different zones, so a variable that did not exist is
    // removed rather than set to an empty text.
    if (oldTz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(SystemBlocksTest, IniReadsTheFileBesideTheExecutable) {
    // One file serves most rows: a plain number, a number with letters behind it, a key without a
    // value, and a value longer than the block's 260-byte buffer.
    Write(game_ + "/cfg.ini", "[Game]\r\nLives=3\r\nName=42abc\r\nEmpty=\r\nLong=" + std::string(300, 'x') + "\r\n");
    std::filesystem::create_directories(game_ + "/etc");
    Write(game_ + "/etc/x.ini", "[Game]\r\nLives=9\r\n");
    Write(root_ + "/elsewhere/cfg.ini", "[Game]\r\nLives=1\r\n");  // the current directory's file
    // `text` is null where no literal fits. On success that stands for the 259 x's of the cut
    // value, on failure for the text set beforehand. The "game"/"NAME" row shows that section and
    // key are matched without regard to case.
    struct Case {
        const char* path;
        const char* section;
        const char* key;
        bool ok;
        const char* text;
        int32_t value;
    } cases[] = {
        {"cfg.ini", "Game", "Lives", true, "3", 3},
        {"cfg.ini", "game", "NAME", true, "42abc", 42},
        {"cfg.ini", "Game", "Long", true, nullptr, 0},  // cut to 259 characters
        {".\\cfg.ini", "Game", "Lives", true, "3", 3},
        {"\\cfg.ini", "Game", "Lives", true, "3", 3},
        {"/etc/x.ini", "Game", "Lives", true, "9", 9},  // joined behind the executable's directory
        {"cfg.ini", "Game", "Empty", false, nullptr, 0},
        {"missing.ini", "Game", "Lives", false, nullptr, 0},
        {"cfg.ini", "Other", "Lives", false, nullptr, 0},
        {"cfg.ini", "Game", "None", false, nullptr, 0},
        {"", "Game", "Lives", false, nullptr, 0},
        {"cfg.ini", "", "Lives", false, nullptr, 0},
        {"cfg.ini", "Game", "", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        EngineBehavior* b = Ini(c.path, c.section, c.key);
        ASSERT_NE(b, nullptr);
        // Known contents go into both value outputs first. A failed read must leave "kept" and 77
        // standing, so a game sees its last good values and not blanks.
        ASSERT_EQ(BehaviorSetOutputValue(b, 0, "kept"), ENGINE_OK);
        ASSERT_EQ(BehaviorSetOutputValue(b, 1, int32_t{77}), ENGINE_OK);
        EXPECT_EQ(Go(b, {kRead}), 0) << c.path << " " << c.key;
        EXPECT_EQ(FiredOutputs(b), std::vector<int>{c.ok ? kSucceeded : kFailed}) << c.path << " " << c.key;
        // Holds for the failed rows too: a refused or fruitless read must not stay pending and run
        // again.
        EXPECT_TRUE(ActiveInputs(b).empty()) << c.path << " " << c.key;
        const std::string text = c.text ? c.text : (c.ok ? std::string(259, 'x') : "kept");
        EXPECT_EQ(OutText(b, 0), text) << c.path << " " << c.key;
        // The cut value of x's succeeds with the number 0, since it has no leading digits; a
        // failed row keeps 77.
        EXPECT_EQ(OutputValue(b, 1), c.ok ? c.value : 77) << c.path << " " << c.key;
    }
}

TEST_F(SystemBlocksTest, IniWritesCreateFileSectionAndKeyAndReadWinsOverWrite) {
    EngineBehavior* w = Ini("new.ini", "Scores", "Best", "1200");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Go(w, {kWrite}), 0);
    EXPECT_EQ(FiredOutputs(w), std::vector<int>{kSucceeded});
    char text[32] = {};
    const std::string file = game_ + "/new.ini";
    // Reads the file directly rather than through a block, so a fault shared by the block's read
    // and write could not hide. The 4 is the length of "1200" without its terminator.
    EXPECT_EQ(GetPrivateProfileStringA("Scores", "Best", "", text, sizeof text, file.c_str()), 4u);
    EXPECT_STREQ(text, "1200");
    // A relative name must not end up in the current directory, where a plain file call would have
    // put it.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/elsewhere/new.ini"));

    // Both inputs: the read is served, the write waits for the next run.
    EngineBehavior* both = Ini("new.ini", "Scores", "Best", "1500");
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(Go(both, {kRead, kWrite}), 0);
    EXPECT_EQ(FiredOutputs(both), std::vector<int>{kSucceeded});
    // Still the old value: the read ran alone, and the 1500 on the "Value" pin has not been
    // written yet.
    EXPECT_EQ(OutText(both, 0), "1200");
    EXPECT_EQ(ActiveInputs(both), std::vector<int>{kWrite});
    // Activates nothing new. The block runs only on the write input left over from the run before,
    // and this is the run that stores 1500.
    EXPECT_EQ(Go(both, {}), 0);
    EXPECT_EQ(FiredOutputs(both), std::vector<int>{kSucceeded});
    EXPECT_TRUE(ActiveInputs(both).empty());
    EXPECT_EQ(GetPrivateProfileIntA("Scores", "Best", 0, file.c_str()), 1500u);

    // GameConfig is the games' own section too.
    EngineBehavior* config = Ini("new.ini", "GameConfig", "Volume", "7");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(Go(config, {kWrite}), 0);
    EXPECT_EQ(FiredOutputs(config), std::vector<int>{kSucceeded});

    // An empty value writes nothing.
    EngineBehavior* empty = Ini("other.ini", "S", "K", "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(Go(empty, {kWrite}), 0);
    EXPECT_EQ(FiredOutputs(empty), std::vector<int>{kFailed});
    EXPECT_FALSE(std::filesystem::exists(game_ + "/other.ini"));
}

// Two kinds of refusal go through the same checks: file names that leave the game folder or cannot
// be used, and INI texts that would alter more than one key. Each must take the failed output,
// name its cause and change nothing.
TEST_F(SystemBlocksTest, IniRefusesNamesAndTextsThatWouldReachFurtherAndSaysWhy) {
    Write(game_ + "/cfg.ini", "[Game]\r\nLives=3\r\n");
    // The name itself is harmless here; it is the link's target that lies outside the game folder,
    // so a check of the text alone would not catch it.
    ASSERT_EQ(symlink((root_ + "/outside.txt").c_str(), (game_ + "/link.ini").c_str()), 0);
    struct Case {
        std::string path, section, key, value;
        // Rows that activate both inputs show that a refusal clears the write as well as the read,
        // where a served read would leave the write pending.
        std::vector<int> inputs;
        const char* causeHolds;
    } cases[] = {
        {"..\\outside.ini", "S", "K", "V", {kRead, kWrite}, "\"..\""},
        {"C:\\x.ini", "S", "K", "V", {kWrite}, "':'"},
        {"sub\\..\\x.ini", "S", "K", "V", {kWrite}, "\"..\""},
        {"link.ini", "S", "K", "V", {kRead, kWrite}, "outside the game folder"},
        {"\x81.ini", "S", "K", "V", {kWrite}, "ANSI code page"},
        {std::string(300, 'n'), "S", "K", "V", {kWrite}, "259"},
        {"cfg.ini", "Game", "Lives", "1\r\n[Admin]\r\nx=1", {kWrite}, "line break"},
        {"cfg.ini", "Game", "a=b", "1", {kWrite}, "'='"},
        {"cfg.ini", "Game]", "Lives", "1", {kWrite}, "']'"},
        {"cfg.ini", "Game", ";Lives", "1", {kWrite}, "'['"},
        {"cfg.ini", "Game", "Lives", std::string(40000, 'v'), {kWrite}, "32,767"},
    };
    // Taken after the setup above, so the comparison at the end sees only what the refused runs
    // did.
    const auto before = Snapshot();
    for (const Case& c : cases) {
        EngineBehavior* b = Ini(c.path, c.section, c.key, c.value);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Go(b, c.inputs), 0) << c.path;
        EXPECT_EQ(FiredOutputs(b), std::vector<int>{kFailed}) << c.path;
        EXPECT_TRUE(ActiveInputs(b).empty()) << c.path;
        const std::vector<std::string> lines = Traced("UserIniFile", 16);
        // Exactly one line for each refusal: none would leave the operator without a cause, and
        // two would mean that the block went on past its first refusal.
        ASSERT_EQ(lines.size(), 1u) << c.path;
        // Looks only for the fragment that tells the causes apart, so the rest of the message can
        // be reworded.
        EXPECT_NE(lines[0].find(c.causeHolds), std::string::npos) << lines[0];
    }
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(SystemBlocksTest, TimerLoopsUntilItsDurationAndRestartsOnIn) {
    EngineBehavior* b = Place("UserBB Timer");
    ASSERT_NE(b, nullptr);
    Set(b, 0, "2.5");
    // `input` is 0 for In and 1 for Loop In, and `fired` is 0 for Out and 1 for Loop Out. `ms` is
    // the time since the last In, summed over the rows: 1000 + 1499 + 1 = 2500.
    struct Step {
        LONGLONG advance;
        int input;
        int fired;
        int32_t ms;
    } steps[] = {
        {0, 0, 1, 0},        // In: started, Loop Out
        {1000, 1, 1, 1000},  // Loop In at 1 s
        {1499, 1, 1, 2499},
        {1, 1, 0, 2500},     // Out from 2.5 s on
        {700, 1, 0, 3200},
        {100, 0, 1, 0},      // In restarts
        {300, 1, 1, 300},
    };
    for (const Step& s : steps) {
        AdvanceMs(s.advance);
        EXPECT_EQ(Go(b, {s.input}), 0);
        EXPECT_EQ(FiredOutputs(b), std::vector<int>{s.fired}) << s.ms;
        EXPECT_EQ(OutputValue(b, 1), s.ms);
        // The seconds output must agree with the milliseconds output on the same run, so 2499 ms
        // has to read as 2.499.
        EXPECT_FLOAT_EQ(OutFloat(b, 0), static_cast<float>(s.ms) / 1000.0f);
        EXPECT_TRUE(ActiveInputs(b).empty());
    }
}

TEST_F(SystemBlocksTest, TimerCountsAcrossTheWrapOfTheMillisecondClock) {
    // The counter is set to 4096 ms before the 32-bit millisecond count wraps. The cast comes
    // before the multiplication, which would overflow in 32 bits.
    ASSERT_TRUE(plat::ClockSetCounter(static_cast<LONGLONG>(0xFFFFF000u) * 10000));
    EngineBehavior* b = Place("UserBB Timer");
    ASSERT_NE(b, nullptr);
    Set(b, 0, "5");
    EXPECT_EQ(Go(b, {0}), 0);
    AdvanceMs(0x2000);  // the clock passes 2^32 ms
    EXPECT_EQ(Go(b, {1}), 0);
    // The start is 0xFFFFF000 and the clock then reads 0x1000; the difference modulo 2^32 is
    // 0x2000, or 8192 ms. That is past the 5 s duration, so Out fires.
    EXPECT_EQ(OutputValue(b, 1), 0x2000);
    EXPECT_EQ(FiredOutputs(b), std::vector<int>{0});
}

TEST_F(SystemBlocksTest, TimerExOfNothingFiresOutAtOnceWithItsOutputsUntouched) {
    EngineBehavior* b = Place("UserBB TimerEx");
    ASSERT_NE(b, nullptr);
    Set(b, 0, "0m 0s 0ms");
    // Values that the block would not produce for a zero duration; finding them unchanged proves
    // that neither output was written.
    ASSERT_EQ(BehaviorSetOutputValue(b, 0, 123.0f), ENGINE_OK);
    ASSERT_EQ(BehaviorSetOutputValue(b, 1, 0.25f), ENGINE_OK);
    // Both inputs are active, so the check for leftover inputs below also covers the early
    // return's duty to clear the two of them.
    EXPECT_EQ(Go(b, {0, 1}), 0);
    EXPECT_EQ(FiredOutputs(b), std::vector<int>{0});
    EXPECT_TRUE(ActiveInputs(b).empty());
    EXPECT_FLOAT_EQ(OutFloat(b, 0), 123.0f);
    EXPECT_FLOAT_EQ(OutFloat(b, 1), 0.25f);
}

TEST_F(SystemBlocksTest, TimerExPercentRisesToOneAndStays) {
    EngineBehavior* b = Place("UserBB TimerEx");
    ASSERT_NE(b, nullptr);  // "Duration" keeps its default of 3 s
    // `elapsed` is in milliseconds and is the capped value. The rows add up 750 + 1500 + 750 =
    // 3000, where the percent reaches 1.0 and Out fires. The next row is really at 8000 ms but
    // still shows 3000.
    struct Step {
        LONGLONG advance;
        std::vector<int> inputs;
        std::vector<int> fired;
        float elapsed, percent;
    } steps[] = {
        {0, {0}, {1}, 0, 0},
        {750, {1}, {1}, 750, 0.25f},
        {1500, {1}, {1}, 2250, 0.75f},
        {750, {1}, {0}, 3000, 1.0f},
        {5000, {1}, {0}, 3000, 1.0f},
        {10, {}, {}, 3000, 1.0f},  // no input: nothing fires, nothing changes
        {0, {0}, {1}, 0, 0},       // In restarts
    };
    for (const Step& s : steps) {
        AdvanceMs(s.advance);
        EXPECT_EQ(Go(b, s.inputs), 0);
        EXPECT_EQ(FiredOutputs(b), s.fired) << s.elapsed;
        EXPECT_FLOAT_EQ(OutFloat(b, 0), s.elapsed);
        EXPECT_FLOAT_EQ(OutFloat(b, 1), s.percent);
    }
}

TEST_F(SystemBlocksTest, ShutdownFailsUnlessTheOperatorAllowsItAndThenAsksOnce) {
    EngineBehavior* b = Place("UserBB Shutdown");
    ASSERT_NE(b, nullptr);
    // With neither a handler nor a command set up by this test, the request has to fail and fire
    // output 1. The input is cleared all the same, so the block does not keep asking.
    EXPECT_EQ(Go(b, {0}), 0);
    EXPECT_EQ(FiredOutputs(b), std::vector<int>{1});
    EXPECT_TRUE(ActiveInputs(b).empty());

    std::vector<UINT> calls;
    // Stands in for the power-off and records the flags, so the test can check what was asked for
    // without the machine going down.
    plat::SetPowerOffHandlerForTesting([&](UINT flags, DWORD) {
        calls.push_back(flags);
        return true;
    });
    EXPECT_EQ(Go(b, {0}), 0);
    EXPECT_EQ(FiredOutputs(b), std::vector<int>{0});
    // Comparing the whole list checks the number of calls along with the flags: a second request
    // would add an entry.
    EXPECT_EQ(calls, std::vector<UINT>{EWX_SHUTDOWN | EWX_POWEROFF});
    // The handler is removed before the command cases that follow, which must not depend on it.
    plat::SetPowerOffHandlerForTesting({});

    // The operator's command: its status is not looked at by the block.
    for (const char* status : {"0", "1"}) {
        const std::string marker = root_ + "/powered-off-" + status;
        plat::SetSettingOverride("VELMORA_POWER_OFF_COMMAND", "echo off > '" + marker + "'; exit " + status);
        EXPECT_EQ(Go(b, {0}), 0);
        EXPECT_EQ(FiredOutputs(b), std::vector<int>{0}) << status;
        // The marker file proves that the command ran. It is checked for status 1 as well, where
        // the block still fires its succeeded output.
        EXPECT_EQ(Read(marker), "off\n") << status;
    }
}

// Gives each test a placed block and a small texture. The block is reused by several saves within
// a test, so every check reads the outcome of the latest run.
class SaveImageTest : public SystemBlocksTest {
protected:
    void SetUp() override {
        SystemBlocksTest::SetUp();
        texture_ = dynamic_cast<EngineTexture*>(bench_->CreateObject(CKCID_TEXTURE, "shot"));
        ASSERT_NE(texture_, nullptr);
        // Four different opaque colours, so swapped rows, columns or colour channels would all
        // change the result. Alpha is 0xFF throughout, because the 24-bit BMP read back below
        // carries none.
        texture_->slots.push_back({2, 2, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFF102030u}});
        block_ = Place("UserBB Save Image");
        ASSERT_NE(block_, nullptr);
    }
    // Sets both pins and runs the block, returning its result code. `image` may be null, which is
    // how a missing texture is tested.
    int Save(const std::string& name, CKObject* image) {
        EXPECT_EQ(ParameterSetObject(BehaviorGetInputParameter(block_, 0), image), ENGINE_OK);
        Set(block_, 1, name);
        return Go(block_, {0});
    }
    // The pixels of a 24-bit bottom-up BMP as ARGB, opaque.
    static std::vector<uint32_t> BmpPixels(const std::string& bytes, int w, int h) {
        std::vector<uint32_t> out;
        // A BMP starts with a 14-byte file header and a 40-byte info header. Anything shorter
        // gives an empty vector, which fails the caller's comparison.
        if (bytes.size() < 54) return out;
        uint32_t offset = 0;
        // The offset of the pixel data stands at byte 10. It is copied with memcpy because that
        // position need not be aligned for a 32-bit read.
        std::memcpy(&offset, bytes.data() + 10, 4);
        // Rows are padded to a multiple of four bytes: a width of 2 takes 6 bytes, and (6 + 3) &
        // ~3 gives 8.
        const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
        out.resize(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The last picture row comes first in the file, so y = 0 is read from stored row h
                // - 1.
                const size_t at = offset + static_cast<size_t>(h - 1 - y) * stride + static_cast<size_t>(x) * 3;
                if (at + 3 > bytes.size()) return {};
                const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
                // The bytes are stored as blue, green, red, so the third becomes the high colour
                // byte; the alpha is filled in.
                out[static_cast<size_t>(y) * w + x] = 0xFF000000u | p[2] << 16 | p[1] << 8 | p[0];
            }
        return out;
    }
    EngineTexture* texture_ = nullptr;
    EngineBehavior* block_ = nullptr;
};

TEST_F(SaveImageTest, ATextureIsSavedBesideTheExecutable) {
    EXPECT_EQ(Save("shot.bmp", texture_), 0);
    EXPECT_EQ(FiredOutputs(block_), std::vector<int>{0});
    EXPECT_EQ(OutText(block_, 0), cp936::kImageSaved);
    EXPECT_EQ(BmpPixels(Read(game_ + "/shot.bmp"), 2, 2), texture_->slots[0].pixels);

    EXPECT_EQ(Save("sub\\..\\..\\shot.png", texture_), kSaveImageFailedResult);  // never climbs
    // An extension in capitals is accepted, and the file keeps the spelling it was given, as the
    // read below expects.
    EXPECT_EQ(Save("Shot.PNG", texture_), 0);
    std::vector<uint8_t> png;
    // The same pixels are encoded here and compared byte for byte, so the saved file has to be
    // exactly what the engine's encoder makes.
    ASSERT_TRUE(EngineEncodePng(texture_->slots[0].pixels.data(), 2, 2, false, &png));
    EXPECT_EQ(Read(game_ + "/Shot.PNG"), std::string(png.begin(), png.end()));
    // Overwriting a regular file is allowed.
    texture_->slots[0].pixels[0] = 0xFF123456u;
    EXPECT_EQ(Save("shot.bmp", texture_), 0);
    EXPECT_EQ(BmpPixels(Read(game_ + "/shot.bmp"), 2, 2), texture_->slots[0].pixels);
}

TEST_F(SaveImageTest, WithoutATextureItAsksForOne) {
    // No texture at all, then one that was destroyed after it was set.
    CKObject* stale = bench_->CreateObject(CKCID_TEXTURE, "gone");
    ASSERT_NE(stale, nullptr);
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // Set while the texture still exists and destroyed afterwards, so the second round
            // covers an input that was valid when the game filled it.
            ASSERT_EQ(ParameterSetObject(BehaviorGetInputParameter(block_, 0), stale), ENGINE_OK);
            ASSERT_EQ(EngineContextDestroyObject(bench_->Context(), stale, 0, nullptr), ENGINE_OK);
        }
        Set(block_, 1, "shot.bmp");
        // The second round runs the block directly, because Save would set the image input again
        // and replace the destroyed texture.
        EXPECT_EQ(round == 0 ? Save("shot.bmp", nullptr) : Go(block_, {0}), kSaveImageFailedResult) << round;
        EXPECT_EQ(FiredOutputs(block_), std::vector<int>{1}) << round;
        EXPECT_EQ(OutText(block_, 0), cp936::kImageMissing) << round;
        EXPECT_FALSE(std::filesystem::exists(game_ + "/shot.bmp")) << round;
    }
}

TEST_F(SaveImageTest, RefusedTargetsWriteNothingAnywhere) {
    // A folder with a permitted extension: the name passes the extension test, so the refusal has
    // to come from the path check.
    std::filesystem::create_directories(game_ + "/x.bmp");
    ASSERT_EQ(symlink((root_ + "/outside.txt").c_str(), (game_ + "/l.bmp").c_str()), 0);
    // This link stays within the game folder and is refused all the same, unlike l.bmp, which
    // leads out of it.
    ASSERT_EQ(symlink((game_ + "/inside.bmp").c_str(), (game_ + "/in.bmp").c_str()), 0);
    const auto before = Snapshot();
    struct Case {
        const char* name;
        bool traced;  // refused by the block itself (else the engine found no writer)
    } cases[] = {
        {"shot.jpg", false}, {"shot.gif", false}, {"x.bmp", true},  {"l.bmp", true}, {"in.bmp", true},
        {"..\\x.bmp", true}, {"x.exe", true},     {"noext", true},  {"", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Save(c.name, texture_), kSaveImageFailedResult) << c.name;
        EXPECT_EQ(FiredOutputs(block_), std::vector<int>{1}) << c.name;
        EXPECT_EQ(OutText(block_, 0), cp936::kImageSaveFailed) << c.name;
        // The .jpg and .gif rows pass both of the block's checks and fail only in the engine's
        // save, so they leave no trace line; the other rows leave exactly one.
        EXPECT_EQ(Traced("UserSaveImage", 16).size(), c.traced ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(SystemBlocksTest, DtTracesTheTextAsWritten) {
    EngineBehavior* b = Place("UserBB DT");
    ASSERT_NE(b, nullptr);
    // `error` picks both the number in brackets and the level in the traced line: 55 with 16 when
    // true, 57 with 4096 when false. The row with "%s" and "%n" shows that such marks in a game's
    // text come through as plain characters.
    struct Case {
        const char* text;
        const char* error;
        const char* line;
    } cases[] = {
        {"ready", "FALSE", "$$@@UserDT(57)$$@@4096$$@@ready"},
        {"lost %s and %n", "TRUE", "$$@@UserDT(55)$$@@16$$@@lost %s and %n"},
        {"", "FALSE", "$$@@UserDT(57)$$@@4096$$@@"},
    };
    for (const Case& c : cases) {
        Set(b, 0, c.text);
        Set(b, 1, c.error);
        EXPECT_EQ(Go(b, {0}), 0);
        EXPECT_EQ(FiredOutputs(b), std::vector<int>{0});
        ASSERT_EQ(Lines().size(), 1u) << c.text;
        // The traced line includes its terminating null, so one is added to the expected text;
        // without it the two lengths would differ.
        EXPECT_EQ(Lines()[0], std::string(c.line) + '\0');
    }
}

}  // namespace
