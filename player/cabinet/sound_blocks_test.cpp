// The sound blocks through the engine's block bench: Load Sound with no sound device and with
// the recording device, and Play Sound Instance on wave sounds of known length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/media/wave_testing.h"
#include "player/cabinet/block_texts.h"
#include "player/cabinet/system_blocks_testing.h"

namespace {

using cabinet::testing::SystemBlockBench;
using plat::testing::Chunk;
using plat::testing::WaveFile;

// Two sets of pin numbers of "UserBB Load Sound" that overlap in value: the first pair are inputs,
// the second outputs.
enum { kPlay = 0, kStop = 1, kSuccess = 0, kError = 1 };

// Builds the expected text without the block's own formatter. `format` must contain a %s, and the
// name is not shortened, so a test with a very long name has to cut it first.
std::string Message(const char* format, const std::string& name) {
    const std::string f = format;
    const size_t at = f.find("%s");
    return f.substr(0, at) + name + f.substr(at + 2);
}

class LoadSoundTest : public SystemBlockBench {
protected:
    void SetUp() override {
        SystemBlockBench::SetUp();
        block_ = Place("UserBB Load Sound");
        ASSERT_NE(block_, nullptr);
    }
    // Sets the file name pin, then runs the block once with the given inputs active. The result is
    // the block's own, 0 when it is done.
    int Play(const std::string& name, std::vector<int> inputs = {kPlay}) {
        Set(block_, 0, name);
        return Go(block_, inputs);
    }
    EngineBehavior* block_ = nullptr;
};

TEST_F(LoadSoundTest, AMissingFileIsReportedInTheGamesOwnBytes) {
    // "Load.wav" is the pin's default.
    EXPECT_EQ(Go(block_, {kPlay, kStop}), 0);
    // The terminating zero is part of the comparison, which is why size() + 1 characters are taken
    // from the output below.
    const unsigned char expected[] = {0xD2, 0xF4, 0xC6, 0xB5, 0xCE, 0xC4, 0xBC, 0xFE, 0x5B, 0x4C, 0x6F, 0x61, 0x64,
                                      0x2E, 0x77, 0x61, 0x76, 0x5D, 0xB2, 0xBB, 0xB4, 0xE6, 0xD4, 0xDA, 0x00};
    std::string out;
    ASSERT_EQ(ParameterGetValue(BehaviorGetOutputParameter(block_, 0), &out), ENGINE_OK);
    EXPECT_EQ(std::string(out.c_str(), out.size() + 1),
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    EXPECT_EQ(FiredOutputs(block_), std::vector<int>{kError});
    // The run ends there: "Stop" stays active and is not served.
    EXPECT_EQ(ActiveInputs(block_), std::vector<int>{kStop});
    // 95 is a fixed number the block passes to TRACE_AT_LINE, so it does not follow the position
    // of the code. The same holds for 104, 111 and 127 in the tests below.
    EXPECT_EQ(Lines(), std::vector<std::string>{"$$@@UserLoadSound(95)$$@@4096$$@@" + out + '\0'});
}

TEST_F(LoadSoundTest, WithoutASoundDeviceTheCallFailsAndTheTraceSaysWhy) {
    // The file itself is valid, so the failure can come only from the missing device.
    Write(game_ + "/Load.wav", WaveFile(1, 8000, 8, "abc"));
    EXPECT_EQ(Play("Load.wav"), 0);
    EXPECT_EQ(OutText(block_, 0), Message(cp936::kSoundPlayFailed, "Load.wav"));
    EXPECT_EQ(FiredOutputs(block_), std::vector<int>{kError});
    EXPECT_EQ(Traced("UserLoadSound", 4096), std::vector<std::string>{OutText(block_, 0)});
    // The cause goes out as a single line at level 16, before the message the block also puts on
    // its output, so the message is the last line traced.
    ASSERT_EQ(Traced("UserLoadSound", 16).size(), 1u);
    EXPECT_NE(Traced("UserLoadSound", 16)[0].find("no sound device"), std::string::npos);
    EXPECT_NE(Lines().back().find("UserLoadSound(111)"), std::string::npos);
    EXPECT_TRUE(plat::SoundSinkEvents().empty());
}

TEST_F(LoadSoundTest, TheRecordingDeviceGetsTheFormatAndExactlyTheSamples) {
    plat::SetSettingOverride("VELMORA_SOUND_DEVICE", "record");
    // The explicit length is needed: built from a plain literal, the string would end at the first
    // zero byte.
    const std::string stereo = std::string("\x01\x00\x02\x00\x03\x00\x04\x00", 8);
    // The tagged file has an extra chunk with seven bytes of content, an odd length that RIFF
    // follows with a pad byte. Its samples must come out the same as without the chunk.
    struct Case {
        const char* name;
        std::string file;
        uint16_t channels, bits;
        std::string samples;
    } cases[] = {
        {"mono8.wav", WaveFile(1, 11025, 8, "\x80\x81\x7F"), 1, 8, "\x80\x81\x7F"},
        {"stereo16.wav", WaveFile(2, 44100, 16, stereo), 2, 16, stereo},
        {"tagged.wav", WaveFile(2, 22050, 16, stereo, Chunk("LIST", "INFOodd")), 2, 16, stereo},
    };
    for (const Case& c : cases) {
        Write(game_ + "/" + c.name, c.file);
        plat::SoundSinkClear();
        EXPECT_EQ(Play(c.name), 0);
        EXPECT_EQ(FiredOutputs(block_), std::vector<int>{kSuccess}) << c.name;
        EXPECT_EQ(OutText(block_, 0), Message(cp936::kSoundPlaying, c.name));
        EXPECT_NE(Lines().back().find("UserLoadSound(104)$$@@4096"), std::string::npos);
        const std::vector<plat::SoundEvent> events = plat::SoundSinkEvents();
        ASSERT_FALSE(events.empty()) << c.name;
        // The last event is the one to check: a new loop replaces the one still playing, whose
        // stop may be recorded first.
        const plat::SoundEvent& e = events.back();
        EXPECT_EQ(e.kind, plat::SoundEventKind::kLoopStart);
        EXPECT_TRUE(e.looping);
        EXPECT_EQ(e.name, game_ + "/" + c.name);
        EXPECT_EQ(e.format.channels, c.channels) << c.name;
        EXPECT_EQ(e.format.bitsPerSample, c.bits) << c.name;
        EXPECT_EQ(std::string(e.pcm.begin(), e.pcm.end()), c.samples) << c.name;
    }
}

TEST_F(LoadSoundTest, PlayAndStopInOneRunAndASecondPlayReplacesTheFirst) {
    plat::SetSettingOverride("VELMORA_SOUND_DEVICE", "record");
    Write(game_ + "/a.wav", WaveFile(1, 8000, 8, "aa"));
    Write(game_ + "/b.wav", WaveFile(1, 8000, 8, "bb"));
    // After a successful start the block goes on to the Stop input in the same run, unlike after a
    // missing file. The stop message replaces the playing one on the output, and both steps fire
    // the success pin.
    EXPECT_EQ(Play("a.wav", {kPlay, kStop}), 0);
    EXPECT_EQ(OutText(block_, 0), Message(cp936::kSoundStopped, "a.wav"));
    EXPECT_EQ(FiredOutputs(block_), std::vector<int>{kSuccess});
    EXPECT_TRUE(ActiveInputs(block_).empty());
    EXPECT_NE(Lines().back().find("UserLoadSound(127)$$@@4096"), std::string::npos);

    EXPECT_EQ(Play("a.wav"), 0);
    EXPECT_EQ(Play("b.wav"), 0);
    EXPECT_EQ(Play("b.wav", {kStop}), 0);
    const std::vector<plat::SoundEvent> events = plat::SoundSinkEvents();
    std::vector<std::pair<plat::SoundEventKind, std::string>> seen;
    // Cuts off the game folder and the slash after it, leaving the bare file name.
    for (const plat::SoundEvent& e : events) seen.push_back({e.kind, e.name.substr(game_.size() + 1)});
    using K = plat::SoundEventKind;
    const std::vector<std::pair<K, std::string>> expected = {
        {K::kLoopStart, "a.wav"}, {K::kStop, "a.wav"},      // play and stop in one run
        {K::kLoopStart, "a.wav"}, {K::kStop, "a.wav"},      // replaced by b
        {K::kLoopStart, "b.wav"}, {K::kStop, "b.wav"},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(LoadSoundTest, BadFilesAndRefusedNamesFailWithTheirCause) {
    plat::SetSettingOverride("VELMORA_SOUND_DEVICE", "record");
    std::string big = WaveFile(1, 8000, 8, "");
    // Two bytes over the limit, so the size alone is reason enough to refuse the file.
    big.resize(plat::kMaxWaveFileSize + 2, '\0');
    // Only the first 40 bytes are kept, so the size stated in the RIFF header no longer fits the
    // file.
    Write(game_ + "/cut.wav", WaveFile(1, 8000, 8, "abcdef").substr(0, 40));
    Write(game_ + "/big.wav", big);
    // Offset 20 holds the format tag in a plain WAV header, and 3 stands for floating-point
    // samples. The length is given because the replacement contains a zero byte.
    Write(game_ + "/float.wav", WaveFile(1, 8000, 8, "ab").replace(20, 2, "\x03\x00", 2));
    std::filesystem::create_directories(game_ + "/folder.wav");
    ASSERT_EQ(symlink((root_ + "/outside.txt").c_str(), (game_ + "/out.wav").c_str()), 0);
    // Three outcomes are told apart: a file that is found but cannot be played gives the
    // play-failed text, a refused name gives the missing text with a traced cause, and a name that
    // is simply absent gives the missing text with no error line.
    struct Case {
        std::string name;
        const char* message;
        const char* causeHolds;  // in the level-16 line; null: none
    } cases[] = {
        {"cut.wav", cp936::kSoundPlayFailed, "RIFF size"},
        {"big.wav", cp936::kSoundPlayFailed, "64 MiB"},
        {"float.wav", cp936::kSoundPlayFailed, "PCM"},
        {"folder.wav", cp936::kSoundMissing, "regular file"},
        {"..\\x.wav", cp936::kSoundMissing, "\"..\""},
        {"out.wav", cp936::kSoundMissing, "outside the game folder"},
        {"c:\\x.wav", cp936::kSoundMissing, "':'"},
        {"gone.wav", cp936::kSoundMissing, nullptr},
        {std::string(5000, 'w'), cp936::kSoundMissing, "259"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Play(c.name), 0) << c.name;
        EXPECT_EQ(FiredOutputs(block_), std::vector<int>{kError}) << c.name;
        // Follows the block's limit of 1024 bytes for a name in a message. The long name is made
        // of single-byte letters, so the cut falls exactly there.
        const std::string shown = c.name.size() > 1024 ? c.name.substr(0, 1024) : c.name;
        EXPECT_EQ(OutText(block_, 0), Message(c.message, shown)) << c.name;
        const std::vector<std::string> errors = Traced("UserLoadSound", 16);
        if (c.causeHolds) {
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_NE(errors[0].find(c.causeHolds), std::string::npos) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty()) << c.name;
        }
    }
    for (const plat::SoundEvent& e : plat::SoundSinkEvents()) EXPECT_NE(e.kind, plat::SoundEventKind::kLoopStart);
}

class PlaySoundInstanceTest : public SystemBlockBench {
protected:
    // A behaviour on a new wave sound of `lengthMs`.
    EngineBehavior* OnSound(int32_t lengthMs, CKWaveSound** sound = nullptr) {
        EngineBehavior* b = Place("UserBB Play Sound Instance");
        if (!b) return nullptr;
        auto* s = dynamic_cast<CKWaveSound*>(BehaviorGetTarget(b));
        EXPECT_NE(s, nullptr);
        if (!s) return nullptr;
        s->SetName("beep");
        // The block reads the length once, when it starts the sound, so it has to be set before
        // the first run.
        s->SetSoundLength(lengthMs);
        if (sound) *sound = s;
        return b;
    }
};

TEST_F(PlaySoundInstanceTest, ProgressCountsUpUntilTheSoundsLength) {
    EngineBehavior* b = OnSound(1500);
    ASSERT_NE(b, nullptr);
    Set(b, 0, "TRUE");
    Set(b, 2, "1,2,3");
    Set(b, 5, "0.5");
    // 1 asks the engine to run the block again. Later runs without an active input only report
    // progress.
    EXPECT_EQ(Go(b, {0}), 1);
    EXPECT_EQ(FiredOutputs(b), std::vector<int>{0});
    ASSERT_EQ(bench_->Sounds().size(), 1u);
    const EngineSoundLogEntry& played = bench_->Sounds()[0];
    EXPECT_TRUE(played.is2d);
    EXPECT_EQ(played.follow, 0u);
    EXPECT_EQ(played.position, (VxVector{1, 2, 3}));
    EXPECT_EQ(played.direction, (VxVector{0, 0, 1}));
    EXPECT_FLOAT_EQ(played.volume, 0.5f);
    // With a length of 1500, the steps reach 500, 1499 and 1500 ms. The sound still counts as
    // playing at 1499 and ends at exactly 1500, where output 1 fires and the result turns 0.
    struct Step {
        LONGLONG advance;
        int result;
        std::vector<int> fired;
        int32_t position;
    } steps[] = {{500, 1, {}, 500}, {999, 1, {}, 1499}, {1, 0, {1}, 1500}};
    for (const Step& s : steps) {
        // The clock counts in units of 100 ns, so a millisecond is 10000 of them.
        ASSERT_TRUE(plat::ClockAdvance(s.advance * 10000));
        EXPECT_EQ(Go(b, {}), s.result) << s.position;
        EXPECT_EQ(FiredOutputs(b), s.fired) << s.position;
        EXPECT_EQ(OutputValues(b), (std::vector<int32_t>{s.position, 1500}));
    }
}

TEST_F(PlaySoundInstanceTest, TheSoundFollowsALiveObjectAndNoneOnceItIsGone) {
    CKObject* box = bench_->CreateObject(CKCID_3DENTITY, "box");
    ASSERT_NE(box, nullptr);
    EngineBehavior* b = OnSound(100);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(ParameterSetObject(BehaviorGetInputParameter(b, 1), box), ENGINE_OK);
    const EngineObjectId boxId = box->GetID();
    EXPECT_EQ(Go(b, {0}), 1);
    ASSERT_EQ(EngineContextDestroyObject(bench_->Context(), box, 0, nullptr), ENGINE_OK);
    // Activating the input again starts the sound anew, now with the followed object destroyed.
    // The block then passes no object, which the log shows as id 0.
    EXPECT_EQ(Go(b, {0}), 1);
    ASSERT_EQ(bench_->Sounds().size(), 2u);
    EXPECT_EQ(bench_->Sounds()[0].follow, boxId);
    EXPECT_EQ(bench_->Sounds()[1].follow, 0u);
    // The pins' defaults when nothing else is set.
    EXPECT_FALSE(bench_->Sounds()[1].is2d);
    EXPECT_EQ(bench_->Sounds()[1].position, (VxVector{0, 0, 0}));
    EXPECT_EQ(bench_->Sounds()[1].direction, (VxVector{0, 0, 1}));
    EXPECT_FLOAT_EQ(bench_->Sounds()[1].minDelay, 0.0f);
    EXPECT_FLOAT_EQ(bench_->Sounds()[1].volume, 1.0f);
}

TEST_F(PlaySoundInstanceTest, TwoInstancesEachEndAtTheirOwnLength) {
    EngineBehavior* first = OnSound(1500);
    EngineBehavior* second = OnSound(1500);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Go(first, {0}), 1);
    // The second sound starts 500 ms after the first. When the first reaches its 1500, the second
    // stands at 1000 and needs another 500, so a start time shared between the blocks would fail
    // here.
    ASSERT_TRUE(plat::ClockAdvance(500 * 10000));
    EXPECT_EQ(Go(second, {0}), 1);
    ASSERT_TRUE(plat::ClockAdvance(1000 * 10000));  // 1500 ms after the first start
    EXPECT_EQ(Go(first, {}), 0);
    EXPECT_EQ(FiredOutputs(first), std::vector<int>{1});
    EXPECT_EQ(Go(second, {}), 1);
    EXPECT_EQ(OutputValue(second, 0), 1000);
    ASSERT_TRUE(plat::ClockAdvance(500 * 10000));
    EXPECT_EQ(Go(second, {}), 0);
    EXPECT_EQ(FiredOutputs(second), std::vector<int>{1});
}

TEST_F(PlaySoundInstanceTest, WithoutAWaveSoundTargetItAnswersTheEnginesError) {
    CKERROR result = 0;
    EngineBehavior* onEntity = bench_->CreateBehavior(EngineGuid{0x02FE761C, 0x6BA37EC3}, CKCID_3DENTITY, &result);
    ASSERT_NE(onEntity, nullptr) << result;
    // The target is checked before anything else, so no output fires and no sound is started.
    EXPECT_EQ(Go(onEntity, {0}), kNoTargetResult);
    EXPECT_TRUE(FiredOutputs(onEntity).empty());
    EXPECT_TRUE(bench_->Sounds().empty());
}

TEST_F(PlaySoundInstanceTest, TheDeviceHearsTheEngineSoundOnlyWhenThereIsOne) {
    for (const char* device : {"none", "record"}) {
        plat::SetSettingOverride("VELMORA_SOUND_DEVICE", device);
        plat::SoundSinkClear();
        EngineBehavior* b = OnSound(100);
        ASSERT_NE(b, nullptr);
        // The engine's log keeps growing over both rounds, so the new entry is counted from here.
        // It appears with either device, while the sink records an event only with the recording
        // one.
        const size_t logged = bench_->Sounds().size();
        EXPECT_EQ(Go(b, {0}), 1);
        EXPECT_EQ(bench_->Sounds().size(), logged + 1) << device;
        const std::vector<plat::SoundEvent> events = plat::SoundSinkEvents();
        if (std::string(device) == "none") {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, plat::SoundEventKind::kEngineSound);
            EXPECT_EQ(events[0].name, "beep");
        }
    }
}

}  // namespace
