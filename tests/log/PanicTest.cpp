/*
 * Follows a panic from its first message to the end of the program and checks the text on stderr
 * together with the exit code. Tests in which the program must end run in a child through
 * EXPECT_EXIT; the two on monitor reports run in the test process, because those calls return.
 * Hooks and message callbacks steer each run: they can suspend the machine, forward the text or
 * panic again, which must end in a loop message instead of endless recursion.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include "core/log/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"
#include "DictTestUtil.h"
#include "TestEnv.h"

namespace {

class PanicPath : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      setenv("TMPDIR", store_.dir.Path().c_str(), 1);
   }
   void
   TearDown() override
   {
      // Hooks set in a child vanish with it; this clears those that a test installed in its own
      // process.
      Log_SetHooks(nullptr);
      unsetenv("TMPDIR");
   }
   IsolatedStore store_;
};

TEST_F(PanicPath, APanicPostsItsTextAndEndsTheProgram)
{
   // The panic text must appear twice: at once, then in the posted message after the pending text.
   // The group in the middle of the pattern allows any output between them, newlines included.
   EXPECT_EXIT(
      {
         Log_Init();
         Msg_Append("msg.test.pending", "earlier trouble\n");
         Panic("disk %d gone\n", 3);
      },
      ::testing::ExitedWithCode(1),
      "Ostrel PANIC: disk 3 gone\n(.|\n)*earlier trouble\n\nOstrel PANIC:\n\ndisk 3 gone");
}

int
PanicAgainPost(MsgSeverity, const char *, const char *)
{
   // Panic does not return, so no result is needed here.
   Panic("second\n");
}

TEST_F(PanicPath, APanicInsideAPanicIsAPanicLoop)
{
   // The callbacks are read first so that only post is replaced. The first panic posts, the post
   // panics, and a third round is cut off by the loop message, after which the pattern allows no
   // more output.
   EXPECT_EXIT(
      {
         Log_Init();
         MsgCallbacks hooks;
         Msg_GetCallbacks(&hooks);
         hooks.post = PanicAgainPost;
         Msg_SetCallbacks(&hooks);
         Panic("first\n");
      },
      ::testing::ExitedWithCode(1), "Ostrel PANIC: first\nOstrel PANIC: second\nPanic loop\n$");
}

TEST_F(PanicPath, ALoopIsWrittenToTheLogOnce)
{
   // With posting off, the first panic gets as far as cleanExit, whose own panic starts the second
   // round and leads to the loop.
   EXPECT_EXIT(
      {
         Log_Init();
         Panic_SetPostMessage(FALSE);
         LogHooks hooks = {};
         hooks.cleanExit = [] { Panic("during exit\n"); };
         Log_SetHooks(&hooks);
         Panic("first\n");
      },
      ::testing::ExitedWithCode(1), "Panic loop");
   // The child's log stays in the scratch directory.
   FILE *p = popen(("cat " + store_.dir.Path() + "/ostrel-log.* 2>/dev/null").c_str(), "r");
   ASSERT_NE(p, nullptr);
   char buf[4096];
   size_t n = fread(buf, 1, sizeof buf, p);
   pclose(p);
   std::string text(buf, n);
   EXPECT_NE(text.find("first\n"), std::string::npos);
   EXPECT_NE(text.find("during exit\n"), std::string::npos);
   size_t loop = text.find("Panic loop\n");
   ASSERT_NE(loop, std::string::npos);
   // The search starts just past the first match, so any hit would be a second copy.
   EXPECT_EQ(text.find("Panic loop\n", loop + 1), std::string::npos);
}

TEST_F(PanicPath, TheMachineIsSuspendedAndTheMainProgramExits)
{
   // Hooks are plain function pointers, so the lambdas cannot capture; a static variable is within
   // their reach without it. Its address only serves as a recognisable machine. Exit code 7 shows
   // that cleanExit ended the program, after the suspend request.
   EXPECT_EXIT(
      {
         static int vm;
         LogHooks hooks = {};
         hooks.currentVM = [] { return reinterpret_cast<struct VM *>(&vm); };
         hooks.requestSuspend = [](struct VM *m) {
            fprintf(stderr, "suspend %s\n", m == reinterpret_cast<struct VM *>(&vm) ? "vm" : "?");
         };
         hooks.cleanExit = [] { _exit(7); };
         Log_SetHooks(&hooks);
         Panic_SetPostMessage(FALSE);
         Panic("stop\n");
      },
      ::testing::ExitedWithCode(7), "Ostrel PANIC: stop\nsuspend vm\n$");
}

TEST_F(PanicPath, AnIOSlaveHandsItsPanicToTheMainProcess)
{
   EXPECT_EXIT(
      {
         LogHooks hooks = {};
         hooks.inAIOSlave = [] { return (bool)TRUE; };
         hooks.aioSlavePanic = [](const char *text) {
            fprintf(stderr, "forwarded: %s", text);
            _exit(5);
         };
         Log_SetHooks(&hooks);
         Panic("slave trouble\n");
      },
      ::testing::ExitedWithCode(5), "forwarded: slave trouble\n$");
   // If forwarding itself panics, there is nobody left to hand the text to, so the slave stops
   // with its own loop message and code 1.
   EXPECT_EXIT(
      {
         LogHooks hooks = {};
         hooks.inAIOSlave = [] { return (bool)TRUE; };
         hooks.aioSlavePanic = [](const char *) { Panic("again\n"); };
         Log_SetHooks(&hooks);
         Panic("slave trouble\n");
      },
      ::testing::ExitedWithCode(1), "AIO panic loop\n$");
}

TEST_F(PanicPath, BoundedStringOverflowStopsTheProgram)
{
   // The text needs 8 bytes with its NUL and the buffer has 4. The pattern leaves the line number
   // and the address open, since both change with the build.
   EXPECT_EXIT(
      {
         char buf[4];
         Str_Strcpy(buf, "toolong", sizeof buf);
      },
      ::testing::ExitedWithCode(1), "Ostrel PANIC: F\\(586\\):[0-9]+ buf ovflow 0x[0-9a-f]+\n");
}

/* A call block: word 0 then the monitor's text. */
struct Block {
   uint32_t word0;
   char text[256];
};

