// "UserBB 2D Text CN" through the engine's block test bench with a render context: the sprite it
// makes, how the sprite follows its frame, when the text is redrawn, the font it applies, the
// callback messages, and games that give it no target, impossible sizes or huge texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "player/cabinet/blocks_2d.h"
#include "player/cabinet/scene_bench_testing.h"

namespace {

using cabinet::testing::SceneBench;
using namespace engine_types;

// The block name handed to Place, both by Block and by the tests that need a frame rectangle of
// their own.
constexpr const char* kTextBlock = "UserBB 2D Text CN";

// Fixture for the text block: on top of SceneBench it adds a ready-made block, one-frame run
// helpers and counters for sprites and console lines. Text2DSprite looks up a block's sprite, and
// it returns null once that sprite has been destroyed.
class Text2DTest : public SceneBench {
protected:
    // A text block on a frame at (100, 100)-(300, 150).
    EngineBehavior* Block(CK2dEntity** frameOut = nullptr) {
        // Each call makes a new frame as well as a new block, so two blocks in one test share the
        // rectangle (200 x 50) but not the owner. A test that has to move, hide or remove the
        // frame asks for it through frameOut.
        CK2dEntity* frame = Frame({100, 100, 300, 150});
        if (frameOut) *frameOut = frame;
        return Place(kTextBlock, frame);
    }
    // Counts over the whole context, so in a test with several blocks the number is the sum of all
    // their sprites.
    int SpriteCount() { return EngineContextGetObjectCountByClass(Context(), CKCID_SPRITETEXT); }
    int Run(EngineBehavior* b) { return bench_->Run(b); }
    // Switches the block on through input 0 and runs one frame. Run alone is a later frame with no
    // new input, which is how a block that answered ENGINE_BEHAVIOR_AGAIN goes on. Input 1 is Off.
    int RunOn(EngineBehavior* b) {
        bench_->Activate(b, 0);
        return Run(b);
    }
    // Counts only whole lines equal to the given one; a console line that merely contains the text
    // is not counted.
    size_t ConsoleCount(const std::string& line) {
        const auto& c = bench_->Console();
        return static_cast<size_t>(std::count(c.begin(), c.end(), line));
    }
};

// Delivers the creation messages again and again to one block that already has its sprite. The
// count has to stay at one, so a repeated message must not leave a second sprite behind.
TEST_F(Text2DTest, CreationMakesOneNeverSavedSpriteInTheLevel) {
    struct Case {
        uint32_t extraFlags;
        uint32_t message;
        bool dynamic;
    };
    // The dynamic mark is expected only when both bits 0x100 and 0x008 are set. The cases with one
    // bit alone show that neither is enough, and the last two show that the created and loaded
    // messages treat the pair alike.
    const Case cases[] = {{0, ENGINE_MSG_CREATED, false},     {0x100, ENGINE_MSG_CREATED, false},
                          {0x008, ENGINE_MSG_LOADED, false},  {0x108, ENGINE_MSG_CREATED, true},
                          {0x108, ENGINE_MSG_LOADED, true}};
    EngineBehavior* b = Block();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(SpriteCount(), 1) << "message 7 of the bench's creation";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.extraFlags << " message " << std::dec
                                        << c.message);
        BehaviorSetFlags(b, ENGINE_BEHAVIOR_TARGETABLE | c.extraFlags);
        bench_->Deliver(b, static_cast<int32_t>(c.message));
        EXPECT_EQ(SpriteCount(), 1);
        // Looked up afresh in every case, because a delivered message may have replaced the sprite
        // and an earlier pointer would then be stale.
        EngineSpriteText* s = Text2DSprite(b);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->GetName(), "2DTextCN Sprite");
        EXPECT_EQ(s->GetClassID(), CKCID_SPRITETEXT);
        // A plain sprite has flags 0x23; a dynamic one has 0x10 added, which gives 0x33.
        EXPECT_EQ(s->GetObjectFlags(), 0x23u | (c.dynamic ? 0x10u : 0u));
        // 320 x 32 is the size a sprite starts with. It does not come from the frame, which is 200
        // x 50; the frame's size is taken over only when the block runs.
        EXPECT_EQ(s->SurfaceWidth(), 320);
        EXPECT_EQ(s->SurfaceHeight(), 32);
        EXPECT_FALSE(s->pickable);
        EXPECT_TRUE(s->slots.empty());
        EXPECT_TRUE(ObjectIsInScene(s, LevelGetLevelScene(bench_->Level())));
    }
    EXPECT_EQ(EngineControlSaveComposition(Context()).find("2DTextCN Sprite"), std::string::npos)
        << "the sprite is never saved";
}

// Blocks loaded from a composition make their sprites on message 11: one per block, in the
// loaded level, never written back.
TEST_F(Text2DTest, LoadedBlocksMakeOneSpriteEach) {
    // The composition lists two behaviors and no sprite, so any sprite found after loading was
    // made by the blocks. Both behaviors share one owner, which shows that sprites go by block and
    // not by frame.
    const std::string game =
        "VMCOMP 1\n"
        "level @lvl \"Game\"\n"
        "object @frame 2d-entity \"Frame\"\n"
        "  rect 10 10 210 40\n"
        "behavior @a 0x5EA9130D,0x57F841CA owner @frame\n"
        "  in \"Text\" \"first\"\n"
        "behavior @b 0x5EA9130D,0x57F841CA owner @frame\n"
        "  in \"Text\" \"second\"\n";
    // The array only serves to find the behaviors among the loaded objects. It is deleted before
    // the checks, while the behaviors themselves live on in the context.
    EngineObjectArray* loaded = EngineCreateObjectArray();
    ASSERT_EQ(EngineContextLoadFromMemory(Context(), static_cast<uint32_t>(game.size()), game.data(), loaded, 0),
              ENGINE_OK);
    EXPECT_EQ(SpriteCount(), 2);
    std::vector<EngineBehavior*> blocks;
    for (int i = 0; i < ObjectArrayGetCount(loaded); ++i)
        if (CKObject* o = ObjectArrayGetObject(loaded, Context(), i); o && o->GetClassID() == CKCID_BEHAVIOR)
            blocks.push_back(static_cast<EngineBehavior*>(o));
    EngineDeleteObjectArray(loaded);
    ASSERT_EQ(blocks.size(), 2u);
    for (EngineBehavior* b : blocks) {
        ASSERT_NE(Text2DSprite(b), nullptr);
        // The level is asked from the context here and not from the bench, because the loaded
        // composition brought a level of its own.
        EXPECT_TRUE(ObjectIsInScene(Text2DSprite(b), LevelGetLevelScene(EngineContextGetCurrentLevel(Context()))));
    }
    EXPECT_NE(Text2DSprite(blocks[0]), Text2DSprite(blocks[1]));
    EXPECT_EQ(EngineControlSaveComposition(Context()).find("2DTextCN Sprite"), std::string::npos);
}

