// The WAV reader on files built byte by byte, and sndPlaySoundA with and without the recording
// device.
#include "platform/media/sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/media/wave_file.h"
#include "platform/media/wave_testing.h"
#include "platform/win32/clock.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/settings.h"

namespace {

using plat::testing::Chunk;
using plat::testing::FormatBody;
using plat::testing::PutU32;
using plat::testing::WaveFile;

// Checks the WAV parser on files held in memory, then the sound call on files placed in a
// temporary folder. The parser tests go through Read, which passes a string's bytes to ReadWave.
// The SoundTest cases choose the device through a setting override, play or stop, and compare the
// device's event list, the looping name and the failure text. The loop, the events and the setting
// belong to the whole process, so the fixture resets them around each test.
bool Read(const std::string& file, plat::WaveData* out, std::string* cause) {
    return plat::ReadWave(reinterpret_cast<const uint8_t*>(file.data()), file.size(), out, cause);
}

// A file whose RIFF size is set to `riff` whatever the body holds.
std::string WithRiffSize(std::string file, uint32_t riff) {
    // The size field is bytes 4 to 7, right after the RIFF tag; the rest of the file stays as it
    // was, so the size alone is wrong.
    std::string size;
    PutU32(&size, riff);
    file.replace(4, 4, size);
    return file;
}

TEST(WaveFileTest, GoodFilesGiveTheirFormatAndExactlyTheirSamples) {
    struct Case {
        const char* what;
        std::string file;
        uint16_t channels, bits;
        uint32_t rate;
        std::string samples;
    };
    const std::string mono8 = "\x01\x02\x03";  // odd: the chunk is padded
    // The explicit length is needed because the samples contain zero bytes; without it the string
    // would end after the first byte.
    const std::string stereo16 = std::string("\x10\x00\x20\x00\x30\x00\x40\x00", 8);
    // The cases cover chunk padding, a chunk to skip, wide frames (8 channels of 4 bytes make
    // 32-byte frames, so 64 bytes are two) and a data chunk with no samples, which is accepted.
    const Case cases[] = {
        {"mono 8-bit", WaveFile(1, 8000, 8, mono8), 1, 8, 8000, mono8},
        {"stereo 16-bit", WaveFile(2, 44100, 16, stereo16), 2, 16, 44100, stereo16},
        {"LIST before data, odd-sized", WaveFile(2, 48000, 16, stereo16, Chunk("LIST", "INFOabc")), 2, 16, 48000,
         stereo16},
        {"8 channels of 32 bits at 192 kHz", WaveFile(8, 192000, 32, std::string(64, '\x7F')), 8, 32, 192000,
         std::string(64, '\x7F')},
        {"24-bit, empty data", WaveFile(1, 22050, 24, ""), 1, 24, 22050, ""},
    };
    for (const Case& c : cases) {
        plat::WaveData w;
        std::string cause;
        ASSERT_TRUE(Read(c.file, &w, &cause)) << c.what << ": " << cause;
        EXPECT_EQ(w.format.channels, c.channels) << c.what;
        EXPECT_EQ(w.format.bitsPerSample, c.bits) << c.what;
        EXPECT_EQ(w.format.samplesPerSecond, c.rate) << c.what;
        // Cuts the samples out of the file by the reported offset and size, so a stray header,
        // LIST or padding byte would show as a difference.
        EXPECT_EQ(c.file.substr(w.dataOffset, w.dataSize), c.samples) << c.what;
    }
}

TEST(WaveFileTest, DamagedOrUnsupportedFilesAreRefusedWithTheirCause) {
    const std::string good = WaveFile(1, 8000, 8, "abcd");
    // Put together by hand to leave out the data chunk. The RIFF size counts the WAVE tag and the
    // chunks and is correct, so the missing data is the only defect.
    std::string noData = "WAVE" + Chunk("fmt ", FormatBody(1, 8000, 8));
    std::string noDataFile = "RIFF";
    PutU32(&noDataFile, static_cast<uint32_t>(noData.size()));
    noDataFile += noData;
    std::string dataFirst = "WAVE" + Chunk("data", "ab") + Chunk("fmt ", FormatBody(1, 8000, 8));
    std::string dataFirstFile = "RIFF";
    PutU32(&dataFirstFile, static_cast<uint32_t>(dataFirst.size()));
    dataFirstFile += dataFirst;
    std::string badAlign = good;
    // 12 bytes of RIFF header, 8 of chunk header and 12 into the format body lead to the
    // alignment; one 8-bit channel needs 1, not 2.
    badAlign[12 + 8 + 12] = 2;  // block alignment of a mono 8-bit file
    std::string hugeChunk = good;
    // The file ends with the 4-byte data size and the 4 samples, so the size starts 8 bytes from
    // the end. It becomes 0xFFFFFFF8, to which adding an 8-byte chunk header in 32 bits would give
    // 0.
    hugeChunk.replace(good.size() - 8, 4, "\xF8\xFF\xFF\xFF");  // the data size near 4 GiB
    // Each file is meant to fail for one reason. The 9-channel file holds 9 bytes, one whole
    // frame, so only the channel count is at fault; 3 bytes of stereo 16-bit data end inside a
    // 4-byte frame. Format tag 3 at offset 20 is floating point, and its replacement needs a
    // length because of the zero byte.
    struct Case {
        const char* what;
        std::string file;
        const char* causeHolds;
    } cases[] = {
        {"empty", "", "RIFF/WAVE"},
        {"not RIFF", "RIFX" + good.substr(4), "RIFF/WAVE"},
        {"truncated", good.substr(0, good.size() - 2), "RIFF size"},
        {"RIFF size past the end", WithRiffSize(good, 0xFFFFFFF0u), "RIFF size"},
        {"chunk size past the end", hugeChunk, "past the end"},
        {"not PCM", WaveFile(1, 8000, 8, "ab").replace(20, 2, "\x03\x00", 2), "PCM"},
        {"9 channels", WaveFile(9, 8000, 8, "abcdefghi"), "channel"},
        {"12 bits", WaveFile(1, 8000, 12, "ab"), "sample size"},
        {"4 kHz", WaveFile(1, 4000, 8, "ab"), "sample rate"},
        {"alignment", badAlign, "alignment"},
        {"data inside a frame", WaveFile(2, 8000, 16, "abc"), "frame"},
        {"no data", noDataFile, "no data"},
        {"data before format", dataFirstFile, "before the format"},
    };
    for (const Case& c : cases) {
        plat::WaveData w;
        std::string cause;
        EXPECT_FALSE(Read(c.file, &w, &cause)) << c.what;
        // Looks for a fragment of the cause, which shows that the intended check refused the file
        // and not an earlier one.
        EXPECT_NE(cause.find(c.causeHolds), std::string::npos) << c.what << ": " << cause;
    }
}

class SoundTest : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        plat::SetSettingOverride("VELMORA_SOUND_DEVICE", "none");
        // Ends a loop left by earlier code in the process. Stopping one records an event even
        // without a device, so the events are cleared after it.
        sndPlaySoundA(nullptr, SND_ASYNC);
        plat::SoundSinkClear();
    }
    void TearDown() override {
        // Runs while the test's device setting still holds, so a stop line for a log in the
        // temporary folder is written before the base class's TearDown.
        sndPlaySoundA(nullptr, SND_ASYNC);
        plat::SoundSinkClear();
        plat::ClearSettingOverride("VELMORA_SOUND_DEVICE");
        TempDirTest::TearDown();
    }
    std::string Place(const std::string& name, const std::string& bytes) {
        plat::testing::WriteHostFile(Host(name), bytes);
        return Host(name);
    }
};

