// The hardware blocks placed and run through the engine's block test bench, against the
// process's cabinet link on a pseudo-terminal fed with frames from the simulator's codec.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "player/cabinet/blocks_testing.h"

namespace {

using cabinet::testing::BlockBench;
using cabsim::CommandKind;

// What a test compares of a parsed command: its kind, the output bits and the four axis bytes.
// Equality takes in all three, so a wrong axis fails a test even where the bits match.
struct Command {
    CommandKind kind;
    uint8_t bits;
    std::array<uint8_t, 4> axes;
    bool operator==(const Command& o) const { return kind == o.kind && bits == o.bits && axes == o.axes; }
};

// gtest prints mismatches through this. The bits come out in hex and std::dec switches back before
// the axes; the int casts matter because a uint8_t would print as a character.
std::ostream& operator<<(std::ostream& os, const Command& c) {
    return os << "{kind " << static_cast<int>(c.kind) << " bits 0x" << std::hex << int(c.bits) << std::dec << " axes "
              << int(c.axes[0]) << "," << int(c.axes[1]) << "," << int(c.axes[2]) << "," << int(c.axes[3]) << "}";
}

// Expects a frame with four zero axes. On the line such a frame is the same whether SendOutputs or
// SendAxes built it, hence the kind kOutputOrAxis.
Command Output(uint8_t bits) { return {CommandKind::kOutputOrAxis, bits, {0, 0, 0, 0}}; }
// For frames with at least one non-zero axis, which the parser can tell from an output frame. The
// axes are the bytes on the line, so -1 is written 0xFF.
Command Axes(uint8_t bits, std::array<uint8_t, 4> axes) { return {CommandKind::kAxis, bits, axes}; }

// Drops whatever else the parser reports and keeps the order of the commands, which the tests
// compare too.
std::vector<Command> Simplify(const std::vector<cabsim::ParsedCommand>& parsed) {
    std::vector<Command> out;
    for (const auto& p : parsed) out.push_back({p.kind, p.bits, {p.axes[0], p.axes[1], p.axes[2], p.axes[3]}});
    return out;
}

// A frame with no coin bit, used to bring the link alive: until one has arrived,
// CMotion::SetOutputs sends nothing.
cabsim::InputState Frame() { return {}; }
// Bit 0x80 of the A buttons is the coin bit that OnFrame tests. One such frame counts as one coin
// if the bit was absent for long enough before it.
cabsim::InputState CoinA() {
    cabsim::InputState s;
    s.buttonsA = 0x80;
    return s;
}
// The same bit in the B buttons, which has its own tick, pending counter and total.
cabsim::InputState CoinB() {
    cabsim::InputState s;
    s.buttonsB = 0x80;
    return s;
}
// The error code and the wheel rotation share one byte of the frame, so this field feeds both
// GetGunError and GetWheel.
cabsim::InputState ErrorCode(uint8_t code) {
    cabsim::InputState s;
    s.errorOrRotation = code;
    return s;
}
// Values chosen to expose mix-ups: 0x1234 shows swapped bytes, and 0xFFFF must come out as 65535,
// not -1. Neither button byte has bit 0x80, so no coin is counted.
cabsim::InputState Guns() {
    cabsim::InputState s;
    s.buttonsA = 0x05;
    s.buttonsB = 0x0A;
    s.gunAX = 1000;
    s.gunAY = 0x1234;
    s.gunBX = 0xFFFF;
    s.gunBY = 7;
    return s;
}
// Eight different range values, so that a shifted or swapped index shows. The last is 0xFF and
// must read as 255, since the bytes are unsigned. The rotation 0x37 is also what the gun error
// block sees.
cabsim::InputState Wheel() {
    cabsim::InputState s;
    s.errorOrRotation = 0x37;
    s.wheelSpeed = 5;
    s.ranges[0] = 10;
    s.ranges[1] = 20;
    s.ranges[2] = 30;
    s.ranges[3] = 40;
    s.ranges[4] = 50;
    s.ranges[5] = 60;
    s.ranges[6] = 70;
    s.ranges[7] = 0xFF;
    return s;
}

// One row of a table: what is fed in, then what must come out. The last three fields have
// defaults, so a row may stop after `line`; a row that names coin totals must also give an empty
// activeAfter before them.
struct Case {
    const char* what;
    std::vector<cabsim::InputState> frames;  // sent before the run, 200 ms apart on the manual clock
    std::vector<int> active;                 // inputs activated for the run
    std::vector<std::pair<int, std::string>> parameters;  // input parameters set from text
    std::vector<int> fired;                  // outputs fired by the run
    std::vector<int32_t> values;             // every output parameter after the run
    std::vector<Command> line;               // what the run sent
    std::vector<int> activeAfter = {};       // inputs still active after the run
    int coinsA = 0, coinsB = 0;              // the link's totals after the run
};

class HardwareBlocks : public BlockBench {
protected:
    // Runs every row on a link and an output byte of its own, so rows don't depend on their order.
    // The frames go in first, then the block is placed, set up, activated and run once, and last
    // come the outputs, the line and the coin totals.
    void RunCases(const char* block, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(block) + ": " + c.what);
            RestartLink();
            // The output byte belongs to the process, not to the link, so RestartLink alone would
            // not be enough. Without this, the 0x05 left by the "vibrate A and light A" row would
            // make the next row send 0x01 instead of 0x00.
            ResetVibrateByte();
            plat::ClockSetManual(true);
            for (const auto& f : c.frames) {
                SendFrame(f);
                // 200 ms is more than the 100 ms gap a coin needs, so each coin frame in a row
                // counts separately: three CoinA() frames give a total of 3. The manual clock
                // makes this exact and takes no real time.
                Advance(200);
            }
            // Discards what was sent up to here, such as the enable command of the link's start,
            // so that the later call returns only what the run sent.
            LineSinceLastCall();
            EngineBehavior* b = Place(block);
            ASSERT_NE(b, nullptr);
            // The text is set before the activation and the run, so the block reads the new value.
            // A parameter that no row sets keeps its default.
            for (const auto& [index, text] : c.parameters) ASSERT_TRUE(bench_->SetInput(b, index, text.c_str()));
            for (int input : c.active) bench_->Activate(b, input);
            EXPECT_EQ(bench_->Run(b), ENGINE_BEHAVIOR_DONE);
            EXPECT_EQ(FiredOutputs(b), c.fired);
            EXPECT_EQ(OutputValues(b), c.values);
            // No row below names a remaining input, so each one checks that the activation is used
            // up by the run.
            EXPECT_EQ(ActiveInputs(b), c.activeAfter);
            EXPECT_EQ(Simplify(LineSinceLastCall()), c.line);
            // The totals are read after the run, which shows whether a block spent coins or only
            // took a pending event.
            EXPECT_EQ(g_Motion->GetCoinsA(), c.coinsA);
            EXPECT_EQ(g_Motion->GetCoinsB(), c.coinsB);
            EXPECT_TRUE(bench_->Errors().empty());
            plat::ClockSetManual(false);
        }
    }
};

