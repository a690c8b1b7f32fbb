// The launcher's shut-down with a building block's background load in flight: Destroy waits for
// the work items before it resets and closes the engine, so nothing reaches a closed context.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/engine/engine_control.h"
#include "platform/win32/work_item.h"
#include "player/app/game_launch.h"
#include "player/cabinet/object_blocks.h"

namespace {

// A level whose "UserBB Object Loader" asks for `file` as soon as the level starts.
std::string LoaderLevel(const std::string& file) {
    return "VMCOMP 1\n"
           "level @l \"Shut-down Level\"\n"
           "behavior @b 0x7A80555C,0x60C86D7B owner @l\n"
           "  in \"File\" \"" + file + "\"\n"
           "  start \"Load\"\n";
}

TEST(LaunchShutdown, DestroyWaitsForALoadInFlight) {
    char pattern[] = "/tmp/launch-shutdown-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::ofstream(dir + "/late.nmo") << "VMCOMP 1\nobject @a 3d-object \"Late\"\n";

    CGameLaunch launch;
    ASSERT_EQ(EngineStartUp(), 0);
    launch.m_pPluginManager = EngineGetPluginManager();
    launch.RegisterPlugins();
    ASSERT_EQ(EngineCreateContext(&launch.m_pContext, nullptr, 0), 0);
    EngineContext* c = launch.m_pContext;
    ASSERT_GE(PathManagerAddPath(EngineContextGetPathManager(c), 1, dir.c_str()), 0);
    const std::string level = LoaderLevel("late.nmo");
    EngineFile* f = EngineContextCreateFile(c);
    ASSERT_EQ(FileOpenMemory(f, level.data(), static_cast<uint32_t>(level.size()), 3), 0);
    ASSERT_EQ(FileLoadData(f, nullptr), 0);
    EngineContextDeleteFile(c, f);
    ASSERT_EQ(LevelLaunchScene(EngineContextGetCurrentLevel(c), nullptr, 0, 1), 0);
    ASSERT_EQ(EngineContextPlay(c), 0);

    EngineControlHoldLoads(true);
    ASSERT_EQ(EngineContextProcess(c), 0);
    ASSERT_TRUE(object_blocks::LoaderBusy()) << "the level's loader queued its load";
    // The load is let go once shut-down is seen waiting for it (at the latest after 10 s of real
    // time, a bound for a broken build: then the test fails instead of hanging).
    std::atomic<bool> sawWaiter{false};
    std::thread releaser([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (EngineControlHeldLoads() == 1 && plat::testing::WorkItemWaiters() == 1) {
                sawWaiter = true;
                break;
            }
            std::this_thread::yield();
        }
        EngineControlHoldLoads(false);
    });
    launch.Destroy();
    releaser.join();
    EXPECT_TRUE(sawWaiter.load()) << "Destroy never waited for the work items";
    EXPECT_EQ(plat::PendingWorkItems(), 0);
    EXPECT_EQ(launch.m_pContext, nullptr);
    EXPECT_FALSE(object_blocks::LoaderBusy()) << "the discarded completion freed the slot";
    EngineControlResetHooks();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
