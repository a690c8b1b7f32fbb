// Test support for the system and sound blocks: the block bench with a temporary folder tree
// (the "executable's directory" game/, a folder elsewhere/ that is the current directory, and
// outside.txt that no block may touch), the trace viewer "DT ", the manual clock away from 0,
// no sound device and power-off off unless a test switches them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/media/sound.h"
#include "platform/win32/clock.h"
#include "platform/win32/module.h"
#include "platform/win32/power.h"
#include "platform/win32/settings.h"
#include "player/cabinet/blocks_testing.h"
#include "player/cabinet/system_blocks.h"

namespace cabinet::testing {

class SystemBlockBench : public BlockBench {
protected:
    void SetUp() override {
        BlockBench::SetUp();
        char pattern[] = "/tmp/system-blocks-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = std::filesystem::canonical(pattern).string();
        game_ = root_ + "/game";
        std::filesystem::create_directories(game_);
        std::filesystem::create_directories(root_ + "/elsewhere");
        Write(root_ + "/outside.txt", "untouched");
        plat::SetMainProgramPathForTesting(game_ + "/tolvane");
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir((root_ + "/elsewhere").c_str()), 0);
        plat::SetSettingOverride("VELMORA_SOUND_DEVICE", "none");
        plat::SetSettingOverride("VELMORA_POWER_OFF_COMMAND", "");
        sndPlaySoundA(nullptr, SND_ASYNC);
        plat::SoundSinkClear();
        OpenViewer();
        plat::ClockSetManual(true);
        ASSERT_TRUE(plat::ClockSetCounter(1000LL * plat::kClockTicksPerSecond));
    }
    void TearDown() override {
        sndPlaySoundA(nullptr, SND_ASYNC);
        plat::SoundSinkClear();
        plat::SetPowerOffHandlerForTesting({});
        plat::ClearSettingOverride("VELMORA_SOUND_DEVICE");
        plat::ClearSettingOverride("VELMORA_POWER_OFF_COMMAND");
        plat::SetMainProgramPathForTesting("");
        if (!oldCwd_.empty()) {
            EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        BlockBench::TearDown();
    }

    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Every entry below the tree with its content (folders and links marked), to show that a
    // refused call changed nothing anywhere.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
            const std::string p = e.path().string();
            if (e.is_symlink())
                out[p] = "link:" + std::filesystem::read_symlink(e.path()).string();
            else if (e.is_directory())
                out[p] = "dir";
            else
                out[p] = Read(p);
        }
        return out;
    }

    void Set(EngineBehavior* b, int index, const std::string& text) {
        ASSERT_TRUE(bench_->SetInput(b, index, text.c_str())) << index << " = " << text;
    }
    // Activates `inputs`, runs the behaviour once and hands over the trace lines of that run.
    int Go(EngineBehavior* b, std::vector<int> inputs) {
        for (int i : inputs) bench_->Activate(b, i);
        Pump();
        Lines().clear();
        const int result = bench_->Run(b);
        Pump();
        return result;
    }
    static std::string OutText(EngineBehavior* b, int index) {
        std::string text;
        EXPECT_EQ(ParameterGetValue(BehaviorGetOutputParameter(b, index), &text), ENGINE_OK);
        return text;
    }
    static float OutFloat(EngineBehavior* b, int index) {
        float v = -1;
        EXPECT_EQ(ParameterGetValue(BehaviorGetOutputParameter(b, index), &v), ENGINE_OK);
        return v;
    }
    // The trace lines of the last run that come from `source` at `level`, without their header.
    static std::vector<std::string> Traced(const std::string& source, int level) {
        std::vector<std::string> out;
        for (const std::string& line : Lines()) {
            const std::string head = "$$@@" + source + "(";
            if (line.rfind(head, 0) != 0) continue;
            const size_t levelAt = line.find(")$$@@");
            const std::string rest = line.substr(levelAt + 5);
            const std::string levelText = std::to_string(level) + "$$@@";
            if (rest.rfind(levelText, 0) != 0) continue;
            std::string text = rest.substr(levelText.size());
            if (!text.empty() && text.back() == '\0') text.pop_back();
            out.push_back(text);
        }
        return out;
    }

    std::string root_, game_, oldCwd_;
};

}  // namespace cabinet::testing