TEST_F(Text2DTest, OnShowsAndOffHides) {
    EngineBehavior* b = Block();
    EngineSpriteText* s = Text2DSprite(b);
    // Hidden first, so that the visible sprite checked below can only be the work of the run.
    s->Show(CKHIDE);
    EXPECT_EQ(RunOn(b), ENGINE_BEHAVIOR_AGAIN);
    EXPECT_TRUE(bench_->Fired(b, 0));
    EXPECT_FALSE(bench_->Fired(b, 1));
    // The run uses up the On input. The next Run therefore goes on without it, and output 0 does
    // not fire a second time.
    EXPECT_FALSE(BehaviorIsInputActive(b, 0));
    EXPECT_TRUE(s->IsVisible());
    EXPECT_EQ(Run(b), ENGINE_BEHAVIOR_AGAIN) << "runs on without an input";
    EXPECT_FALSE(bench_->Fired(b, 0));

    bench_->Activate(b, 1);
    // Off ends the block: it answers DONE instead of AGAIN, fires output 1, uses up its input and
    // hides the sprite.
    EXPECT_EQ(Run(b), ENGINE_BEHAVIOR_DONE);
    EXPECT_TRUE(bench_->Fired(b, 1));
    EXPECT_FALSE(BehaviorIsInputActive(b, 1));
    EXPECT_FALSE(s->IsVisible());
}

TEST_F(Text2DTest, HiddenTargetStopsTheBlockAndHidesTheSprite) {
    CK2dEntity* frame = nullptr;
    EngineBehavior* b = Block(&frame);
    frame->Show(CKHIDE);
    // A hidden target ends the run even though On was just given, and the sprite must not stay on
    // screen without its frame.
    EXPECT_EQ(RunOn(b), ENGINE_BEHAVIOR_DONE);
    EXPECT_FALSE(Text2DSprite(b)->IsVisible());
}

TEST_F(Text2DTest, SpriteFollowsTheFramesSizeZOrderAndPosition) {
    CK2dEntity* frame = nullptr;
    EngineBehavior* b = Block(&frame);
    EngineSpriteText* s = Text2DSprite(b);
    Set(b, "Offset", "5,6");
    frame->SetZOrder(7);
    ASSERT_EQ(RunOn(b), ENGINE_BEHAVIOR_AGAIN);
    EXPECT_EQ(s->GetParent(), frame);
    EXPECT_TRUE(s->clipToParent);
    EXPECT_EQ(s->GetZOrder(), 7);
    // The offset moves only the left and top edges; the right and bottom edges stay on the
    // frame's. With offset 5,6 the 200 x 50 frame leaves 200 - 5 = 195 by 50 - 6 = 44.
    EXPECT_EQ(s->SurfaceWidth(), 195);
    EXPECT_EQ(s->SurfaceHeight(), 44);
    VxRect r;
    s->GetRect(&r);
    EXPECT_EQ(r, (VxRect{105, 106, 300, 150}));

    // The frame moves, grows and goes behind: the sprite follows on the next frame.
    frame->SetRect({50, 60, 450, 120});
    frame->SetZOrder(-2);
    Run(b);
    s->GetRect(&r);
    EXPECT_EQ(r, (VxRect{55, 66, 450, 120}));
    // The frame is now 450 - 50 = 400 wide, less the offset of 5.
    EXPECT_EQ(s->SurfaceWidth(), 395);
    EXPECT_EQ(s->GetZOrder(), -2);

    // Absolute placement: view origin + frame origin + offset.
    frame->absoluteChildren = true;
    Run(b);
    s->GetRect(&r);
    EXPECT_EQ(r.left, kView.left + 50 + 5);
    EXPECT_EQ(r.top, kView.top + 60 + 6);

    // A homogeneous frame is measured in pixels of the view rectangle (640 x 480).
    frame->absoluteChildren = false;
    frame->SetHomogeneousCoordinates(true);
    frame->SetRect({0.25f, 0.5f, 0.75f, 0.75f});
    Set(b, "Offset", "0,0");
    Run(b);
    // The frame covers half of the view's width and a quarter of its height: 0.5 x 640 = 320 and
    // 0.25 x 480 = 120, with no offset to take away.
    EXPECT_EQ(s->SurfaceWidth(), 320);
    EXPECT_EQ(s->SurfaceHeight(), 120);
}