TEST_F(HardwareBlocks, ReaderAndCoins) {
    // One zero for each of the block's 32 output parameters; they read zero whether or not Read is
    // active, and only the fired output differs.
    const std::vector<int32_t> zeros(32, 0);
    RunCases("UserBB Reader", {
                                  {"Read inactive: nothing", {Frame()}, {}, {}, {}, zeros, {}},
                                  {"Read: 32 zeros and Succeeded", {Frame()}, {0}, {}, {0}, zeros, {}},
                              });
    // OnFrame raises the pending counters of A and B but not the one TakeCoin reads. The row with
    // a coin A therefore fires nothing, while the total still shows that the coin arrived.
    RunCases("UserBB Coins", {
                                 {"Check with a coin A pending: the third counter stays empty", {CoinA()}, {0}, {},
                                  {}, {}, {}, {}, 1, 0},
                                 {"Check before any frame", {}, {0}, {}, {}, {}, {}},
                             });
    // Pending events and totals are separate tallies: the row with one A and one B fires outputs 0
    // and 1 in a single run, yet both totals stay at 1.
    RunCases("UserBB Coins Gun", {
                                     {"none pending: nothing", {Frame()}, {0}, {}, {}, {}, {}},
                                     {"one A and one B: both in one run", {CoinA(), CoinB()}, {0}, {}, {0, 1}, {}, {},
                                      {}, 1, 1},
                                     {"one B", {CoinB()}, {0}, {}, {1}, {}, {}, {}, 0, 1},
                                 });
}

