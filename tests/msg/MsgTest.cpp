/*
 * Exercises the message layer twice: through recording callbacks, and through its own console
 * behaviour. Tests on the fixture install hooks that store each text in a shared record and return
 * a preset answer, so they can check formatting, configured replacements and hint hiding. The
 * console tests install no hooks; they redirect the standard descriptors to files, run the calls
 * and then restore the descriptors.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"
#include "TestEnv.h"

namespace {

// What the hooks have received so far, in order of arrival. The answer is set by a test beforehand
// and is returned by both the question and the hint hook.
struct Captured {
   std::vector<std::string> posts, questions, hints, progress;
   std::vector<MsgSeverity> severities;
   int answer = 0;
};

// The callbacks are plain functions without a context argument, so they find the current test's
// record here. It is set only between SetUp and TearDown.
Captured *gCap;

int
CapPost(MsgSeverity s, const char *, const char *text)
{
   gCap->severities.push_back(s);
   gCap->posts.push_back(text);
   return 0;
}
char *
CapFile(const char *)
{
   return nullptr;
}
int
CapQuestion(const MsgButtonList *, const char *text)
{
   gCap->questions.push_back(text);
   return gCap->answer;
}
int
CapProgress(const char *text, int, bool)
{
   gCap->progress.push_back(text);
   return 0;
}
int
CapHint(const char *, const char *text, int)
{
   gCap->hints.push_back(text);
   return gCap->answer;
}

// The isolated store is a member, so it is built before SetUp and outlives TearDown. The previous
// callbacks are saved first and put back before the record goes away.
class MsgLayer : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      Msg_GetCallbacks(&saved_);
      gCap = &cap_;
      MsgCallbacks hooks = {CapPost, CapFile, CapQuestion, CapProgress, CapHint};
      Msg_SetCallbacks(&hooks);
   }
   void
   TearDown() override
   {
      Msg_SetCallbacks(&saved_);
      gCap = nullptr;
   }
   // Writes the user's configuration file below the private HOME. The store is reset afterwards so
   // that the next lookup reads the new file; call this before the messages under test.
   void
   UserDefaults(const std::string &text)
   {
      std::string dir = store_.home + "/.ostrel";
      mkdir(dir.c_str(), 0700);
      store_.dir.Write("home/.ostrel/config", text);
      Config_Exit();
   }
   IsolatedStore store_;
   Captured cap_;
   MsgCallbacks saved_;
};

TEST_F(MsgLayer, PendingTextsArePostedTogetherWithoutTheFinalLineEnd)
{
   Msg_Append("msg.test.first", "first %d\n", 1);
   EXPECT_TRUE(Msg_Present());
   Msg_Post(MSG_WARNING, "msg.test.second", "second %s\n", "two");
   ASSERT_EQ(cap_.posts.size(), 1u);
   // The line end between the two texts stays and just the last one is removed: "first 1\n" and
   // "second two\n" become "first 1\nsecond two".
   EXPECT_EQ(cap_.posts[0], "first 1\nsecond two");
   EXPECT_EQ(cap_.severities[0], MSG_WARNING);
   EXPECT_FALSE(Msg_Present());

   Msg_Append("msg.test.only", "only pending\n");
   // With a null id the format is not added, and the pending text is posted alone.
   Msg_Post(MSG_ERROR, nullptr, "ignored");
   EXPECT_EQ(cap_.posts.back(), "only pending");
}

TEST_F(MsgLayer, AnOverflowingTextReplacesWhatWasPending)
{
   std::string big(4000, 'a');
   Msg_Append("msg.test.big", "%s", big.c_str());
   std::string next(200, 'b');
   Msg_Append("msg.test.next", "%s", next.c_str());
   // The 4000 pending bytes and the 200 new ones do not fit together. The old text is dropped
   // whole, so exactly the 200 new bytes remain.
   EXPECT_EQ(std::string(Msg_GetPending()), next);

   std::string huge(5000, 'c'); // longer than the whole buffer: cut to it
   Msg_Append("msg.test.huge", "%s", huge.c_str());
   // One byte of the buffer is kept for the terminating NUL.
   EXPECT_EQ(std::string(Msg_GetPending()), std::string(MSG_PENDING_SIZE - 1, 'c'));
   Msg_Reset();
   EXPECT_FALSE(Msg_Present());
}

TEST_F(MsgLayer, ConfiguredTextsReplaceBuiltInOnesOnlyWithTheSameDirectives)
{
   // Only the first text keeps its built-in directives. The second adds %n and the third swaps %s
   // and %d, which would make the formatter read wrong arguments, so both built-in texts are used
   // instead.
   UserDefaults("msg.test.hello = \"Hallo %s!\"\n"
                "msg.test.bad = \"Boom %d %n\"\n"
                "msg.test.swap = \"%d then %s\"\n"
                "msg.msg.error = \"Fehler\"\n");
   Msg_Post(MSG_ERROR, "msg.test.hello", "Hello %s.", "world");
   Msg_Post(MSG_ERROR, "msg.test.bad", "Bad %d", 7);
   Msg_Post(MSG_ERROR, "msg.test.swap", "%s then %d", "x", 3);
   ASSERT_EQ(cap_.posts.size(), 3u);
   EXPECT_EQ(cap_.posts[0], "Hallo world!");
   EXPECT_EQ(cap_.posts[1], "Bad 7");
   EXPECT_EQ(cap_.posts[2], "x then 3");
   EXPECT_STREQ(Msg_SeverityLabel(MSG_ERROR), "Fehler");
   EXPECT_STREQ(Msg_SeverityLabel(MSG_INFO), "Information");
}

// An escaped %% takes no argument and does not count, so its place may differ. Width counts as
// part of a directive: %d and %5d do not match. %n is refused even when both sides have it.
TEST(MsgFormatsMatch, DirectivesMustBeTheSameInTheSameOrder)
{
   const struct {
      const char *builtin, *candidate;
      bool match;
   } cases[] = {
      {"%s", "Text %s here", true},
      {"%s %d", "%s und %d", true},
      {"100%% of %s", "%s: 100%%", true},
      {"plain", "also plain", true},
      {"%s", "%d", false},
      {"%s %d", "%d %s", false},
      {"%s", "%s %s", false},
      {"%s %s", "%s", false},
      {"%d", "%5d", false},
      {"%s", "%s%n", false},
      {"%n", "%n", false},
      {"%s", "broken %", false},
      {"%s", "%y", false},
      {"%lu", "%lu", true},
      {"%-10.3f", "%-10.3f", true},
   };
   for (const auto &c : cases) {
      EXPECT_EQ((bool)Msg_FormatsMatch(c.builtin, c.candidate), c.match)
         << c.builtin << " vs " << c.candidate;
   }
}

TEST_F(MsgLayer, QuestionsHintsAndProgressReachTheirHooks)
{
   cap_.answer = 1;
   EXPECT_EQ(Msg_Question(Msg_YesNoButtons, "msg.test.q", "Really %s?\n", "go"), 1);
   ASSERT_EQ(cap_.questions.size(), 1u);
   EXPECT_EQ(cap_.questions[0], "Really go?");
   EXPECT_FALSE(Msg_Present());

   EXPECT_EQ(Msg_Hint(TRUE, "hint.test.one", MSG_HINT_OKCANCEL, "Hint %d\n", 5), 1);
   ASSERT_EQ(cap_.hints.size(), 1u);
   EXPECT_EQ(cap_.hints[0], "Hint 5");
   // The default FALSE hides a hint that has no configured value, and the hook is not called: the
   // count below stays at 1.
   EXPECT_EQ(Msg_Hint(FALSE, "hint.test.off", MSG_HINT_OK, "never"), MSG_HINT_HIDDEN);
   EXPECT_EQ(cap_.hints.size(), 1u);

   EXPECT_EQ(Msg_Progress(50, FALSE, "msg.test.progress", "copy %s", "disk"), 0);
   ASSERT_EQ(cap_.progress.size(), 1u);
   EXPECT_EQ(cap_.progress[0], "copy disk");
}

TEST_F(MsgLayer, HideAllHidesEveryHint)
{
   UserDefaults("hints.hideAll = TRUE\n");
   // The global setting wins over the hint's own default of TRUE.
   EXPECT_EQ(Msg_Hint(TRUE, "hint.test.any", MSG_HINT_OK, "text"), MSG_HINT_HIDDEN);
   EXPECT_TRUE(cap_.hints.empty());
}

TEST_F(MsgLayer, HintTextIsLookedUpUnderMsgPrefix)
{
   UserDefaults("msg.hint.test.word = \"Configured %d\"\n");
   Msg_Hint(TRUE, "hint.test.word", MSG_HINT_OK, "Built in %d", 3);
   ASSERT_EQ(cap_.hints.size(), 1u);
   EXPECT_EQ(cap_.hints[0], "Configured 3");
}

TEST(MsgStrError, SystemTextsAndOutOfRange)
{
   EXPECT_STREQ(Msg_StrError(ENOENT), "No such file or directory");
   EXPECT_STREQ(Msg_StrError(-1), "NO ERROR MSG");
   EXPECT_STREQ(Msg_StrError(100000), "NO ERROR MSG");
   errno = EACCES;
   EXPECT_STREQ(Msg_ErrString(), "Permission denied");
}

/* Runs fn with standard input read from text and standard error discarded. */
template <typename Fn>
void
WithConsoleInput(const ScratchDir &dir, const std::string &text, Fn fn)
{
   dir.Write("stdin", text);
   // The copies keep the real descriptors alive while 0 and 2 point elsewhere; they are needed to
   // switch back afterwards.
   int savedIn = dup(0), savedErr = dup(2);
   int in = open(dir.File("stdin").c_str(), O_RDONLY);
   int null = open("/dev/null", O_WRONLY);
   dup2(in, 0);
   dup2(null, 2);
   // End of input is sticky in a stdio stream. Without clearing it, a read after an earlier empty
   // input could report the end at once.
   clearerr(stdin);
   fn();
   fflush(stderr);
   dup2(savedIn, 0);
   dup2(savedErr, 2);
   clearerr(stdin);
   close(in);
   close(null);
   close(savedIn);
   close(savedErr);
}