// Whatever moved the sprite away from its frame between frames, the next frame puts it back
// under the block's current target.
TEST_F(Text2DTest, TheSpriteIsAttachedAgainWhenItsParentChanges) {
    CK2dEntity* frame = nullptr;
    EngineBehavior* b = Block(&frame);
    EngineSpriteText* s = Text2DSprite(b);
    CK2dEntity* other = Frame({10, 10, 60, 40});
    ASSERT_EQ(RunOn(b), ENGINE_BEHAVIOR_AGAIN);
    ASSERT_EQ(s->GetParent(), frame);
    struct Case {
        const char* what;
        CK2dEntity* newParent;  // what the game made the sprite's parent
        bool retarget;          // the block's target pointed at `other`
        CK2dEntity* expected;
    };
    // The order of the cases matters. The third points the target parameter at `other` and nothing
    // points it back, so the fourth finds the sprite already under the right parent.
    const Case cases[] = {
        {"detached", nullptr, false, frame},
        {"under another frame", other, false, frame},
        {"the target changed", nullptr, true, other},
        {"already under the target", other, false, other},
    };
    // The block holds its target parameter by id. Writing the parameter's value changes the target
    // while the block's own fields stay as they were.
    auto* target = static_cast<EngineParameter*>(EngineContextGetObject(Context(), b->target));
    ASSERT_NE(target, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s->SetParent(c.newParent);
        // Cleared in every case, also where the parent is already right, so the run has to check
        // the clipping by itself and not only as part of attaching the sprite.
        s->clipToParent = false;
        if (c.retarget) ParameterSetObject(target, other);
        Run(b);
        EXPECT_EQ(s->GetParent(), c.expected);
        EXPECT_TRUE(s->clipToParent);
    }
}

TEST_F(Text2DTest, TextIsTheParameterAsTextPlusOneBlank) {
    EngineBehavior* b = Block();
    EngineSpriteText* s = Text2DSprite(b);
    EngineParameter* text = In(b, "Text");

    Set(b, "Text", "Score: 10");
    RunOn(b);
    EXPECT_STREQ(s->GetText(), "Score: 10 ");

    // Chinese text passes as its code page 936 bytes.
    Set(b, "Text", "\xB5\xC3\xB7\xD6");
    Run(b);
    EXPECT_STREQ(s->GetText(), "\xB5\xC3\xB7\xD6 ");

    // A shortcut: the pin reads another block's "Text" pin.
    EngineBehavior* other = Block();
    Set(other, "Text", "from the source");
    // While the pin has a source, the source's value is shown and the pin's own value is not. The
    // link is removed again below, since the cases that follow write the pin itself.
    ASSERT_EQ(ParameterSetSource(text, In(other, "Text")), ENGINE_OK);
    Run(b);
    EXPECT_STREQ(s->GetText(), "from the source ");
    ASSERT_EQ(ParameterSetSource(text, nullptr), ENGINE_OK);

    // Pins of other types are written as the engine writes their values.
    ASSERT_EQ(ParameterSetType(text, kInteger), ENGINE_OK);
    ASSERT_EQ(ParameterSetValue(text, int32_t{-42}), ENGINE_OK);
    Run(b);
    EXPECT_STREQ(s->GetText(), "-42 ");
    ASSERT_EQ(ParameterSetType(text, kVector), ENGINE_OK);
    ASSERT_EQ(ParameterSetValue(text, VxVector{1.5f, -2, 3}), ENGINE_OK);
    Run(b);
    EXPECT_STREQ(s->GetText(), "1.5,-2,3 ");
}

TEST_F(Text2DTest, RedrawsOnlyWhenTextSizeOrSurfaceChange) {
    CK2dEntity* frame = nullptr;
    EngineBehavior* b = Block(&frame);
    EngineSpriteText* s = Text2DSprite(b);
    Set(b, "Text", "steady");
    RunOn(b);
    // The counters are read after the first frame, which has to draw. From here on, each step may
    // add only what its own change needs.
    const int32_t texts = s->TextSetCount(), fonts = s->FontSetCount();
    EXPECT_GE(texts, 1);
    for (int i = 0; i < 3; ++i) Run(b);
    EXPECT_EQ(s->TextSetCount(), texts) << "nothing changed";
    EXPECT_EQ(s->FontSetCount(), fonts);

    Set(b, "Font Size", "20");
    // Two runs after one change: the first redraws, the second must find nothing left to do.
    Run(b);
    Run(b);
    EXPECT_EQ(s->TextSetCount(), texts + 1) << "only the font size changed: one redraw";
    EXPECT_EQ(s->GetFont().size, 20);
    // This size is asked for without naming a block, so it is one value for all text blocks.
    // TwoBlocksWithDifferentSizesRedrawEveryFrame shows what follows from that.
    EXPECT_EQ(Text2DLastFontSize(), 20);

    // Widens the frame from 200 to 300, so the sprite needs a surface of another size and the text
    // has to be drawn onto it again.
    frame->SetRect({100, 100, 400, 150});
    Run(b);
    Run(b);
    EXPECT_EQ(s->TextSetCount(), texts + 2) << "a new surface: one redraw";

    Set(b, "Text", "other");
    Run(b);
    EXPECT_EQ(s->TextSetCount(), texts + 3);
}