TEST_F(HardwareBlocks, CoinTotalsAndSpending) {
    RunCases("UserBB Internal Coins", {
                                          {"no coins", {}, {0}, {}, {0}, {0, 0}, {}},
                                          {"three A and one B", {CoinA(), CoinA(), CoinA(), CoinB()}, {0}, {}, {0},
                                           {3, 1}, {}, {}, 3, 1},
                                      });
    // The count is subtracted from total A and the result is held at zero or above: 3 - 2 = 1, 3 -
    // 10 ends at 0, and 1 - (-2) = 3. Spending from an empty A leaves it at 0 and does not touch
    // B.
    RunCases("UserBB Internal Coins Dec A",
             {
                 {"2 of 3", {CoinA(), CoinA(), CoinA()}, {0}, {{0, "2"}}, {0}, {}, {}, {}, 1, 0},
                 {"10 of 3 stops at 0", {CoinA(), CoinA(), CoinA()}, {0}, {{0, "10"}}, {0}, {}, {}, {}, 0, 0},
                 {"the default 0 spends nothing", {CoinA()}, {0}, {}, {0}, {}, {}, {}, 1, 0},
                 {"a negative count adds coins", {CoinA()}, {0}, {{0, "-2"}}, {0}, {}, {}, {}, 3, 0},
                 {"B untouched", {CoinB(), CoinB()}, {0}, {{0, "1"}}, {0}, {}, {}, {}, 0, 2},
             });
    // The mirror of Dec A: B goes from 2 to 1 and the single coin of A stays.
    RunCases("UserBB Internal Coins Dec B", {
                                                {"1 of 2", {CoinB(), CoinB(), CoinA()}, {0}, {{0, "1"}}, {0}, {}, {},
                                                 {}, 1, 1},
                                            });
}

TEST_F(HardwareBlocks, GunsWheelAndAxisRanges) {
    // Output 0 is OK and output 1 is Error. With no frame yet the link reports 1, so a silent
    // cabinet counts as an error. Any non-zero code does as well, including the wheel rotation
    // 0x37, because it sits in the same byte.
    RunCases("UserBB Gun Error", {
                                     {"before any frame: 1 and Error", {}, {0}, {}, {1}, {1}, {}},
                                     {"code 0: OK", {ErrorCode(0)}, {0}, {}, {0}, {0}, {}},
                                     {"code 5: Error", {ErrorCode(5)}, {0}, {}, {1}, {5}, {}},
                                     {"on a wheel cabinet the rotation reads as a code", {Wheel()}, {0}, {}, {1},
                                      {0x37}, {}},
                                 });
    // The order is buttons, X and Y of gun A, then the same for gun B. The expected values are the
    // full unsigned 16-bit numbers.
    RunCases("UserBB Gun Status", {
                                      {"before any frame: zeros", {}, {0}, {}, {0}, {0, 0, 0, 0, 0, 0}, {}},
                                      {"the frame's six values in order", {Guns()}, {0}, {}, {0},
                                       {0x05, 1000, 0x1234, 0x0A, 0xFFFF, 7}, {}},
                                  });
    RunCases("UserBB HardWare Wheel", {
                                          {"before any frame: zeros", {}, {0}, {}, {0}, {0, 0}, {}},
                                          {"rotation and speed", {Wheel()}, {0}, {}, {0}, {0x37, 5}, {}},
                                      });
    RunCases("UserBB HardWare Axis Distance", {
                                                  {"before any frame: zeros", {}, {0}, {}, {0}, std::vector<int32_t>(8, 0),
                                                   {}},
                                                  {"the eight range bytes", {Wheel()}, {0}, {}, {0},
                                                   {10, 20, 30, 40, 50, 60, 70, 0xFF}, {}},
                                              });
}

