// Test support for the "Quandel" blocks: the engine's block test bench with the plug-in's
// declarations, and the process's cabinet link g_Motion on the test's pseudo-terminal. The link
// starts and stops on the real clock (its reader idles on timed waits until the open); in between a
// test may put the clock in manual mode to space coin frames.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine_control.h"
#include "platform/win32/clock.h"
#include "player/cabinet/hardware_blocks.h"
#include "player/cabinet/motion_testing.h"
#include "player/cabinet/plugin.h"

namespace cabinet::testing {

inline const Bytes kEnableCommand = {0x50, 0x90, 0x0D};

class BlockBench : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        bench_ = std::make_unique<EngineTestBench>(std::vector<EngineDeclarationFunction>{PlatformPluginRegisterBehaviors});
        plat::ClockSetManual(false);
        ResetVibrateByte();
        CreateMotionLink();
    }
    void TearDown() override {
        plat::ClockSetManual(false);
        DestroyMotionLink();
        bench_.reset();
        LinkTest::TearDown();
    }

    // The shared byte of "UserBB Gun Vibrate" back to 0, as a pause message does.
    static void ResetVibrateByte() {
        EngineBehaviorContext c;
        c.callbackMessage = ENGINE_MSG_PAUSE;
        GunVibrateCallback(c);
    }

    // Starts g_Motion on the pty and takes everything up to its enable command off the line
    // (a link stopped before leaves its last commands there).
    void StartLink() {
        ASSERT_TRUE(g_Motion->Start());
        ReadThroughEnable();
    }
    // The line's bytes up to and including the next enable command.
    Bytes ReadThroughEnable() {
        Bytes bytes;
        while (bytes.size() < 3 || !std::equal(kEnableCommand.begin(), kEnableCommand.end(), bytes.end() - 3)) {
            Bytes part = pty_.Receive(1);
            if (part.empty()) break;
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        return bytes;
    }
    // A fresh g_Motion that has seen no frame, started.
    void RestartLink() {
        plat::ClockSetManual(false);
        DestroyMotionLink();
        CreateMotionLink();
        StartLink();
    }

    // Sends one input frame and waits until the link holds it: its state in the getters and, for
    // a coin bit, one more coin in the total (the caller spaces coin frames past the debounce).
    void SendFrame(const cabsim::InputState& s) {
        const int coinsA = g_Motion->GetCoinsA() + ((s.buttonsA & 0x80) ? 1 : 0);
        const int coinsB = g_Motion->GetCoinsB() + ((s.buttonsB & 0x80) ? 1 : 0);
        ASSERT_TRUE(pty_.Send(Input(s)));
        ASSERT_TRUE(Eventually([&] {
            int a = 0, b = 0, ax = 0, by = 0, error = 0, rotate = 0, speed = 0, ranges[8];
            g_Motion->GetGunAButtons(&a);
            g_Motion->GetGunBButtons(&b);
            g_Motion->GetGunAX(&ax);
            g_Motion->GetGunBY(&by);
            g_Motion->GetGunError(&error);
            g_Motion->GetWheel(&rotate, &speed);
            g_Motion->GetAxisRange(ranges);
            return g_Motion->LinkAlive() && a == s.buttonsA && b == s.buttonsB && ax == s.gunAX && by == s.gunBY &&
                   error == s.errorOrRotation && speed == s.wheelSpeed && ranges[7] == s.ranges[7] &&
                   g_Motion->GetCoinsA() == coinsA && g_Motion->GetCoinsB() == coinsB;
        })) << "the frame never reached the link";
    }

    // What the link sent since the last call: a fence command is sent after it, so nothing is
    // awaited by time; the fence itself is not returned.
    std::vector<cabsim::ParsedCommand> LineSinceLastCall() {
        g_Motion->SendEnable(true);
        std::vector<cabsim::ParsedCommand> commands = Commands(ReadThroughEnable());
        EXPECT_FALSE(commands.empty()) << "the fence never came back";
        if (!commands.empty()) commands.pop_back();
        return commands;
    }

    EngineDeclaration* Find(const std::string& name) {
        for (EngineDeclaration* d : EngineControlDeclarations(bench_->Context()))
            if (d->name == name) return d;
        return nullptr;
    }
    EngineBehavior* Place(const std::string& name) {
        EngineDeclaration* d = Find(name);
        EXPECT_NE(d, nullptr) << name;
        if (!d) return nullptr;
        CKERROR result = 0;
        // A block for any behavioural object goes on a 3D entity; the others on their own class.
        const CK_CLASSID owner = d->compatibleClass == CKCID_BEOBJECT ? CKCID_3DENTITY : d->compatibleClass;
        EngineBehavior* b = bench_->CreateBehavior(d->guid, owner, &result);
        EXPECT_NE(b, nullptr) << name << ": " << result;
        return b;
    }
    static int32_t OutputValue(EngineBehavior* b, int index) {
        int32_t v = -12345;
        EXPECT_EQ(ParameterGetValue(BehaviorGetOutputParameter(b, index), &v), ENGINE_OK);
        return v;
    }
    static std::vector<int32_t> OutputValues(EngineBehavior* b) {
        std::vector<int32_t> out;
        for (int i = 0; i < BehaviorGetOutputParameterCount(b); ++i) out.push_back(OutputValue(b, i));
        return out;
    }
    std::vector<int> FiredOutputs(EngineBehavior* b) const {
        std::vector<int> out;
        for (int i = 0; i < BehaviorGetOutputCount(b); ++i)
            if (bench_->Fired(b, i)) out.push_back(i);
        return out;
    }
    static std::vector<int> ActiveInputs(EngineBehavior* b) {
        std::vector<int> out;
        for (int i = 0; i < BehaviorGetInputCount(b); ++i)
            if (BehaviorIsInputActive(b, i)) out.push_back(i);
        return out;
    }
    // Moves the manual clock on by `ms`.
    static void Advance(int ms) { ASSERT_TRUE(plat::ClockAdvance(static_cast<LONGLONG>(ms) * 10000)); }

    std::unique_ptr<EngineTestBench> bench_;
};

}  // namespace cabinet::testing