// An unchanged frame compares the whole shown text with the pin's value and its blank: a sprite
// whose text someone else set is drawn again unless it is exactly that.
TEST_F(Text2DTest, TheShownTextMustBeTheValueAndItsBlankExactly) {
    EngineBehavior* b = Block();
    EngineSpriteText* s = Text2DSprite(b);
    // This first frame settles font and surface, so in the cases below only the shown text can
    // cause a redraw.
    RunOn(b);
    struct Case {
        const char* value;
        const char* shownBefore;
        bool redrawn;
    };
    // The expected text is the value plus exactly one blank. For "abc" that is "abc ", so both no
    // blank and two blanks count as different, while "abc " needs two blanks. The blank also adds
    // a byte to the compared length: the forty-character text is compared over 41 bytes, and the
    // thirty-two-character one over 33, one past a full step.
    const Case cases[] = {
        {"abc", "abc ", false},
        {"abc", "abc", true},
        {"abc", "abc  ", true},
        {"abc", "abd ", true},
        {"abc", "ab ", true},
        {"abc", "bc ", true},
        {"abc ", "abc  ", false},
        {"abc ", "abc ", true},
        {"", " ", false},
        {"", "", true},
        {"a long text of forty-one glyphs, or more", "a long text of forty-one glyphs, or more ", false},
        {"a long text of forty-one glyphs, or more", "a long text of forty-one glyphs, or morf ", true},
        // Lengths around the steps the comparison takes (8, 16, 32 bytes), a byte off at the
        // start, in the middle and at the end.
        {"eight ch", "eight ch ", false},
        {"eight ch", "eight cH ", true},
        {"twelve chars", "twelve chars ", false},
        {"twelve chars", "Twelve chars ", true},
        {"twelve chars", "twelve chaRs ", true},
        {"sixteen chars ok", "sixteen chars ok ", false},
        {"sixteen chars ok", "sixteen chars oK ", true},
        {"twenty characters ok", "twenty characters ok ", false},
        {"twenty characters ok", "Twenty characters ok ", true},
        {"twenty characters ok", "twenty charActers ok ", true},
        {"twenty characters ok", "twenty characters oK ", true},
        {"thirty-two characters, exactly..", "thirty-two characters, exactly.. ", false},
        {"thirty-two characters, exactly..", "thirty-two charActers, exactly.. ", true},
        {"thirty-two characters, exactly..", "thirty-two characters, exactly., ", true},
        {"thirty-three characters, exactly.", "thirty-three characters, exactly. ", false},
        {"thirty-three characters, exactly.", "thirty-three characters, exactlY. ", true},
    };
    for (const Case& c : cases) {
        Set(b, "Text", c.value);
        // This call raises the counter itself, so the count is read after it and only a redraw by
        // the block is measured.
        s->SetText(c.shownBefore);
        const int32_t texts = s->TextSetCount();
        Run(b);
        EXPECT_EQ(s->TextSetCount() - texts, c.redrawn ? 1 : 0) << '"' << c.value << "\" shown as \"" << c.shownBefore << '"';
        // Whether or not the frame redrew, the sprite must end up showing the value and its blank.
        EXPECT_EQ(std::string(s->GetText()), std::string(c.value) + " ") << '"' << c.value << '"';
    }
}

// The last font size is shared by all text blocks. With sizes 12 and 16 run in turn, each block
// finds the size the other one left and takes it for a change, so both redraw once per frame.
TEST_F(Text2DTest, TwoBlocksWithDifferentSizesRedrawEveryFrame) {
    EngineBehavior* a = Block();
    EngineBehavior* b = Block();
    Set(a, "Font Size", "12");
    Set(b, "Font Size", "16");
    RunOn(a);
    RunOn(b);
    const int32_t ta = Text2DSprite(a)->TextSetCount(), tb = Text2DSprite(b)->TextSetCount();
    for (int frame = 1; frame <= 4; ++frame) {
        Run(a);
        Run(b);
        // One redraw per round and no more: after round 4 each counter stands exactly 4 above its
        // start.
        EXPECT_EQ(Text2DSprite(a)->TextSetCount(), ta + frame);
        EXPECT_EQ(Text2DSprite(b)->TextSetCount(), tb + frame);
    }
    // The same size again: both settle.
    Set(b, "Font Size", "12");
    // In this round the first block still meets the 16 left by the second. The counters are
    // therefore read only after it, when both blocks have run with 12.
    Run(a);
    Run(b);
    const int32_t settledA = Text2DSprite(a)->TextSetCount(), settledB = Text2DSprite(b)->TextSetCount();
    Run(a);
    Run(b);
    EXPECT_EQ(Text2DSprite(a)->TextSetCount(), settledA);
    EXPECT_EQ(Text2DSprite(b)->TextSetCount(), settledB);
}