TEST(MsgConsole, AnswersAreReadUntilValidAndEndOfInputNeverHangs)
{
   IsolatedStore store;
   ScratchDir dir;
   int answer = -1;
   // 7 is out of range and "abc" is no number, so both are passed over and the third line gives
   // the answer 1.
   WithConsoleInput(dir, "7\nabc\n1\n",
                    [&] { answer = Msg_Question(Msg_YesNoButtons, "msg.test.q", "Pick"); });
   EXPECT_EQ(answer, 1);
   WithConsoleInput(dir, "",
                    [&] { answer = Msg_Question(Msg_RetryAbortButtons, "msg.test.q", "Pick"); });
   EXPECT_EQ(answer, 1); // the last button: Abort, never an endless Retry
   // Starts as a non-null value that is never dereferenced, so a null afterwards must come from
   // the call.
   char *name = reinterpret_cast<char *>(1);
   WithConsoleInput(dir, "", [&] { name = Msg_GetFileName("Title"); });
   EXPECT_EQ(name, nullptr);
   // Leading blanks are skipped and the name ends at the next blank.
   WithConsoleInput(dir, "  disk.img rest\n", [&] { name = Msg_GetFileName(""); });
   ASSERT_NE(name, nullptr);
   EXPECT_STREQ(name, "disk.img");
   free(name);
}