TEST_F(PanicPath, MonitorPanicIdsPostTheirTexts)
{
   // The last id has no text of its own, so it falls back to the general key and appears in
   // parentheses within the message.
   const struct {
      const char *id;
      const char *key;
      const char *fragment;
   } cases[] = {
      {"panic.4428", "panic.4428", "(bug 4428)"},
      {"panic.4455", "panic.4455", "(bug 4455)"},
      {"panic.9999", "msg.panicmsg", "\n(panic.9999)\n"},
   };
   for (const auto &c : cases) {
      // A new capture for each id makes the count of one message hold for that id alone.
      PostCapture posts;
      Block block = {};
      strcpy(block.text, c.id);
      PanicMsg(nullptr, &block);
      ASSERT_EQ(posts.keys.size(), 1u) << c.id;
      EXPECT_EQ(posts.keys[0], c.key);
      EXPECT_NE(posts.texts[0].find(c.fragment), std::string::npos) << posts.texts[0];
   }
}

// At file scope because the hook that counts is a lambda without captures.
int gPowerOffs;

TEST_F(PanicPath, AMonitorErrorIsReportedAndPowersOff)
{
   LogHooks hooks = {};
   hooks.requestPowerOff = [](struct VM *) { gPowerOffs++; };
   Log_SetHooks(&hooks);
   PostCapture posts;
   Block block = {};
   strcpy(block.text, "vcpu state broken");
   LogMonitorError(nullptr, &block);
   ASSERT_EQ(posts.keys.size(), 1u);
   EXPECT_EQ(posts.keys[0], "msg.log.monpanic");
   // Searching backwards from position 0 can match only at the start, so this demands a prefix.
   EXPECT_EQ(
      posts.texts[0].rfind("*** Ostrel internal monitor error ***\n\nvcpu state broken\n", 0), 0u);
   EXPECT_NE(posts.texts[0].find("to `Debug' in the Misc panel"), std::string::npos);
   EXPECT_EQ(gPowerOffs, 1);
}

} // namespace