// Between frames a game changes pins, links, targets and frames without making or destroying
// any object. Each change is drawn on the very next frame; an unchanged frame after it draws
// nothing again.
TEST_F(Text2DTest, EveryChangeIsDrawnOnTheNextFrame) {
    CK2dEntity* frame = nullptr;
    EngineBehavior* b = Block(&frame);
    CK2dEntity* second = Frame({10, 20, 110, 60});
    EngineBehavior* source = Block();
    EngineBehavior* far = Block();
    EngineSpriteText* s = Text2DSprite(b);
    Set(source, "Text", "linked");
    Set(far, "Text", "two links away");
    Set(source, "Font Size", "18");
    Set(b, "Text", "start");
    ASSERT_EQ(RunOn(b), ENGINE_BEHAVIOR_AGAIN);
    ASSERT_EQ(Run(b), ENGINE_BEHAVIOR_AGAIN);
    // Read once all frames and blocks exist. The same stamp at the end proves that every change
    // below happened without an object being made or destroyed, so the block cannot rely on that
    // stamp alone to notice a change.
    const uint64_t table = EngineContextTableStamp(Context());

    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void()> check;
    };
    EngineParameter* text = In(b, "Text");
    EngineParameter* size = In(b, "Font Size");
    // Position of the text pin in the behavior's list of input parameters. The cases that
    // overwrite this place or cut the list use it.
    const size_t textAt = static_cast<size_t>(
        std::find(b->inParameters.begin(), b->inParameters.end(), text->GetID()) - b->inParameters.begin());
    // Cutting the list to textAt entries must drop the text pin and nothing else, which holds only
    // while that pin is the last one.
    ASSERT_EQ(textAt + 1, b->inParameters.size()) << "the text is the last input parameter";
    auto rectOf = [](const CK2dEntity* e) {
        VxRect r;
        e->GetRect(&r);
        return r;
    };
    // The cases run in order on one block and each starts from what the last one left. "next", set
    // first, is what comes back when the link is removed; the offset 4,3 set later still counts in
    // the sizes of the cases after it. A new case has to fit the state at its place in the list.
    const Case cases[] = {
        {"the text", [&] { Set(b, "Text", "next"); }, [&] { EXPECT_STREQ(s->GetText(), "next "); }},
        {"the text linked to another pin", [&] { ASSERT_EQ(ParameterSetSource(text, In(source, "Text")), ENGINE_OK); },
         [&] { EXPECT_STREQ(s->GetText(), "linked "); }},
        {"the source's value", [&] { Set(source, "Text", "linked again"); },
         [&] { EXPECT_STREQ(s->GetText(), "linked again "); }},
        {"the source linked on", [&] { ASSERT_EQ(ParameterSetSource(In(source, "Text"), In(far, "Text")), ENGINE_OK); },
         [&] { EXPECT_STREQ(s->GetText(), "two links away "); }},
        {"the far end's value", [&] { Set(far, "Text", "far and changed"); },
         [&] { EXPECT_STREQ(s->GetText(), "far and changed "); }},
        {"the link removed", [&] { ASSERT_EQ(ParameterSetSource(text, nullptr), ENGINE_OK); },
         [&] { EXPECT_STREQ(s->GetText(), "next "); }},
        // The behaviour's list of input parameters written in place, with no object made.
        {"the text pin's place holding another parameter", [&] { b->inParameters[textAt] = In(far, "Text")->GetID(); },
         [&] { EXPECT_STREQ(s->GetText(), "far and changed "); }},
        {"the text pin's place given back", [&] { b->inParameters[textAt] = text->GetID(); },
         [&] { EXPECT_STREQ(s->GetText(), "next "); }},
        {"the list cut before the text pin", [&] { b->inParameters.resize(textAt); },
         [&] { EXPECT_STREQ(s->GetText(), " ") << "no text pin: no text"; }},
        {"the list whole again", [&] {
             // Cut to the pins before the text first, so the text pin is put back at textAt
             // whatever the list held behind them.
             b->inParameters.resize(textAt);
             b->inParameters.push_back(text->GetID());
         },
         [&] { EXPECT_STREQ(s->GetText(), "next "); }},
        {"the text pin's type", [&] {
             // The text pin stays an integer for all later cases, so none of them may expect
             // "next" again.
             ASSERT_EQ(ParameterSetType(text, kInteger), ENGINE_OK);
             ASSERT_EQ(ParameterSetValue(text, int32_t{7}), ENGINE_OK);
         },
         [&] { EXPECT_STREQ(s->GetText(), "7 "); }},
        {"the font size", [&] { Set(b, "Font Size", "24"); }, [&] { EXPECT_EQ(s->GetFont().size, 24); }},
        {"the font size linked", [&] { ASSERT_EQ(ParameterSetSource(size, In(source, "Font Size")), ENGINE_OK); },
         [&] { EXPECT_EQ(s->GetFont().size, 18); }},
        {"the linked size's type", [&] {
             // It is the source's pin that changes type, not the block's own. The block has to
             // check the type at the far end of the link.
             ASSERT_EQ(ParameterSetType(In(source, "Font Size"), kFloat), ENGINE_OK);
             ASSERT_EQ(ParameterSetValue(In(source, "Font Size"), 30.5f), ENGINE_OK);
         },
         [&] { EXPECT_EQ(s->GetFont().size, 12) << "a float is no font size: the default"; }},
        {"the offset", [&] { Set(b, "Offset", "4,3"); },
         [&] { EXPECT_EQ(rectOf(s), (VxRect{104, 103, 300, 150})); }},
        {"the frame's size", [&] { frame->SetRect({100, 100, 250, 130}); },
         [&] {
             // The frame is 150 x 30 now, less the offset 4,3: 146 x 27.
             EXPECT_EQ(s->SurfaceWidth(), 146);
             EXPECT_EQ(s->SurfaceHeight(), 27);
         }},
        {"the frame's Z order", [&] { frame->SetZOrder(9); }, [&] { EXPECT_EQ(s->GetZOrder(), 9); }},
        {"the frame hidden", [&] { frame->Show(CKHIDE); }, [&] { EXPECT_FALSE(s->IsVisible()); }},
        {"the frame shown", [&] { frame->Show(CKSHOW); }, [&] { EXPECT_TRUE(s->IsVisible()); }},
        {"another target", [&] { SetTarget(b, second); },
         [&] {
             // The new target is 100 x 40, and with the same offset that leaves 96 x 37.
             EXPECT_EQ(s->GetParent(), second);
             EXPECT_EQ(s->SurfaceWidth(), 96);
             EXPECT_EQ(s->SurfaceHeight(), 37);
         }},
        {"the block not targetable (its owner)",
         [&] { BehaviorSetFlags(b, BehaviorGetFlags(b) & ~ENGINE_BEHAVIOR_TARGETABLE); },
         [&] { EXPECT_EQ(s->GetParent(), frame); }},
        {"the block targetable again", [&] { BehaviorSetFlags(b, BehaviorGetFlags(b) | ENGINE_BEHAVIOR_TARGETABLE); },
         [&] { EXPECT_EQ(s->GetParent(), second); }},
        {"the target taken away (the owner again)", [&] { SetTarget(b, nullptr); },
         [&] { EXPECT_EQ(s->GetParent(), frame); }},
        {"the offset pin's type", [&] { ASSERT_EQ(ParameterSetType(In(b, "Offset"), kColor), ENGINE_OK); },
         [&] { EXPECT_EQ(rectOf(s), (VxRect{100, 100, 250, 130})) << "a colour is no offset"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // Read after the change and before the first run, so only redraws made by the two frames
        // below are counted.
        const int32_t texts = s->TextSetCount();
        Run(b);
        c.check();
        // A second frame with nothing changed: it must show the same result, and the two frames
        // together may redraw once at most. Changes such as the Z order need no redraw, hence "at
        // most" and not "exactly".
        Run(b);
        EXPECT_LE(s->TextSetCount() - texts, 1) << "redrawn at most once";
        c.check();
    }
    EXPECT_EQ(EngineContextTableStamp(Context()), table) << "no case made or destroyed an object";
}

// Frames that destroy what the block reads: its target, the pin its text is linked to, its
// sprite. Each next frame reads what is there now (under ASan nothing gone is touched).
TEST_F(Text2DTest, DestroyedTargetsSourcesAndSpritesAreNotUsed) {
    CK2dEntity* frame = nullptr;
    EngineBehavior* b = Block(&frame);
    CK2dEntity* second = Frame({10, 20, 110, 60});
    EngineBehavior* source = Block();
    Set(source, "Text", "from the source");
    ASSERT_EQ(ParameterSetSource(In(b, "Text"), In(source, "Text")), ENGINE_OK);
    SetTarget(b, second);
    ASSERT_EQ(RunOn(b), ENGINE_BEHAVIOR_AGAIN);
    EXPECT_EQ(Text2DSprite(b)->GetParent(), second);
    EXPECT_STREQ(Text2DSprite(b)->GetText(), "from the source ");

    // The target parameter is left pointing at the destroyed frame. The block must not use it and
    // falls back to its owner.
    ASSERT_EQ(EngineContextDestroyObject(Context(), second, 0, nullptr), ENGINE_OK);
    Run(b);
    EXPECT_EQ(Text2DSprite(b)->GetParent(), frame) << "the target is gone: the owner";

    // Takes the source's pin away while the text is still linked to it. The block must then show
    // the value set on its own pin.
    ASSERT_EQ(EngineContextDestroyObject(Context(), source, 0, nullptr), ENGINE_OK);
    Set(b, "Text", "own text");
    Run(b);
    EXPECT_STREQ(Text2DSprite(b)->GetText(), "own text ");

    EngineSpriteText* old = Text2DSprite(b);
    ASSERT_EQ(EngineContextDestroyObject(Context(), old, 0, nullptr), ENGINE_OK);
    // No new On is given: an ordinary following frame also has to notice the lost sprite, make a
    // new one and draw the text on it.
    Run(b);
    ASSERT_NE(Text2DSprite(b), nullptr);
    EXPECT_STREQ(Text2DSprite(b)->GetText(), "own text ");
    // Only this block's sprite is left, because the source's sprite went with its block.
    EXPECT_EQ(SpriteCount(), 1);
}

// Many blocks run in turn, each with its own text; whatever they keep between frames, each
// shows its own text and picks up its own changes.
TEST_F(Text2DTest, ManyBlocksEachShowTheirOwnText) {
    std::vector<EngineBehavior*> blocks;
    // More blocks than a test would otherwise need, so that anything kept per block between frames
    // is filled by many of them. Each block is switched on once here, and all rounds below run
    // without a new input.
    for (int i = 0; i < 150; ++i) {
        blocks.push_back(Block());
        Set(blocks.back(), "Text", std::to_string(i).c_str());
        bench_->Activate(blocks.back(), 0);
    }
    for (int round = 0; round < 3; ++round) {
        // Every seventh block gets a new text each round and the others keep theirs. All changes
        // are made before any block runs, so a block that picked up a neighbor's state would show
        // the wrong text.
        for (size_t i = 0; i < blocks.size(); i += 7)
            Set(blocks[i], "Text", (std::to_string(i) + "/" + std::to_string(round)).c_str());
        for (EngineBehavior* b : blocks) Run(b);
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Block 14 in round 2 must show "14/2 ", while block 15 shows "15 " in every round.
            const std::string want = (i % 7 ? std::to_string(i) : std::to_string(i) + "/" + std::to_string(round)) + " ";
            EXPECT_STREQ(Text2DSprite(blocks[i])->GetText(), want.c_str()) << "block " << i;
        }
    }
}