TEST(MsgConsole, RefusingAHintHidesItFromThenOn)
{
   IsolatedStore store;
   ScratchDir dir;
   int answer = -1;
   // The 0 answers the hint. The other two lines serve the follow-up question, where "maybe" is
   // not accepted and "y" is.
   WithConsoleInput(dir, "0\nmaybe\ny\n", [&] {
      answer = Msg_Hint(TRUE, "hint.test.refuse", MSG_HINT_OKCANCEL, "Something");
   });
   EXPECT_EQ(answer, 0);
   EXPECT_FALSE(Config_GetPrefBool(TRUE, "hint.test.refuse"));
   // With no input to read, the hidden result has to come from the stored preference.
   WithConsoleInput(dir, "", [&] {
      answer = Msg_Hint(TRUE, "hint.test.refuse", MSG_HINT_OKCANCEL, "Something");
   });
   EXPECT_EQ(answer, MSG_HINT_HIDDEN);
}

} // namespace

namespace {

TEST(MsgConsole, PostsAreFramedAndProgressIntoAFileIsOneLineEach)
{
   IsolatedStore store;
   ScratchDir dir;
   std::string errPath = dir.File("stderr"), outPath = dir.File("stdout");
   // Text still buffered must reach the old outputs before the descriptors are switched; the
   // second flush pushes the captured text into the files before they are switched back.
   fflush(stdout);
   fflush(stderr);
   int savedErr = dup(2), savedOut = dup(1);
   int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   dup2(err, 2);
   dup2(out, 1);
   Msg_Post(MSG_ERROR, "msg.test.console", "It broke\n");
   Msg_Progress(40, FALSE, "msg.test.progress", "Copying %s", "disk");
   Msg_Progress(100, FALSE, "msg.test.progress", "Done");
   fflush(stdout);
   fflush(stderr);
   dup2(savedErr, 2);
   dup2(savedOut, 1);
   close(err);
   close(out);
   close(savedErr);
   close(savedOut);
   EXPECT_EQ(ReadFile(errPath), "\n-----------\nError:\nIt broke\n-----------\n\n");
   // Not a terminal: every report is a line of its own, no carriage return.
   EXPECT_EQ(ReadFile(outPath), "Copying disk (40%)\nDone (100%)\n");
}

} // namespace
