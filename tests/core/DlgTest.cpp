// The dialog catalog.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/Dlg.h"

namespace {

// Fills the message catalog anew for each test and empties it afterwards, so messages that a test
// adds with DlgAddMessage do not reach the next one. What would be shown is caught by a
// MsgCapture, which also supplies the answers, so no dialog waits for a user.
class DlgTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      ASSERT_TRUE(Dlg_Init());
   }
   void
   TearDown() override
   {
      Dlg_Clear();
   }
};

TEST_F(DlgTest, QuestionOffersTheButtonsOfTheMessagesSet)
{
   MsgCapture capture;
   // Answers are button indexes from 0, so 2 stands for Cancel and has to come back unchanged.
   capture.questionAnswer = 2;
   // The set name argument is not used: the catalog's association wins.
   EXPECT_EQ(Dlg_Question("button.OK", "msg.gui.startInstallTools"), 2);
   ASSERT_EQ(capture.questionButtons.size(), 1u);
   EXPECT_EQ(capture.questionButtons[0], (std::vector<std::string>{"Yes", "No", "Cancel"}));
}

struct ButtonCase {
   int index;
   const char *id;
   const char *label;
   bool expected;
};

// DlgTest supplies the filled catalog for each case.
class DlgButtonTest : public DlgTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(DlgButtonTest, IsButton)
{
   EXPECT_EQ(Dlg_IsButton(GetParam().index, GetParam().id, GetParam().label), GetParam().expected);
}

// An index matches only if the message's set has that label there. The set has three buttons, so 3
// and -1 are out of range. Labels and message ids compare without case, and an unknown id gives
// false.
INSTANTIATE_TEST_SUITE_P(
   Cases, DlgButtonTest,
   ::testing::Values(ButtonCase{2, "msg.gui.startInstallTools", "cancel", true},
                     ButtonCase{0, "msg.gui.startInstallTools", "Yes", true},
                     ButtonCase{1, "msg.gui.startInstallTools", "Yes", false},
                     ButtonCase{3, "msg.gui.startInstallTools", "Cancel", false},
                     ButtonCase{-1, "msg.gui.startInstallTools", "Yes", false},
                     ButtonCase{0, "MSG.GUI.NOTOOLS", "ok", true},
                     ButtonCase{0, "msg.gui.unknown", "OK", false}));

TEST_F(DlgTest, HintTypeFollowsTheButtonSet)
{
   MsgCapture capture;
   capture.hintAnswer = 1;
   EXPECT_EQ(Dlg_Hint(true, "hint.gui.poweroff"), 1);    // "button.OkCancel"
   EXPECT_EQ(Dlg_Hint(true, "hint.gui.removeTools"), 1); // "button.OK"
   // A hint can show OK alone or OK with Cancel, so a message tied to a Yes/No set is shown with
   // OK.
   DlgAddMessage("hint.test.odd", "odd\n", "button.YesNo");
   Dlg_Hint(true, "hint.test.odd"); // bad association: OK
   EXPECT_EQ(capture.hintTypes, (std::vector<int>{MSG_HINT_OKCANCEL, MSG_HINT_OK, MSG_HINT_OK}));
}

TEST_F(DlgTest, PostUsesTheCatalogTextAndKeepsPercentSigns)
{
   MsgCapture capture;
   // The text is a printf format: "%d" takes 50, "%%" becomes one percent sign and the trailing
   // newline is dropped, giving "50% of the disk done".
   DlgAddMessage("msg.test.percent", "%d%% of %s done\n", "button.OK");
   Dlg_Post(MSG_WARNING, "msg.test.percent", 50, "the disk");
   Dlg_Post(MSG_INFO, "msg.gui.noTools");
   ASSERT_EQ(capture.posts.size(), 2u);
   EXPECT_EQ(capture.posts[0].severity, MSG_WARNING);
   EXPECT_EQ(capture.posts[0].key, "msg.test.percent");
   EXPECT_EQ(capture.posts[0].text, "50% of the disk done");
   EXPECT_EQ(capture.posts[1].text,
             "Sorry, Ostrel Tools are not available for this guest operating system.");
}

TEST_F(DlgTest, NewestEntryWinsAndInitStartsOver)
{
   // This id is already in the catalog. The new entry hides the old one, which the "No" button at
   // index 1 proves.
   DlgAddMessage("msg.gui.noTools", "replaced\n", "button.YesNo");
   EXPECT_TRUE(Dlg_IsButton(1, "msg.gui.noTools", "No"));
   // A second Dlg_Init drops the added entry, so the message has its original buttons again.
   ASSERT_TRUE(Dlg_Init());
   EXPECT_FALSE(Dlg_IsButton(1, "msg.gui.noTools", "No"));
   // Button set names are found without regard to case as well.
   EXPECT_EQ(DlgButtonSetCount(DlgFindButtonSet("button.yesnocancel")), 3);
}

} // namespace