TEST_F(SoundTest, WithoutADeviceNothingPlays) {
    // The file is valid, which leaves the missing device as the only ground for the refusal.
    const std::string path = Place("a.wav", WaveFile(1, 8000, 8, "abcd"));
    EXPECT_FALSE(plat::SoundDevicePresent());
    EXPECT_FALSE(sndPlaySoundA(path.c_str(), SND_ASYNC | SND_LOOP));
    EXPECT_NE(plat::SoundLastFailure().find("no sound device"), std::string::npos);
    EXPECT_TRUE(sndPlaySoundA(nullptr, SND_ASYNC));
    plat::SoundDevicePlayEngineSound("boom");
    EXPECT_TRUE(plat::SoundSinkEvents().empty());
    // None of these is a device: "recording" is neither "record" nor starts with "record:", and
    // "record:" names no file.
    for (const char* value : {"", "recording", "record:"}) {
        plat::SetSettingOverride("VELMORA_SOUND_DEVICE", value);
        EXPECT_FALSE(plat::SoundDevicePresent()) << value;
    }
}

TEST_F(SoundTest, TheRecordingDeviceKeepsFormatAndSamplesAndOneLoopAtATime) {
    plat::SetSettingOverride("VELMORA_SOUND_DEVICE", "record");
    const std::string samples = std::string("\x10\x00\x20\x00", 4);
    const std::string first = Place("first.wav", WaveFile(2, 44100, 16, samples, Chunk("LIST", "x")));
    const std::string second = Place("Second.wav", WaveFile(1, 8000, 8, "z"));
    ASSERT_TRUE(sndPlaySoundA(first.c_str(), SND_ASYNC | SND_LOOP)) << plat::SoundLastFailure();
    EXPECT_EQ(plat::SoundLoopingFile(), first);
    // The Windows form of the name, in another case, finds the same file.
    std::string windowsName = Host("second.WAV");
    // Playing the second file stops the first, so this call adds two events: the stop of the first
    // and the start of the second.
    ASSERT_TRUE(sndPlaySoundA(windowsName.c_str(), SND_ASYNC | SND_LOOP)) << plat::SoundLastFailure();
    EXPECT_TRUE(sndPlaySoundA(nullptr, SND_ASYNC));
    EXPECT_EQ(plat::SoundLoopingFile(), "");
    // Only the two forms are offered.
    EXPECT_FALSE(sndPlaySoundA(first.c_str(), SND_SYNC));
    // The refused forms return before they touch the loop or the events, so they add nothing to
    // the count below.
    EXPECT_FALSE(sndPlaySoundA(nullptr, SND_SYNC));

    const std::vector<plat::SoundEvent> events = plat::SoundSinkEvents();
    // Start and stop of the first file, then start and stop of the second.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, plat::SoundEventKind::kLoopStart);
    EXPECT_EQ(events[0].name, first);
    EXPECT_EQ(events[0].format.channels, 2);
    EXPECT_EQ(events[0].format.samplesPerSecond, 44100u);
    EXPECT_EQ(std::string(events[0].pcm.begin(), events[0].pcm.end()), samples);
    EXPECT_TRUE(events[0].looping);
    EXPECT_EQ(events[1].kind, plat::SoundEventKind::kStop);
    EXPECT_EQ(events[1].name, first);
    EXPECT_EQ(events[2].kind, plat::SoundEventKind::kLoopStart);
    EXPECT_EQ(events[2].name, second);
    EXPECT_EQ(std::string(events[2].pcm.begin(), events[2].pcm.end()), "z");
    EXPECT_EQ(events[3].kind, plat::SoundEventKind::kStop);
    EXPECT_EQ(events[3].name, second);
}