TEST_F(Text2DTest, FontFromThePins) {
    struct Case {
        const char* name;
        // With the pin unreadable the weight falls back to 400, the same as NORMAL.
        const char* weight;  // null: the pin made unreadable
        const char* italic;
        const char* underline;
        const char* alignment;
        const char* color;
        std::string wantName;
        int32_t wantWeight;
        bool wantItalic;
        int32_t wantUnderline;
        int32_t wantAlign;
        // The pin gives red, green, blue and alpha from 0 to 1; the sprite's color holds alpha in
        // the top byte, then red, green and blue. So "1,0.5,0,0.25" becomes 0x40FF8000: 0.25 x 255
        // rounds to 0x40 and 0.5 x 255 to 0x80.
        uint32_t wantColor;
    };
    const Case cases[] = {
        {"", "NORMAL", "FALSE", "FALSE", "Left", "1,1,1,1", "\xCB\xCE\xCC\xE5", 400, false, 0, 2, 0xFFFFFFFFu},
        {"Arial", "BOLD", "TRUE", "TRUE", "Right", "1,0.5,0,0.25", "Arial", 700, true, 2, 4, 0x40FF8000u},
        {"Arial", nullptr, "FALSE", "TRUE", "HCenter", "0,0,1,1", "Arial", 400, false, 2, 64, 0xFF0000FFu},
        {"\xBA\xDA\xCC\xE5", "THIN", "TRUE", "FALSE", "Center", "0,0,0,0", "\xBA\xDA\xCC\xE5", 100, true, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wantName + " " + (c.weight ? c.weight : "unreadable"));
        // A new block for every case, so no pin keeps a value or a changed type from the case
        // before.
        EngineBehavior* b = Block();
        Set(b, "Font Name", c.name);
        if (c.weight)
            Set(b, "Font Weight", c.weight);
        else
            ASSERT_EQ(ParameterSetType(In(b, "Font Weight"), kString), ENGINE_OK);
        Set(b, "Italic", c.italic);
        Set(b, "Underline", c.underline);
        Set(b, "Alignment", c.alignment);
        Set(b, "Color", c.color);
        Set(b, "Font Size", "18");
        RunOn(b);
        EngineSpriteText* s = Text2DSprite(b);
        EXPECT_EQ(s->GetFont().name, c.wantName);
        EXPECT_EQ(s->GetFont().size, 18);
        EXPECT_EQ(s->GetFont().weight, c.wantWeight);
        EXPECT_EQ(s->GetFont().italic, c.wantItalic);
        EXPECT_EQ(s->GetFont().underline, c.wantUnderline);
        EXPECT_EQ(s->GetAlign(), c.wantAlign);
        EXPECT_EQ(s->GetTextColor(), c.wantColor);
    }
}

