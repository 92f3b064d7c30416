/*
 * GuestRpcTest.cpp --
 *
 *    RPCI commands and TCLO RPCs from the guest's side.
 */
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GuestChannel.h"
#include "core/boundary/GuestRpc.h"
#include "core/log/Log.h"
#include "core/Main.h"

namespace {

using GuestRpcTest = BoundaryTest;

/* "echo" answers its arguments; "fail" answers failure with a text. */
bool
EchoCommand(void *, uint16_t, const char *args, uint32_t len, const char **reply,
            uint32_t *replyLen)
{
   *reply = args;
   *replyLen = len;
   // True becomes the leading "1 " of the guest's reply. The text returned is the request's own
   // bytes after the name and blank, so nothing is allocated: "echo some words" has the arguments
   // "some words" and answers "1 some words".
   return true;
}

bool
FailCommand(void *, uint16_t, const char *, uint32_t, const char **reply, uint32_t *replyLen)
{
   *reply = "nope";
   *replyLen = 4;
   // False becomes the leading "0 ", giving "0 nope". The send itself still succeeds, since a
   // failed command is reported in the reply text and not in the channel status.
   return false;
}

// One full round on an open RPCI channel: the request goes out and its reply is fetched, which
// leaves the channel ready for the next command. It uses EXPECT because gtest's ASSERT macros need
// a function that returns void.
std::string
Rpci(GuestChannel &g, const std::string &request)
{
   EXPECT_EQ(g.Send(request), (uint32_t)GUESTMSG_SUCCESS) << request;
   std::string reply;
   EXPECT_TRUE(g.Receive(&reply)) << request;
   return reply;
}

TEST_F(GuestRpcTest, RpciCommandsAnswerWithTheirResult)
{
   GuestRpc_RegisterCommand(0, "echo", EchoCommand, nullptr);
   GuestRpc_RegisterCommand(1, "fail", FailCommand, nullptr);
   GuestChannel g(monitor, vm);
   ASSERT_TRUE(g.Open(GUESTRPC_RPCI_MAGIC));
   struct Case {
      std::string request, reply;
   } cases[] = {
      {"echo some words", "1 some words"},
      {"echo ", "1 "},
      {"echo", "0 Unknown command"}, // no blank: no match
      {"echoes x", "0 Unknown command"},
      {"fail now", "0 nope"},
      {"log hello", "1 "},
      {"", "0 Unknown command"},
   };
   // A name matches only together with the blank after it, so "echo " runs with empty arguments
   // while "echo" and "echoes x" do not match. All cases share one channel, so an unknown command
   // must not end the session. "log" is answered without being registered here.
   for (const Case &c : cases) {
      EXPECT_EQ(Rpci(g, c.request), c.reply) << c.request;
   }
   // Takes the number given at registration, not the name.
   GuestRpc_UnregisterCommand(0);
   EXPECT_EQ(Rpci(g, "echo x"), "0 Unknown command");
}

TEST_F(GuestRpcTest, SecondCommandBeforeTheReplyIsRefused)
{
   GuestRpc_RegisterCommand(0, "echo", EchoCommand, nullptr);
   GuestChannel g(monitor, vm);
   ASSERT_TRUE(g.Open(GUESTRPC_RPCI_MAGIC));
   EXPECT_EQ(g.Send("echo first"), (uint32_t)GUESTMSG_SUCCESS);
   // The refusal is the status of the send, and no "0 ..." text is posted for it. The waiting
   // reply is not replaced: the guest still fetches "1 first" and can then send again.
   EXPECT_EQ(g.Send("echo second"), (uint32_t)GUESTMSG_FAILURE);
   std::string reply;
   ASSERT_TRUE(g.Receive(&reply));
   EXPECT_EQ(reply, "1 first");
   EXPECT_EQ(Rpci(g, "echo third"), "1 third");
}

TEST_F(GuestRpcTest, RpciReplySurvivesACheckpoint)
{
   GuestRpc_RegisterCommand(0, "echo", EchoCommand, nullptr);
   GuestChannel g(monitor, vm);
   ASSERT_TRUE(g.Open(GUESTRPC_RPCI_MAGIC));
   EXPECT_EQ(g.Send("echo kept"), (uint32_t)GUESTMSG_SUCCESS);
   // Both layers are marked, the message channel first. The reply is posted but not yet fetched
   // here, and the guest must still be offered it afterwards, with no GUESTMSG_CPT in between.
   GuestMsg_CheckpointMark(true);
   GuestRpc_CheckpointMark(true);
   std::string reply;
   ASSERT_TRUE(g.Receive(&reply));
   EXPECT_EQ(reply, "1 kept");
}

// Reads the whole file afresh through its own stream, so it sees only lines the log has already
// flushed. Without a log file, or with an unreadable one, it answers an empty string.
std::string
ReadLog()
{
   const char *name = Log_GetFileName();
   if (name == nullptr) {
      return "";
   }
   std::ifstream in(name);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

TEST_F(GuestRpcTest, GuestLogLinesAreEscapedAndRateLimited)
{
   /* The initial log file goes into a scratch directory that is removed
    * when the test program ends. */
   static std::string scratch;
   // Both variables are static because the exit handler is a lambda without captures and runs long
   // after this test has returned.
   static pid_t owner;
   if (Log_GetFileName() == nullptr) {
      // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
      // pointer to a literal.
      char dir[] = "/tmp/boundary-log-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      scratch = dir;
      owner = getpid();
      // Must come before Log_Init, which picks the place of the file.
      setenv("TMPDIR", dir, 1);
      Log_Init();
      atexit([] {
         // A forked child inherits the exit handlers. If it left through exit, it would delete the
         // log its parent is still using.
         if (getpid() != owner) {
            return; // a death test's child
         }
         if (Log_GetFileName() != nullptr) {
            unlink(Log_GetFileName());
         }
         // rmdir removes only an empty directory, so the log has to be unlinked first.
         rmdir(scratch.c_str());
      });
   }
   if (Log_GetFileName() == nullptr || !Log_IsEnabled()) {
      GTEST_SKIP() << "no log file";
   }
   GuestChannel g(monitor, vm);
   ASSERT_TRUE(g.Open(GUESTRPC_RPCI_MAGIC));
   EXPECT_EQ(Rpci(g, "log bad\nline\x1b[2J\\ end"), "1 ");
   std::string log = ReadLog();
   // The newline is written as \x0a, the escape byte as \x1b and a backslash as two, so one guest
   // message stays one log line and terminal codes do not reach the reader.
   EXPECT_NE(log.find("Guest: bad\\x0aline\\x1b[2J\\\\ end\n"), std::string::npos);

   /* A flood within one second: only the first lines reach the log. */
   for (int i = 0; i < 3 * GUESTRPC_LOG_LINES_PER_SEC; i++) {
      // The guest is answered "1 " for dropped lines as well, so it cannot tell from the reply
      // that the limit was reached.
      EXPECT_EQ(Rpci(g, "log flood " + std::to_string(i)), "1 ");
   }
   log = ReadLog();
   EXPECT_NE(log.find("Guest: flood 0\n"), std::string::npos);
   EXPECT_EQ(log.find("Guest: flood " + std::to_string(2 * GUESTRPC_LOG_LINES_PER_SEC)),
             std::string::npos);
   // Moves the fake clock on by one second, in microseconds, which opens a new allowance. By the
   // time "later" is logged, the count of dropped lines has been reported too.
   FakeClock::now += 1000000;
   EXPECT_EQ(Rpci(g, "log later"), "1 ");
   log = ReadLog();
   EXPECT_NE(log.find("guest log lines suppressed"), std::string::npos);
   EXPECT_NE(log.find("Guest: later\n"), std::string::npos);
}

/* Completions of queued RPCs, in order. */
struct Completion {
   // How the RPC ended: 1 when the application answered, 0 when the channel was reset, otherwise a
   // GUESTMSG_REASON value.
   uint16_t status;
   // Set when the application answered "ERROR ...". The status is still 1 then, because the
   // exchange itself worked.
   bool error;
   std::string text;
};
// Global because the RPCs are sent with null callback data. TcloTest::SetUp empties it, or results
// of an earlier test would be counted.
std::vector<Completion> completions;

void
Completed(void *, uint16_t status, bool error, const char *reply)
{
   // The reply is null when no answer came. Building a std::string from null is undefined, and the
   // marker keeps that case apart from an empty answer.
   completions.push_back({status, error, reply != nullptr ? reply : "(none)"});
}

/* A guest application on a TCLO channel. */
struct GuestApp {
   GuestChannel ch;
   GuestApp(FakeMonitor &m, VM *vm) : ch(m, vm) {}

   /* Polls with an empty message and fetches what the host posted. */
   std::string
   Poll(const std::string &msg = "")
   {
      // The message sent is the answer to the previous RPC and the text fetched is the next one,
      // so Poll("OK synced") finishes the first RPC and returns the second.
      EXPECT_EQ(ch.Send(msg), (uint32_t)GUESTMSG_SUCCESS) << msg;
      std::string got;
      return ch.Receive(&got) ? got : "(nothing)";
   }

   /* Opens the channel, takes the reset and identifies itself; answers
    * the first RPC or "(nothing)". */
   std::string
   Start(const std::string &name)
   {
      EXPECT_TRUE(ch.Open(GUESTRPC_TCLO_MAGIC));
      EXPECT_EQ(Poll(), "reset");
      return Poll("OK ATR " + name);
   }
};

class TcloTest : public GuestRpcTest {
protected:
   void
   SetUp() override
   {
      GuestRpcTest::SetUp();
      completions.clear();
   }
};

TEST_F(TcloTest, QueuedRpcsAreDeliveredOldestFirstOnceTheApplicationIdentifies)
{
   // The texts are static, so the pointers stay good for as long as the RPCs wait. The lengths
   // passed below, 16 and 19, leave out the closing zero.
   static const char first[] = "Time_Synchronize";
   static const char second[] = "Capability_Register";
   ASSERT_TRUE(GuestRpc_Send("toolbox", first, 16, Completed, nullptr));
   ASSERT_TRUE(GuestRpc_Send("toolbox", second, 19, Completed, nullptr));

   GuestApp app(monitor, vm);
   EXPECT_EQ(app.Start("toolbox"), "Time_Synchronize");
   // Only one RPC is out at a time. The second stays queued until the first is answered.
   EXPECT_EQ(GuestRpc_TcloState(app.ch.channel), (uint32_t)TCLO_WAIT_ANSWER);
   EXPECT_EQ(app.Poll("OK synced"), "Capability_Register");
   EXPECT_EQ(app.Poll("ERROR unknown"), "(nothing)"); // queue empty: idle
   EXPECT_EQ(GuestRpc_TcloState(app.ch.channel), (uint32_t)TCLO_IDLE);
   ASSERT_EQ(completions.size(), 2u);
   EXPECT_EQ(completions[0].status, 1);
   EXPECT_FALSE(completions[0].error);
   EXPECT_EQ(completions[0].text, "synced");
   EXPECT_TRUE(completions[1].error);
   EXPECT_EQ(completions[1].text, "unknown");

   /* Queued while idle: delivered at the next poll. */
   ASSERT_TRUE(GuestRpc_Send("toolbox", first, 16, nullptr, nullptr));
   EXPECT_EQ(app.Poll(), "Time_Synchronize");
}

TEST_F(TcloTest, SecondApplicationWithTheSameNameIsRefused)
{
   GuestApp a(monitor, vm), b(monitor, vm);
   EXPECT_EQ(a.Start("toolbox"), "(nothing)");
   EXPECT_TRUE(b.ch.Open(GUESTRPC_TCLO_MAGIC));
   EXPECT_EQ(b.Poll(), "reset");
   // Sent directly because Poll expects success. The refused channel falls back to TCLO_FRESH and
   // must take a new reset, while the first holder of the name is not disturbed.
   EXPECT_EQ(b.ch.Send("OK ATR toolbox"), (uint32_t)GUESTMSG_FAILURE);
   EXPECT_EQ(GuestRpc_TcloState(b.ch.channel), (uint32_t)TCLO_FRESH);
   EXPECT_EQ(GuestRpc_TcloState(a.ch.channel), (uint32_t)TCLO_IDLE);
}

TEST_F(TcloTest, BadAnswerResetsTheChannelAndFailsEveryQueuedRpc)
{
   static const char rpc[] = "one";
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(GuestRpc_Send("toolbox", rpc, 3, Completed, nullptr));
   }
   GuestApp app(monitor, vm);
   EXPECT_EQ(app.Start("toolbox"), "one");
   // An answer has to begin with OK or ERROR. This one fails the RPC that is out and the two still
   // queued, each with status 0 and no text.
   EXPECT_EQ(app.ch.Send("MAYBE"), (uint32_t)GUESTMSG_FAILURE);
   EXPECT_EQ(GuestRpc_TcloState(app.ch.channel), (uint32_t)TCLO_FRESH);
   ASSERT_EQ(completions.size(), 3u);
   for (const Completion &c : completions) {
      EXPECT_EQ(c.status, 0);
      EXPECT_EQ(c.text, "(none)");
   }
   /* The application starts over. */
   EXPECT_EQ(app.Poll(), "reset");
}

TEST_F(TcloTest, ProtocolErrorsBeforeIdentification)
{
   GuestApp app(monitor, vm);
   ASSERT_TRUE(app.ch.Open(GUESTRPC_TCLO_MAGIC));
   EXPECT_EQ(app.ch.Send(""), (uint32_t)GUESTMSG_SUCCESS);      // reset posted
   // The failure also withdraws the reset that was waiting, so the next poll can post a new one
   // and fetch it.
   EXPECT_EQ(app.ch.Send("early"), (uint32_t)GUESTMSG_FAILURE); // reset not fetched
   EXPECT_EQ(GuestRpc_TcloState(app.ch.channel), (uint32_t)TCLO_FRESH);
   EXPECT_EQ(app.Poll(), "reset");
   // The reset has been fetched this time, so only the text can be the cause of the refusal.
   EXPECT_EQ(app.ch.Send("HELLO"), (uint32_t)GUESTMSG_FAILURE); // not an ATR
   EXPECT_EQ(GuestRpc_TcloState(app.ch.channel), (uint32_t)TCLO_FRESH);
}

TEST_F(TcloTest, CheckpointMakesApplicationsIdentifyAgain)
{
   static const char rpc[] = "Time_Synchronize";
   GuestApp app(monitor, vm);
   EXPECT_EQ(app.Start("toolbox"), "(nothing)");
   ASSERT_TRUE(GuestRpc_Send("toolbox", rpc, 16, Completed, nullptr));
   GuestMsg_CheckpointMark(true);
   GuestRpc_CheckpointMark(true);
   ASSERT_EQ(completions.size(), 1u);
   EXPECT_EQ(completions[0].status, GUESTMSG_REASON_CHECKPOINT);
   // The name is given up as well: the same application can identify again below without being
   // refused as a second "toolbox". The "(nothing)" it then gets shows that the completed RPC is
   // not delivered again.
   EXPECT_EQ(app.Poll(), "reset");
   EXPECT_EQ(app.Poll("OK ATR toolbox"), "(nothing)");
}

TEST_F(TcloTest, PowerOffCompletesWhatIsStillQueued)
{
   static const char rpc[] = "Time_Synchronize";
   ASSERT_TRUE(GuestRpc_Send("toolbox", rpc, 16, Completed, nullptr));
   GuestApp app(monitor, vm);
   EXPECT_EQ(app.Start("toolbox"), "Time_Synchronize"); // taken from the queue, posted
   // Now one RPC is with the guest and one is still queued. Power-off must complete both, each
   // exactly once.
   ASSERT_TRUE(GuestRpc_Send("toolbox", rpc, 16, Completed, nullptr));
   MainPowerOff(vm, false, false);
   vm = nullptr;
   ASSERT_EQ(completions.size(), 2u);
   for (const Completion &c : completions) {
      EXPECT_EQ(c.status, GUESTMSG_REASON_POWEROFF);
   }
}

} // namespace