TEST_F(SoundTest, BadFilesStopTheLoopAndFailWithTheirCause) {
    plat::SetSettingOverride("VELMORA_SOUND_DEVICE", "record");
    const std::string good = Place("good.wav", WaveFile(1, 8000, 8, "ab"));
    std::string big = WaveFile(1, 8000, 8, "");
    // One byte over the limit. The size is checked before the content is read or parsed, so the
    // zero bytes after the valid header do not matter.
    big.resize(plat::kMaxWaveFileSize + 1, '\0');
    struct Case {
        const char* what;
        std::string path;
        const char* causeHolds;
    } cases[] = {
        {"missing", Host("missing.wav"), "cannot be opened"},
        {"a folder", Host(), "regular file"},
        {"truncated", Place("cut.wav", WaveFile(1, 8000, 8, "abcd").substr(0, 30)), "RIFF size"},
        {"not PCM", Place("float.wav", WaveFile(1, 8000, 8, "ab").replace(20, 2, "\x03\x00", 2)), "PCM"},
        {"over 64 MiB", Place("big.wav", big), "64 MiB"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(sndPlaySoundA(good.c_str(), SND_ASYNC | SND_LOOP));
        // Drops the start event but not the loop itself, so the failing play leaves just its stop
        // event in the list.
        plat::SoundSinkClear();
        EXPECT_FALSE(sndPlaySoundA(c.path.c_str(), SND_ASYNC | SND_LOOP)) << c.what;
        EXPECT_NE(plat::SoundLastFailure().find(c.causeHolds), std::string::npos)
            << c.what << ": " << plat::SoundLastFailure();
        // The old loop is stopped before the new file is opened and is not resumed when that file
        // fails.
        EXPECT_EQ(plat::SoundLoopingFile(), "") << c.what;
        const std::vector<plat::SoundEvent> events = plat::SoundSinkEvents();
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(events[0].kind, plat::SoundEventKind::kStop) << c.what;
    }
}

TEST_F(SoundTest, RecordToAFileAppendsOneLinePerEventAndStampsTheClock) {
    const std::string log = Host("sound.log");
    plat::SetSettingOverride("VELMORA_SOUND_DEVICE", "record:" + log);
    // With the clock under manual control it stands still between the calls, so the three events
    // must carry exactly the same time.
    plat::ClockSetManual(true);
    ASSERT_TRUE(plat::ClockAdvance(5 * plat::kClockTicksPerSecond));
    const LONGLONG at = plat::ClockCounter();
    const std::string wav = Place("a.wav", WaveFile(1, 8000, 8, "abc"));
    ASSERT_TRUE(sndPlaySoundA(wav.c_str(), SND_ASYNC | SND_LOOP));
    plat::SoundDevicePlayEngineSound("boom");
    ASSERT_TRUE(sndPlaySoundA(nullptr, SND_ASYNC));
    const std::vector<plat::SoundEvent> events = plat::SoundSinkEvents();
    // Done before the event checks, so that a failed assertion there does not leave the clock
    // manual for later tests.
    plat::ClockSetManual(false);
    ASSERT_EQ(events.size(), 3u);
    for (const plat::SoundEvent& e : events) EXPECT_EQ(e.time, at);
    EXPECT_EQ(events[1].kind, plat::SoundEventKind::kEngineSound);
    // The byte count is that of the samples: 3 for "abc", without the padding of the odd-sized
    // chunk.
    EXPECT_EQ(plat::testing::ReadHostFile(log),
              "loop " + wav + " channels=1 rate=8000 bits=8 bytes=3\nengine boom\nstop " + wav + "\n");
}

TEST_F(SoundTest, TheRecordingDeviceKeepsTheNewestEventsWithinItsBound) {
    const std::string log = Host("sound.log");
    plat::SetSettingOverride("VELMORA_SOUND_DEVICE", "record:" + log);
    // Engine sounds carry no samples, so the limit on the number of events applies here, not the
    // one on sample bytes.
    for (int i = 0; i < 1100; ++i) plat::SoundDevicePlayEngineSound("s" + std::to_string(i));
    plat::SoundDevicePlayEngineSound(std::string(600, 'n'));
    const std::vector<plat::SoundEvent> events = plat::SoundSinkEvents();
    ASSERT_EQ(events.size(), 1024u);
    // 1100 short names and one long one make 1101 events; 1101 - 1024 = 77 are dropped, s0 to s76.
    EXPECT_EQ(events.front().name, "s77");
    EXPECT_EQ(events.back().name, std::string(600, 'n'));
    // Every event is one line in the file, the long one cut.
    const std::string lines = plat::testing::ReadHostFile(log);
    // The limit applies to the events in memory; the file keeps the lines of dropped events too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1101);
    // The line is built in a 512-byte buffer with one byte for the terminator: "engine " takes 7,
    // then 503 of the 600 letters and the line break make 511.
    EXPECT_EQ(lines.substr(lines.rfind("engine nnn")).size(), 511u);
}

}  // namespace