TEST_F(Text2DTest, CallbackMessages) {
    CK2dEntity* frame = nullptr;
    EngineBehavior* b = Block(&frame);
    EngineSpriteText* s = Text2DSprite(b);
    for (int32_t m : {ENGINE_MSG_PAUSE, ENGINE_MSG_RESET_DONE, ENGINE_MSG_DEACTIVATED}) {
        SCOPED_TRACE(m);
        // Shown again before each message, so that each one has to do the hiding itself.
        s->Show(CKSHOW);
        bench_->Deliver(b, m);
        EXPECT_FALSE(s->IsVisible());
    }
    for (int32_t m : {ENGINE_MSG_RESUME, ENGINE_MSG_ACTIVATED}) {
        SCOPED_TRACE(m);
        s->Show(CKHIDE);
        bench_->Deliver(b, m);
        EXPECT_TRUE(s->IsVisible()) << "active in the current scene";
        // The same message must not show the sprite of a block that its scene holds as inactive.
        // The list is cleared below so that the next message starts with an active block again.
        bench_->Scene()->inactiveBehaviors.push_back(b->GetID());
        s->Show(CKHIDE);
        bench_->Deliver(b, m);
        EXPECT_FALSE(s->IsVisible()) << "inactive in the current scene";
        bench_->Scene()->inactiveBehaviors.clear();
    }
    // Messages the block ignores leave the sprite alone.
    for (int32_t m : {ENGINE_MSG_PLAY, ENGINE_MSG_RESET, ENGINE_MSG_SETTINGS_EDITED}) {
        s->Show(CKHIDE);
        bench_->Deliver(b, m);
        EXPECT_FALSE(s->IsVisible()) << m;
    }

    // 12 applies the font at once.
    Set(b, "Font Size", "30");
    // The font must be applied by the message itself. No Run follows, so the counter can rise only
    // through the delivery.
    const int32_t fonts = s->FontSetCount();
    bench_->Deliver(b, ENGINE_MSG_PARAMS_EDITED);
    EXPECT_EQ(s->FontSetCount(), fonts + 1);
    EXPECT_EQ(s->GetFont().size, 30);
    EXPECT_EQ(s->GetParent(), frame);

    // 15: the behaviour in the current scene puts the sprite there and shows it.
    EngineScene* scene = bench_->Scene();
    // The sprite is both taken out of the scene and hidden, so the message has to undo both.
    SceneRemoveObjectFromScene(scene, s);
    s->Show(CKHIDE);
    bench_->Deliver(b, ENGINE_MSG_SCENE_CHANGED);
    EXPECT_TRUE(ObjectIsInScene(s, scene));
    EXPECT_TRUE(s->IsVisible());
    // Its owner out of the scene: the sprite leaves it and hides.
    SceneRemoveObjectFromScene(scene, frame);
    bench_->Deliver(b, ENGINE_MSG_SCENE_CHANGED);
    EXPECT_FALSE(ObjectIsInScene(s, scene));
    EXPECT_FALSE(s->IsVisible());

    // 2 destroys the sprite, by id: a sprite already gone is not destroyed twice.
    const EngineObjectId id = s->GetID();
    bench_->Deliver(b, ENGINE_MSG_DESTROYED);
    EXPECT_EQ(EngineContextGetObject(Context(), id), nullptr);
    EXPECT_EQ(SpriteCount(), 0);
    EngineBehavior* c = Block();
    EngineSpriteText* other = Text2DSprite(c);
    ASSERT_EQ(EngineContextDestroyObject(Context(), other, 0, nullptr), ENGINE_OK);
    // Counted after the sprite was destroyed by hand. The message to its block must then leave all
    // 2D entities, such as the frames, where they are.
    const int objects = EngineContextGetObjectCountByClass(Context(), CKCID_2DENTITY);
    bench_->Deliver(c, ENGINE_MSG_DESTROYED);
    EXPECT_EQ(EngineContextGetObjectCountByClass(Context(), CKCID_2DENTITY), objects);
}

// Unlike CallbackMessages, which delivers the message by hand, this destroys the behavior through
// the engine, first alone and then by clearing the whole context. No sprite may be left either
// way.
TEST_F(Text2DTest, DestroyingTheBlockTakesItsSprite) {
    CK2dEntity* frame = nullptr;
    EngineBehavior* b = Block(&frame);
    ASSERT_EQ(SpriteCount(), 1);
    ASSERT_EQ(EngineContextDestroyObject(Context(), b, 0, nullptr), ENGINE_OK);
    EXPECT_EQ(SpriteCount(), 0);
    Block();
    ASSERT_EQ(EngineContextClearAll(Context()), ENGINE_OK);
    EXPECT_EQ(SpriteCount(), 0);
}

TEST_F(Text2DTest, WithoutTargetTheBlockStopsAndTellsTheConsole) {
    EngineBehavior* b = Block();
    EngineSpriteText* s = Text2DSprite(b);
    // A target of a class the block cannot take: there is no target.
    SetTarget(b, Box({0, 0, 10}));
    EXPECT_EQ(RunOn(b), ENGINE_BEHAVIOR_DONE);
    EXPECT_EQ(ConsoleCount("Set Target first!"), 1u);
    EXPECT_FALSE(s->IsVisible());
    EXPECT_FALSE(bench_->Fired(b, 0));
    EXPECT_TRUE(std::none_of(b->inputs.begin(), b->inputs.end(), [](const auto& in) { return in.active; }))
        << "the block stops until the next On";

    // The next On with a frame works.
    CK2dEntity* frame = Frame({0, 0, 100, 40});
    SetTarget(b, frame);
    EXPECT_EQ(RunOn(b), ENGINE_BEHAVIOR_AGAIN);
    EXPECT_TRUE(s->IsVisible());
    EXPECT_EQ(s->GetParent(), frame);

    // Text2DRender called without a target says so too.
    Text2DRender(rc_, nullptr, b);
    // Two in all: one from the first failed run and one from this direct call. The successful run
    // between them added none.
    EXPECT_EQ(ConsoleCount("Set Target first!"), 2u);
}