TEST_F(HardwareBlocks, OutputsAxesAndStereo) {
    // Inputs act in pin order within one run: input 4 sets 0x04 and input 6 then clears it, so
    // 0x00 goes out. Without a frame the output still fires, but SetOutputs stops before sending.
    RunCases("UserBB Gun Vibrate",
             {
                 {"before the link is alive: nothing on the line", {}, {0, 4}, {}, {0}, {}, {}},
                 {"vibrate A and light A", {Frame()}, {0, 4}, {}, {0}, {}, {Output(0x05)}},
                 {"light on and off in one run: off wins", {Frame()}, {4, 6}, {}, {0}, {}, {Output(0x00)}},
             });
    // Unlike the output byte, axes are sent even before the first frame. Each is cut to its low
    // byte: 300 is 256 + 44 and goes out as 44, and -1 as 0xFF.
    RunCases("UserBB HardWare Plat Control",
             {
                 {"before the link is alive, each axis as its low byte", {}, {0},
                  {{0, "1"}, {1, "-1"}, {2, "300"}, {3, "127"}}, {0}, {}, {Axes(0x00, {1, 0xFF, 44, 127})}},
                 {"after a frame", {Frame()}, {0}, {{0, "5"}}, {0}, {}, {Axes(0x00, {5, 0, 0, 0})}},
             });
    // Stereo only stores the link's 3D flag. It takes a later axis or output command to carry it
    // to the cabinet.
    RunCases("UserBB Stereo", {
                                  {"nothing goes on the line", {Frame()}, {0}, {}, {0}, {}, {}},
                                  {"both inputs", {Frame()}, {0, 1}, {}, {0}, {}, {}},
                              });
}

// Every input of "UserBB Gun Vibrate" on its own, from a byte with every bit clear and with
// every bit set.
TEST_F(HardwareBlocks, EachGunVibrateInputHasItsEffect) {
    StartLink();
    // The link must have seen a frame, or the runs below would change the byte but put nothing on
    // the line.
    SendFrame(Frame());
    LineSinceLastCall();
    EngineBehavior* b = Place("UserBB Gun Vibrate");
    ASSERT_NE(b, nullptr);
    // Written out here rather than read from kGunVibrateInputs, so that a reordered or renamed
    // entry of that table fails the test.
    const std::vector<std::string> names = {
        "Gun A Vibrate Enable", "Gun B Vibrate Enable", "Gun A Vibrate Disable", "Gun B Vibrate Disable",
        "Gun A Light On",       "Gun B Light On",       "Gun A Light Off",       "Gun B Light Off",
        "3D Mode On",           "3D Mode Off",          "Plat Light On",         "Plat Light Off",
        "Gun A Play",           "Gun A Stop",           "Gun B Play",            "Gun B Stop"};
    // The byte after the input acts on 0x00 and on 0xFF. A setting input gives its bit and 0xFF; a
    // clearing one gives 0x00 and 0xFF without its bit. Gun A Vibrate Disable, for instance, gives
    // 0x00 and 0xFE.
    struct Effect {
        uint8_t fromClear, fromSet;
    };
    const Effect effects[16] = {{0x01, 0xFF}, {0x02, 0xFF}, {0x00, 0xFE}, {0x00, 0xFD}, {0x04, 0xFF}, {0x08, 0xFF},
                                {0x00, 0xFB}, {0x00, 0xF7}, {0x10, 0xFF}, {0x00, 0xEF}, {0x20, 0xFF}, {0x00, 0xDF},
                                {0x40, 0xFF}, {0x00, 0xBF}, {0x80, 0xFF}, {0x00, 0x7F}};
    ASSERT_EQ(BehaviorGetInputCount(b), 16);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(names[static_cast<size_t>(i)]);
        EXPECT_EQ(b->inputs[static_cast<size_t>(i)].name, names[static_cast<size_t>(i)]);
        // Each input starts from 0x00, because the byte still holds what the previous input left.
        ResetVibrateByte();
        bench_->Activate(b, i);
        bench_->Run(b);
        EXPECT_EQ(GunVibrateOutputBits(), effects[i].fromClear);
        // These eight inputs set one bit each, 0x01 up to 0x80, which together make 0xFF. The
        // ASSERT after the run makes sure that the second half really starts from a full byte.
        for (int on : {0, 1, 4, 5, 8, 10, 12, 14}) bench_->Activate(b, on);  // every "on"
        bench_->Run(b);
        ASSERT_EQ(GunVibrateOutputBits(), 0xFF);
        bench_->Activate(b, i);
        bench_->Run(b);
        EXPECT_EQ(GunVibrateOutputBits(), effects[i].fromSet);
        // Three runs must give exactly three frames, one per run, each carrying the byte as that
        // run left it.
        EXPECT_EQ(Simplify(LineSinceLastCall()),
                  (std::vector<Command>{Output(effects[i].fromClear), Output(0xFF), Output(effects[i].fromSet)}));
        EXPECT_TRUE(ActiveInputs(b).empty()) << "all 16 consumed";
    }
}

