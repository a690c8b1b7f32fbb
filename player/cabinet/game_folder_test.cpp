// The game-folder rule against a real folder tree: a game folder, a folder beside it that the
// game must never reach, and links between them.
#include "player/cabinet/game_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/win32/file_testing.h"

namespace {

using cabinet::GameFileKind;
using cabinet::ResolveGamePath;
using plat::testing::TempDirTest;
using plat::testing::WriteHostFile;

class GameFolderTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories(Host("game/Sub"));
        std::filesystem::create_directories(Host("game/d.bmp"));
        std::filesystem::create_directories(Host("outside"));
        WriteHostFile(Host("outside/secret.ini"), "[s]\nk=v\n");
        WriteHostFile(Host("game/x.ini"), "[s]\nk=v\n");
        ASSERT_EQ(symlink(Host("outside/secret.ini").c_str(), Host("game/l.ini").c_str()), 0);
        ASSERT_EQ(symlink(Host("outside").c_str(), Host("game/Out").c_str()), 0);
        ASSERT_EQ(symlink(Host("game/x.ini").c_str(), Host("game/in.ini").c_str()), 0);
        ASSERT_EQ(symlink(Host("nowhere/none").c_str(), Host("game/dangling.ini").c_str()), 0);
        game_ = Host("game");
    }

    cabinet::GamePath Resolve(const std::string& name, GameFileKind kind = GameFileKind::kFile) const {
        return ResolveGamePath(name, [this](const std::string& clean) { return game_ + "\\" + clean; }, {game_},
                               kind);
    }

    std::string game_;
};

TEST_F(GameFolderTest, NamesInsideTheFolderAreJoinedWithTheirCleanForm) {
    struct Case {
        const char* name;
        const char* clean;
    } cases[] = {
        {"x.ini", "x.ini"},
        {".\\x.ini", "x.ini"},
        {"\\x.ini", "x.ini"},
        {"/etc/x.ini", "etc\\x.ini"},
        {"Sub//./new.ini", "Sub\\new.ini"},
        {"sub\\new.ini", "sub\\new.ini"},  // the platform matches "Sub" without regard to case
        {"in.ini", "in.ini"},              // a link whose target stays inside
        {"x.ini\\", "x.ini"},
        // 0x81 0x5C is one CP936 character; its trail byte is no separator, so ".." here is part
        // of a longer name rather than a component.
        {"\x81\x5C..\\x.ini", "\x81\x5C..\\x.ini"},
    };
    for (const Case& c : cases) {
        const cabinet::GamePath r = Resolve(c.name);
        EXPECT_TRUE(r.ok) << c.name << ": " << r.cause;
        EXPECT_EQ(r.path, game_ + "\\" + c.clean) << c.name;
        EXPECT_EQ(r.hostPath.rfind(game_ + "/", 0), 0u) << c.name << ": " << r.hostPath;
    }
}

TEST_F(GameFolderTest, NamesThatCouldLeaveTheFolderAreRefusedWithTheirCause) {
    struct Case {
        std::string name;
        const char* causeHolds;
    } cases[] = {
        {"..\\x.ini", "\"..\""},
        {"sub\\..\\x.ini", "\"..\""},
        {"../outside/secret.ini", "\"..\""},
        {"C:\\x.ini", "control character"},
        {"a*b.ini", "control character"},
        {"a?b.ini", "control character"},
        {"a\"b.ini", "control character"},
        {"a<b.ini", "control character"},
        {"a>b.ini", "control character"},
        {"a|b.ini", "control character"},
        {"a\x01" "b.ini", "control character"},
        {"a\nb.ini", "control character"},
        {"\x81", "ANSI code page"},
        {"ok\xFF\xFF.ini", "ANSI code page"},
        {"", "empty"},
        {".", "empty"},
        {"\\/\\", "empty"},
        {std::string(300, 'a'), "259"},
        {"l.ini", "outside"},
        {"Out\\secret.ini", "outside"},
        {"out\\new.ini", "outside"},  // the case-matched link still leads out
        {"dangling.ini", "nowhere"},
        {"x.ini\\y.ini", "folder"},
        {"d.bmp", "regular file"},
    };
    for (const Case& c : cases) {
        const cabinet::GamePath r = Resolve(c.name);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.cause.find(c.causeHolds), std::string::npos) << c.name << ": " << r.cause;
    }
}

TEST_F(GameFolderTest, TheLengthLimitCountsTheJoinedPath) {
    const size_t room = 259 - (game_.size() + 1);
    ASSERT_GT(room, 4u);
    const std::string fits(room, 'n');
    EXPECT_TRUE(Resolve(fits).ok);
    const cabinet::GamePath tooLong = Resolve(fits + "n");
    EXPECT_FALSE(tooLong.ok);
    EXPECT_NE(tooLong.cause.find("259"), std::string::npos);
}

TEST_F(GameFolderTest, TheKindOfAnExistingTargetIsChecked) {
    EXPECT_TRUE(Resolve("x.ini", GameFileKind::kFileNotLink).ok);
    EXPECT_TRUE(Resolve("new.bmp", GameFileKind::kFileNotLink).ok);
    const cabinet::GamePath link = Resolve("in.ini", GameFileKind::kFileNotLink);
    EXPECT_FALSE(link.ok);
    EXPECT_NE(link.cause.find("link"), std::string::npos);
}

TEST_F(GameFolderTest, AFolderReachedThroughALinkStillHoldsItsNames) {
    ASSERT_EQ(symlink(game_.c_str(), Host("alias").c_str()), 0);
    const std::string alias = Host("alias");
    const cabinet::GamePath r =
        ResolveGamePath("x.ini", [&](const std::string& clean) { return alias + "\\" + clean; }, {alias},
                        GameFileKind::kFile);
    EXPECT_TRUE(r.ok) << r.cause;
    EXPECT_EQ(r.path, alias + "\\x.ini");
}

TEST_F(GameFolderTest, OnlyTheListedFoldersCount) {
    // The join decides where the name goes; a join that leaves the folders is refused.
    const cabinet::GamePath out =
        ResolveGamePath("secret.ini", [&](const std::string& clean) { return Host("outside") + "\\" + clean; },
                        {game_}, GameFileKind::kFile);
    EXPECT_FALSE(out.ok);
    const cabinet::GamePath second =
        ResolveGamePath("secret.ini", [&](const std::string& clean) { return Host("outside") + "\\" + clean; },
                        {Host("missing"), game_, Host("outside")}, GameFileKind::kFile);
    EXPECT_TRUE(second.ok) << second.cause;
    const cabinet::GamePath none = ResolveGamePath(
        "x.ini", [&](const std::string& clean) { return game_ + "\\" + clean; }, {}, GameFileKind::kFile);
    EXPECT_FALSE(none.ok);
}

}  // namespace