TEST_F(Text2DTest, AMissingSpriteIsMadeAgain) {
    EngineBehavior* b = Block();
    EngineSpriteText* s = Text2DSprite(b);
    // Destroyed before the block has ever run, so here the On frame has to make the sprite, show
    // it and give it its text.
    ASSERT_EQ(EngineContextDestroyObject(Context(), s, 0, nullptr), ENGINE_OK);
    ASSERT_EQ(Text2DSprite(b), nullptr);
    EXPECT_EQ(RunOn(b), ENGINE_BEHAVIOR_AGAIN);
    EngineSpriteText* again = Text2DSprite(b);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(SpriteCount(), 1);
    EXPECT_TRUE(again->IsVisible());
    EXPECT_EQ(std::string(again->GetText()), " ");
}

TEST_F(Text2DTest, ImpossibleSizesKeepTheOldSurface) {
    struct Case {
        const char* offset;
        VxRect frame;
    };
    // The first two sizes come from the offset on a 200 x 50 frame: 200 - 500 = -300 wide, and 50
    // - 50 = 0 high. The last two come from the frame itself.
    const Case cases[] = {
        {"500,0", {100, 100, 300, 150}},          // negative width
        {"0,50", {100, 100, 300, 150}},           // zero height
        {"0,0", {0, 0, 100000, 30}},              // wider than any surface
        {"0,0", {0, 0, INFINITY, 30}},            // not finite
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Every case gets its own bench, so the console and the remembered sizes start afresh.
        MakeBench(false);
        CK2dEntity* frame = Frame(c.frame);
        EngineBehavior* b = Place(kTextBlock, frame);
        EngineSpriteText* s = Text2DSprite(b);
        Set(b, "Offset", c.offset);
        Set(b, "Text", "kept");
        // Read before the first run, so the bench's own earlier lines do not count.
        const size_t console = bench_->Console().size();
        // Refusing a size does not stop the block: it answers AGAIN each time. Three frames with
        // the same refused size may still write only one line.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(RunOn(b), ENGINE_BEHAVIOR_AGAIN);
        EXPECT_EQ(s->SurfaceWidth(), 320);
        EXPECT_EQ(s->SurfaceHeight(), 32);
        EXPECT_EQ(bench_->Console().size(), console + 1) << "one line per refused size";
        EXPECT_STREQ(s->GetText(), "") << "no redraw on a refused surface";

        // A size that works brings the redraw back.
        frame->SetRect({0, 0, 200, 40});
        Set(b, "Offset", "0,0");
        // The text pin has not changed since the refusals. The block must still know that its text
        // was never drawn and draw it now that there is a surface of 200 x 40.
        Run(b);
        EXPECT_EQ(s->SurfaceWidth(), 200);
        EXPECT_STREQ(s->GetText(), "kept ");
    }
}

TEST_F(Text2DTest, ANewRefusedSizeIsReportedAgain) {
    CK2dEntity* frame = nullptr;
    EngineBehavior* b = Block(&frame);
    const size_t console = bench_->Console().size();
    Set(b, "Offset", "500,0");
    RunOn(b);
    Run(b);
    Set(b, "Offset", "600,0");
    Run(b);
    Run(b);
    // The offsets ask for widths of 200 - 500 = -300 and 200 - 600 = -400. Each is reported on its
    // first frame and not on its second, which makes two lines.
    EXPECT_EQ(bench_->Console().size(), console + 2);
}

// A drawn frame: a dark frame with a text block and a gauge at 50 % beside it.
TEST_F(Text2DTest, DrawnFrameShowsTheTextInsideItsFrameAndTheGaugeCut) {
    MakeBench(true);
    CK2dEntity* frame = Frame({20, 20, 220, 60});
    frame->color = {0.1f, 0.1f, 0.2f, 1};
    EngineBehavior* text = Place(kTextBlock, frame);
    // 1 << 20 is 1,048,576 letters, far more than fit into a frame of 200 x 40.
    Set(text, "Text", std::string(1 << 20, 'A').c_str());
    Set(text, "Font Size", "12");
    Set(text, "Color", "1,1,1,1");
    Set(text, "Alignment", "0");
    CK2dEntity* bar = Frame({20, 100, 220, 120});
    bar->color = {0, 1, 0, 1};
    EngineBehavior* gauge = Place("UserBB Gauge", bar);
    bench_->Deliver(gauge, ENGINE_MSG_PLAY);
    Set(gauge, "Bar Progression", "50");
    RunOn(text);
    bench_->Activate(gauge, 0);
    bench_->Run(gauge);
    // Both blocks have run by now. They only prepare their entities; the pixels read below come
    // from this one render.
    ASSERT_EQ(RenderContextRender(rc_, 0), ENGINE_OK);

    const engine_raster::Surface& out = rc_->WindowSurface();
    // Takes view coordinates, like the frames' rectangles, and adds the view's origin to find the
    // pixel in the window surface, which is stored row by row.
    auto at = [&](float x, float y) {
        return out.pixels[static_cast<size_t>(y + kView.top) * out.width + static_cast<size_t>(x + kView.left)];
    };
    int ink = 0, outside = 0;
    // The bounds leave out the view's origin, so that `at` stays inside the surface after adding
    // it. The scan goes on to the window's right and bottom edges, not just the frame's, so that
    // text running out there is caught.
    for (int y = 0; y < kHeight - static_cast<int>(kView.top); ++y)
        for (int x = 0; x < kWidth - static_cast<int>(kView.left); ++x) {
            // Only pure white counts as ink. The dark frame and the green bar are other colors and
            // cannot be mistaken for text.
            const bool white = at(static_cast<float>(x), static_cast<float>(y)) == 0xFFFFFFFFu;
            const bool inFrame = x >= 20 && x < 220 && y >= 20 && y < 60;
            if (white && inFrame) ++ink;
            if (white && !inFrame) ++outside;
        }
    EXPECT_GT(ink, 0) << "the text is drawn";
    EXPECT_EQ(outside, 0) << "and only inside its frame, however long it is";
    // The bar runs from x = 20 to 220, so at 50 % it is cut at 20 + 100 = 120. The samples at 25
    // and 215 lie well to either side, at half the bar's height.
    EXPECT_EQ(at(25, 110), 0xFF00FF00u) << "the bar's left half is drawn";
    EXPECT_EQ(at(215, 110), 0xFF000000u) << "its right half is cut";
}

}  // namespace