// Two instances change one byte: 0x04 from the first and 0x02 from the second give 0x06. A message
// delivered to either of them acts on the bits of both.
TEST_F(HardwareBlocks, GunVibrateInstancesShareTheByteAndPauseAndResumeClearIt) {
    StartLink();
    SendFrame(Frame());
    EngineBehavior* lights = Place("UserBB Gun Vibrate");
    EngineBehavior* vibrate = Place("UserBB Gun Vibrate");
    ASSERT_TRUE(lights && vibrate);
    bench_->Activate(lights, 4);  // Gun A Light On
    bench_->Run(lights);
    bench_->Activate(vibrate, 1);  // Gun B Vibrate Enable
    bench_->Run(vibrate);
    EXPECT_EQ(GunVibrateOutputBits(), 0x06) << "the light of the first is still on";
    LineSinceLastCall();

    struct Message {
        int32_t number;
        bool clears;
    };
    // Only pause and resume clear the byte. The other messages are listed to show that they leave
    // it alone.
    const Message messages[] = {{ENGINE_MSG_PLAY, false},  {ENGINE_MSG_RESET, false},   {ENGINE_MSG_PAUSE, true},
                                {ENGINE_MSG_RESUME, true}, {ENGINE_MSG_CREATED, false}, {ENGINE_MSG_RESET_DONE, false},
                                {ENGINE_MSG_LOADED, false}};
    for (const Message& m : messages) {
        SCOPED_TRACE(m.number);
        // Fills the byte again before each message with 0x02, 0x04 and 0x08, together 0x0E. After
        // a clearing message it would otherwise be 0, and the next "does not clear" check would
        // prove nothing.
        for (int on : {1, 4, 5}) bench_->Activate(vibrate, on);
        bench_->Run(vibrate);
        ASSERT_EQ(GunVibrateOutputBits(), 0x0E);
        // Delivered to the instance that did not set these bits, so the clearing is shown to reach
        // the shared byte.
        bench_->Deliver(lights, m.number);
        EXPECT_EQ(GunVibrateOutputBits(), m.clears ? 0 : 0x0E);
    }
    bench_->Deliver(vibrate, ENGINE_MSG_PAUSE);
    bench_->Run(vibrate);  // no input active: the byte goes out as it stands
    // The runs in the loop also left frames on the line, so only the last one is compared.
    EXPECT_EQ(Simplify(LineSinceLastCall()).back(), Output(0x00));
}

