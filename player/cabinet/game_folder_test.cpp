// The game-folder rule against a real folder tree: a game folder, a folder beside it that the
// game must never reach, and links between them.
#include "player/cabinet/game_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
        ASSERT_EQ(symlink(Host("game/loop2").c_str(), Host("game/loop1").c_str()), 0);
        ASSERT_EQ(symlink(Host("game/loop1").c_str(), Host("game/loop2").c_str()), 0);
        ASSERT_EQ(symlink(Host("game/Sub").c_str(), Host("game/sublink").c_str()), 0);
        ASSERT_EQ(mkfifo(Host("game/pipe.ini").c_str(), 0600), 0);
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
        {"sublink", "regular file"},   // a link to a folder inside
        {"pipe.ini", "regular file"},  // looked at, never opened
        {"loop1", "cannot be resolved"},
        {"loop1\\x.ini", "cannot be resolved"},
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
    for (const char* name : {"d.bmp", "sublink", "pipe.ini"}) {
        const cabinet::GamePath r = Resolve(name, GameFileKind::kFileNotLink);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_NE(r.cause.find(name == std::string("sublink") ? "link" : "regular file"), std::string::npos)
            << name << ": " << r.cause;
    }
}

TEST_F(GameFolderTest, TheHostPathIsTheNameAsWrittenWhenItExistsElseItsCaseMatch) {
    EXPECT_EQ(Resolve("x.ini").hostPath, Host("game/x.ini"));
    EXPECT_EQ(Resolve("X.INI").hostPath, Host("game/x.ini"));
    EXPECT_EQ(Resolve("SUB\\New.ini").hostPath, Host("game/Sub/New.ini"));
    // Once the name exists as written, it is that file, not its case variant.
    WriteHostFile(Host("game/X.INI"), "[t]\n");
    EXPECT_EQ(Resolve("X.INI").hostPath, Host("game/X.INI"));
    EXPECT_EQ(Resolve("x.ini").hostPath, Host("game/x.ini"));
}

// Each check looks at the disk as it is: a folder or file changed between two checks is judged
// by what it is now, never by what an earlier check saw. A folder that now leads elsewhere
// counts as that place (so the game folder replaced by a link holds what the link reaches); a
// folder that counted no longer admits what lies in the place it used to reach.
TEST_F(GameFolderTest, AChangeBetweenTwoChecksDecidesTheSecond) {
    WriteHostFile(Host("outside/x.ini"), "[o]\n");
    const std::string alias = Host("alias");
    const std::string upper = Host("GAME");  // names "game" by case matching until "GAME" exists
    struct Case {
        const char* what;
        std::string folder;  // the only folder that counts
        std::string name;
        std::function<void()> change;
        bool okAfter;
    } cases[] = {
        {"the folder renamed and replaced by a link to outside", game_, "x.ini",
         [&] {
             std::filesystem::rename(game_, Host("game-old"));
             ASSERT_EQ(symlink(Host("outside").c_str(), game_.c_str()), 0);
         },
         true},
        {"a linked folder re-linked to outside", alias, "x.ini",
         [&] {
             std::filesystem::remove(alias);
             ASSERT_EQ(symlink(Host("outside").c_str(), alias.c_str()), 0);
         },
         false},
        {"the folder deleted and remade", game_, "x.ini",
         [&] {
             std::filesystem::remove_all(game_);
             std::filesystem::create_directories(game_);
             WriteHostFile(Host("game/x.ini"), "[n]\n");
         },
         true},
        {"the folder deleted and remade as a link to outside", game_, "x.ini",
         [&] {
             std::filesystem::remove_all(game_);
             ASSERT_EQ(symlink(Host("outside").c_str(), game_.c_str()), 0);
         },
         true},
        {"a case-matched folder name made to exist as written, as a link to outside", upper, "x.ini",
         [&] { ASSERT_EQ(symlink(Host("outside").c_str(), upper.c_str()), 0); }, false},
        {"the file replaced by a link to outside", game_, "x.ini",
         [&] {
             std::filesystem::remove(Host("game/x.ini"));
             ASSERT_EQ(symlink(Host("outside/secret.ini").c_str(), Host("game/x.ini").c_str()), 0);
         },
         false},
        {"a link to outside replaced by a file", game_, "l.ini",
         [&] {
             std::filesystem::remove(Host("game/l.ini"));
             WriteHostFile(Host("game/l.ini"), "[n]\n");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The join always leads into the real game folder; what changes is where the folder that
        // counts (or the file) leads.
        std::filesystem::remove_all(Host("game-old"));
        std::filesystem::remove(alias);
        std::filesystem::remove(upper);
        if (std::filesystem::is_symlink(game_)) std::filesystem::remove(game_);  // left by an earlier row
        std::filesystem::create_directories(game_);
        WriteHostFile(Host("game/x.ini"), "[s]\nk=v\n");
        std::filesystem::remove(Host("game/l.ini"));
        ASSERT_EQ(symlink(Host("outside/secret.ini").c_str(), Host("game/l.ini").c_str()), 0);
        ASSERT_EQ(symlink(game_.c_str(), alias.c_str()), 0);
        const std::string real = std::filesystem::canonical(game_).string();
        auto check = [&] {
            return ResolveGamePath(c.name, [&](const std::string& clean) { return real + "\\" + clean; },
                                   {c.folder}, GameFileKind::kFile);
        };
        const cabinet::GamePath before = check();
        EXPECT_EQ(before.ok, c.name == "x.ini") << before.cause;
        c.change();
        const cabinet::GamePath after = check();
        EXPECT_EQ(after.ok, c.okAfter) << after.cause;
        if (!c.okAfter) {
            EXPECT_NE(after.cause.find("outside"), std::string::npos) << after.cause;
        }
    }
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