// Follows the 3D bit 0x10 from its two sources: the flag set by Stereo, which the link adds while
// sending, and the bit in the shared byte. They are kept apart, so switching one off does not
// clear the other.
TEST_F(HardwareBlocks, StereoFlagRidesOnTheNextAxisAndOutputFrames) {
    StartLink();
    SendFrame(Frame());
    EngineBehavior* stereo = Place("UserBB Stereo");
    EngineBehavior* vibrate = Place("UserBB Gun Vibrate");
    EngineBehavior* plat = Place("UserBB HardWare Plat Control");
    ASSERT_TRUE(stereo && vibrate && plat);
    LineSinceLastCall();

    bench_->Activate(stereo, 0);
    bench_->Run(stereo);
    // The axes keep their default 0 and no output bit has been sent yet, so the flag is all this
    // frame carries: bits 0x10. The light sent next makes 0x04 | 0x10 = 0x14.
    bench_->Activate(plat, 0);
    bench_->Run(plat);
    bench_->Activate(vibrate, 4);
    bench_->Run(vibrate);
    // An axis frame with four zero axes reads as an output frame on the line.
    EXPECT_EQ(Simplify(LineSinceLastCall()), (std::vector<Command>{Output(0x10), Output(0x14)}))
        << "both frames carry the flag";

    bench_->Activate(stereo, 0);
    bench_->Activate(stereo, 1);
    bench_->Run(stereo);
    EXPECT_EQ(FiredOutputs(stereo), std::vector<int>{0});
    // Runs with no input active, which sends the byte again. It goes out as 0x04: the flag was
    // never stored in it, so nothing of the earlier 0x14 is left.
    bench_->Run(vibrate);
    EXPECT_EQ(Simplify(LineSinceLastCall()), std::vector<Command>{Output(0x04)}) << "Disable after Enable: off";

    bench_->Activate(vibrate, 8);  // the byte's own 3D bit stays whatever the flag says
    bench_->Run(vibrate);
    EXPECT_EQ(Simplify(LineSinceLastCall()), std::vector<Command>{Output(0x14)});
}

// A run takes at most one pending coin of each gun. Two coins therefore fire on runs 0 and 1, and
// run 2 finds the counter empty but still uses up its Check.
TEST_F(HardwareBlocks, TwoPendingCoinsForAFireOnTwoSuccessiveRuns) {
    StartLink();
    plat::ClockSetManual(true);
    SendFrame(CoinA());
    // Moves the clock past the coin gap; without it the second frame would count as the same coin
    // still held.
    Advance(200);
    SendFrame(CoinA());
    Advance(200);
    EngineBehavior* b = Place("UserBB Coins Gun");
    ASSERT_NE(b, nullptr);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        bench_->Activate(b, 0);
        bench_->Run(b);
        EXPECT_EQ(FiredOutputs(b), run < 2 ? std::vector<int>{0} : std::vector<int>{});
        EXPECT_TRUE(ActiveInputs(b).empty()) << "Check consumed";
    }
}

TEST_F(HardwareBlocks, DecAWithAnUnreadableCountSpendsNothing) {
    StartLink();
    plat::ClockSetManual(true);
    SendFrame(CoinA());
    Advance(200);
    EngineBehavior* b = Place("UserBB Internal Coins Dec A");
    ASSERT_NE(b, nullptr);
    EngineParameter* coins = BehaviorGetInputParameter(b, 0);
    // The parameter is turned into a string so that it can hold text that is no number. The block
    // must then spend 0: its output still fires and the total stays 1.
    ASSERT_EQ(ParameterSetType(coins, engine_types::kString), ENGINE_OK);
    ASSERT_EQ(ParameterSetValue(coins, "five"), ENGINE_OK);
    bench_->Activate(b, 0);
    EXPECT_EQ(bench_->Run(b), ENGINE_BEHAVIOR_DONE);
    EXPECT_EQ(FiredOutputs(b), std::vector<int>{0});
    EXPECT_EQ(g_Motion->GetCoinsA(), 1);
}

// Blocks that leave their input alone run once per activation: the runtime clears it.
TEST_F(HardwareBlocks, BlocksThatDoNotConsumeRunOncePerActivation) {
    StartLink();
    SendFrame(Frame());
    for (const char* name : {"UserBB Internal Coins", "UserBB Internal Coins Dec A", "UserBB Internal Coins Dec B",
                             "UserBB HardWare Plat Control", "UserBB HardWare Axis Distance", "UserBB HardWare Wheel"}) {
        SCOPED_TRACE(name);
        EngineBehavior* b = Place(name);
        ASSERT_NE(b, nullptr);
        bench_->Activate(b, 0);
        // Process lets the runtime run the blocks and clear their inputs, where the other tests
        // call one block directly. The second Process shows that an activation does not stay
        // behind and run the block again.
        bench_->Process();
        EXPECT_EQ(FiredOutputs(b), std::vector<int>{0});
        EXPECT_TRUE(ActiveInputs(b).empty());
        BehaviorActivateOutput(b, 0, false);  // forget the first run's output
        bench_->Process();
        EXPECT_TRUE(FiredOutputs(b).empty()) << "not run again without a new activation";
    }
    EXPECT_TRUE(bench_->Errors().empty());
}

// Without a device the init callback answers 0, the link does not run, and every block runs
// with the defaults and no error.
TEST_F(HardwareBlocks, WithoutADeviceTheBlocksRunInert) {
    // A path that cannot be opened makes the link's start fail. The init callback still answers
    // ENGINE_OK, so a missing cabinet does not keep the plug-in from loading.
    plat::SetSettingOverride("VELMORA_COM1", "/nonexistent/com1");
    EXPECT_EQ(PlatformPluginInit(bench_->Context()), ENGINE_OK);
    EXPECT_FALSE(g_Motion->LinkAlive());
    struct Block {
        const char* name;
        std::vector<int32_t> values;
    };
    // The defaults a dead link reports: zeros throughout, except the gun error, which is 1.
    const Block blocks[] = {
        {"UserBB Reader", std::vector<int32_t>(32, 0)},
        {"UserBB Coins", {}},
        {"UserBB Coins Gun", {}},
        {"UserBB Internal Coins", {0, 0}},
        {"UserBB Internal Coins Dec A", {}},
        {"UserBB Internal Coins Dec B", {}},
        {"UserBB Gun Error", {1}},
        {"UserBB Gun Status", {0, 0, 0, 0, 0, 0}},
        {"UserBB Gun Vibrate", {}},
        {"UserBB Stereo", {}},
        {"UserBB HardWare Plat Control", {}},
        {"UserBB HardWare Axis Distance", std::vector<int32_t>(8, 0)},
        {"UserBB HardWare Wheel", {0, 0}},
    };
    for (const Block& block : blocks) {
        SCOPED_TRACE(block.name);
        EngineBehavior* b = Place(block.name);
        ASSERT_NE(b, nullptr);
        // Activates every input at once, so that each path of a block runs without a device.
        for (int i = 0; i < BehaviorGetInputCount(b); ++i) bench_->Activate(b, i);
        EXPECT_EQ(bench_->Run(b), ENGINE_BEHAVIOR_DONE);
        EXPECT_EQ(OutputValues(b), block.values);
    }
    EXPECT_TRUE(bench_->Errors().empty());
    EXPECT_EQ(PlatformPluginExit(bench_->Context()), ENGINE_OK);
}

// With no link at all (g_Motion null) the blocks still run and report the same defaults.
TEST_F(HardwareBlocks, WithoutALinkObjectTheBlocksReportDefaults) {
    // Leaves g_Motion null, which goes further than a link that failed to start: the blocks have
    // no object to ask.
    DestroyMotionLink();
    EngineBehavior* error = Place("UserBB Gun Error");
    EngineBehavior* vibrate = Place("UserBB Gun Vibrate");
    ASSERT_TRUE(error && vibrate);
    bench_->Activate(error, 0);
    EXPECT_EQ(bench_->Run(error), ENGINE_BEHAVIOR_DONE);
    EXPECT_EQ(FiredOutputs(error), std::vector<int>{1});
    EXPECT_EQ(OutputValues(error), std::vector<int32_t>{1});
    bench_->Activate(vibrate, 0);
    EXPECT_EQ(bench_->Run(vibrate), ENGINE_BEHAVIOR_DONE);
    // The byte changes even with no link, because it belongs to the blocks and the link only sends
    // it.
    EXPECT_EQ(GunVibrateOutputBits(), 0x01);
    EXPECT_EQ(PlatformPluginInit(bench_->Context()), ENGINE_OK);
    EXPECT_EQ(PlatformPluginExit(bench_->Context()), ENGINE_OK);
    // Other tests here call g_Motion directly and need an object. CreateMotionLink does nothing if
    // there already is one.
    CreateMotionLink();
}

}  // namespace
