// Asynchronous I/O channels: a forked slave per channel, requests and
// replies, reverse calls, cancellation and slave deaths.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/msg/Str.h"

#include "HostTestSupport.h"
#include "core/host/AIO.h"
#include "lib/config/Config.h"
#include "lib/msg/LibHooks.h"

namespace {

struct Shared {
   int32_t in;
   int32_t out;
   char text[64];
};

int completions;
Device *completedBy;

void
Done(Device *dev)
{
   completions++;
   completedBy = dev;
}

/* Slave routines (run in the slave process). */
void
Double(void *p)
{
   Shared *s = static_cast<Shared *>(p);
   s->out = s->in * 2;
}

void
AskConfigAndPost(void *p)
{
   Shared *s = static_cast<Shared *>(p);
   s->out = Config_GetLong(-1, "aiotest.value");
   char *str = Config_GetString("none", "aiotest.name");
   Str_Strcpy(s->text, str != nullptr ? str : "(null)", sizeof s->text);
   // A built-in text with a line break, as most message texts have.
   Msg_Post(MSG_WARNING, "msg.aiotest.hello", "hello from %d\n", s->in);
   Config_SetLong(s->in * 100, "aiotest.fromSlave");
}

void
AskQuestion(void *p)
{
   static const MsgButtonList none[] = {{nullptr, nullptr}};
   static const MsgButtonList two[] = {{"msg.a", "A"}, {"msg.b", "B"}, {nullptr, nullptr}};
   Shared *s = static_cast<Shared *>(p);
   s->out = Msg_Question(none, "msg.aiotest.q0", "no buttons") * 10 +
            Msg_Question(two, "msg.aiotest.q2", "pick one");
}

void
Hang(void *)
{
   pause();
}

void
PostLong(void *)
{
   static char text[3001];
   memset(text, 'x', 3000);
   Msg_Post(MSG_ERROR, "msg.aiotest.long", "%s", text);
}

void
Slow(void *)
{
   usleep(200000);
}

void
PostOnly(void *)
{
   Msg_Post(MSG_INFO, "msg.aiotest.late", "late");
}

/*
 * Out-of-step messages, as a side that gave up on an exchange or called
 * back at the wrong moment would leave them on a pipe.
 */
void
WriteHeader(int fd, uint32_t routine, uint32_t handler, uint32_t length, uint64_t tsc,
            const char *body = nullptr)
{
   uint8_t buf[sizeof(AIOMsg) + 64] = {};
   AIOMsg msg = {routine, handler, length, 0, tsc};
   memcpy(buf, &msg, sizeof msg);
   uint32_t total = (uint32_t)sizeof msg;
   if (body != nullptr) {
      memcpy(buf + sizeof msg, body, length);
      total += length;
   }
   ASSERT_TRUE(AIOWriteAll(fd, buf, total));
}

/* Slave: a reply to some earlier request comes first, then the routine asks
 * the main process for a value before it finishes. */
void
StaleReplyThenAsk(void *p)
{
   Shared *s = static_cast<Shared *>(p);
   WriteHeader(AIO_SlaveChannel()->replyWrite, 1, 0xFFFF0000u, AIO_REPLY_MARK, 0);
   s->out = Config_GetLong(-1, "aiotest.value");
}

/* Main: an answer to an earlier call reaches the slave before the one it awaits. */
void
AnswerLateThenNow(AIOChannel *ch, void *)
{
   WriteHeader(ch->reqWrite, 0, 0, 6, ch->callSeq - 1, "stale");
   AIO_ReverseReply(ch, 6, "fresh");
}

/* Main: a request goes out while the slave's call is on its way. */
void
RequestCrossesTheAnswer(AIOChannel *ch, void *)
{
   WriteHeader(ch->reqWrite, AIO_RegisterRoutine(Double), ch->lastSeq + 100, 0, 0);
   AIO_ReverseReply(ch, 6, "fresh");
}

template <AIOReverseHandler H>
void
CallMain(void *p)
{
   Shared *s = static_cast<Shared *>(p);
   char answer[sizeof s->text] = {};
   AIO_CallMain(H, "ask", 4, sizeof answer - 1, answer);
   Str_Strcpy(s->text, answer, sizeof s->text);
}

std::vector<std::pair<pid_t, int>> reaped;
void
NoteReaped(pid_t pid, int status)
{
   reaped.emplace_back(pid, status);
}

class AIOTest : public HostTest {
protected:
   void
   SetUp() override
   {
      HostTest::SetUp();
      for (AIOSlaveRoutine r :
           {Double, AskConfigAndPost, AskQuestion, Hang, Slow, PostOnly, PostLong,
            StaleReplyThenAsk, CallMain<AnswerLateThenNow>, CallMain<RequestCrossesTheAnswer>}) {
         AIO_RegisterRoutine(r);
      }
      AIO_RegisterHandler(AnswerLateThenNow);
      AIO_RegisterHandler(RequestCrossesTheAnswer);
      LibHooks hooks = {};
      hooks.inAIOSlave = AIO_InSlaveHook;
      hooks.configReverseCall = AIO_ConfigReverseCall;
      LibHooks_Set(&hooks);
      ASSERT_TRUE(AIO_Init());
      ASSERT_TRUE(AIO_PowerOn(&vm_));
      AIO_SetReapObserver(NoteReaped);
      owner_.vm = &vm_;
      owner_.name = "owner";
      completions = 0;
      completedBy = nullptr;
   }
   void
   TearDown() override
   {
      PowerOff();
      AIO_SetReapObserver(nullptr);
      LibHooks_Set(nullptr);
      HostTest::TearDown();
   }
   AIOChannel *
   Create(const char *name, Shared **shared)
   {
      void *p = nullptr;
      AIOChannel *ch = AIO_Create(&owner_, name, sizeof(Shared), &p);
      EXPECT_NE(ch, nullptr) << Msg_GetPending();
      *shared = static_cast<Shared *>(p);
      if (ch != nullptr) {
         pids_.push_back(ch->pid);
      }
      return ch;
   }
   /* Powers the AIO device off and returns the slaves' exit statuses. */
   std::vector<int>
   PowerOff()
   {
      std::vector<int> statuses;
      if (vm_.devices != nullptr) {
         Device *dev = vm_.devices;
         vm_.devices = nullptr;
         dev->powerOff(dev);
      }
      /* Power-off itself collects the slaves' exits. */
      for (pid_t pid : pids_) {
         for (const auto &r : reaped) {
            if (r.first == pid) {
               statuses.push_back(r.second);
            }
         }
         int status = 0;
         EXPECT_NE(waitpid(pid, &status, WNOHANG), pid) << "slave " << pid << " left unreaped";
      }
      pids_.clear();
      reaped.clear();
      return statuses;
   }
   VM vm_ = {};
   Device owner_ = {};
   std::vector<pid_t> pids_;
};

TEST_F(AIOTest, RequestAndReplyThroughTheSharedArea)
{
   Shared *s;
   AIOChannel *ch = Create("disk0", &s);
   ASSERT_NE(ch, nullptr);
   EXPECT_EQ(ch->sharedSize, 4096u);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(s) >> 32, 0u); // in the low window
   for (int i = 1; i <= 3; i++) {
      s->in = 21 * i;
      EXPECT_EQ(AIO_Request(ch, Double, Done), 24);
      EXPECT_TRUE(AIO_IsBusy(ch));
      EXPECT_TRUE(AIO_WaitIdle(ch));
      EXPECT_FALSE(AIO_IsBusy(ch));
      EXPECT_EQ(s->out, 42 * i);
   }
   EXPECT_EQ(completions, 3);
   EXPECT_EQ(completedBy, &owner_);

   // Closing the main side ends the slave with status 0.
   std::vector<int> st = PowerOff();
   ASSERT_EQ(st.size(), 1u);
   EXPECT_TRUE(WIFEXITED(st[0]));
   EXPECT_EQ(WEXITSTATUS(st[0]), 0);
   EXPECT_EQ(vm_.aioChannels, nullptr);
}

TEST_F(AIOTest, ReverseCallsForConfigurationAndMessages)
{
   Config_SetLong(1234, "aiotest.value");
   Config_SetString("from-main", "aiotest.name");
   Shared *s;
   AIOChannel *ch = Create("disk1", &s);
   ASSERT_NE(ch, nullptr);
   s->in = 5;
   AIO_Request(ch, AskConfigAndPost, Done);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   EXPECT_EQ(s->out, 1234);
   EXPECT_STREQ(s->text, "from-main");
   ASSERT_EQ(HostCapture::posts.size(), 1u);
   EXPECT_EQ(HostCapture::posts[0].severity, MSG_WARNING);
   EXPECT_EQ(HostCapture::posts[0].key, "msg.aiotest.hello");
   EXPECT_EQ(HostCapture::posts[0].text, "hello from 5");
   EXPECT_EQ(Config_GetLong(0, "aiotest.fromSlave"), 500); // a set reaches the main store

   // A second request on the same channel asks again.
   Config_SetLong(99, "aiotest.value");
   s->in = 6;
   AIO_Request(ch, AskConfigAndPost, Done);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   EXPECT_EQ(s->out, 99);
   EXPECT_EQ(HostCapture::posts.back().text, "hello from 6");
   EXPECT_EQ(completions, 2);
}

TEST_F(AIOTest, ATextTooLongForTheMessageIsCut)
{
   Shared *s;
   AIOChannel *ch = Create("long", &s);
   ASSERT_NE(ch, nullptr);
   AIO_Request(ch, PostLong, Done);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   ASSERT_EQ(HostCapture::posts.size(), 1u);
   EXPECT_EQ(HostCapture::posts[0].text, std::string(AIO_MAX_MESSAGE - 128 - 1, 'x'));
   EXPECT_EQ(completions, 1);
}

TEST_F(AIOTest, QuestionsCarryTheirButtons)
{
   Shared *s;
   AIOChannel *ch = Create("floppy0", &s);
   ASSERT_NE(ch, nullptr);
   HostCapture::questionAnswer = 1;
   AIO_Request(ch, AskQuestion, Done);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   EXPECT_EQ(s->out, 11);
   ASSERT_EQ(HostCapture::questions.size(), 2u);
   EXPECT_EQ(HostCapture::questions[0], "no buttons");
   EXPECT_EQ(HostCapture::questions[1], "pick one");
}

TEST_F(AIOTest, CancelWaitsForTheReplyAndSkipsTheCompletion)
{
   Shared *s;
   AIOChannel *ch = Create("cancel", &s);
   ASSERT_NE(ch, nullptr);
   s->in = 4;
   AIO_Request(ch, Double, Done);
   EXPECT_TRUE(AIO_Cancel(ch));
   EXPECT_EQ(s->out, 8); // the reply has arrived
   EXPECT_EQ(completions, 0);
   EXPECT_FALSE(AIO_IsBusy(ch));
   // The next request clears the cancelled bit.
   AIO_Request(ch, Double, Done);
   EXPECT_EQ(ch->flags, 0u);
   EXPECT_TRUE(AIO_WaitIdle(ch));
   EXPECT_EQ(completions, 1);
   EXPECT_FALSE(AIO_Cancel(nullptr));
}

TEST_F(AIOTest, LatencyAverageHalvesAtEachReply)
{
   Shared *s;
   AIOChannel *ch = Create("lat", &s);
   ASSERT_NE(ch, nullptr);
   ch->avgLatency = 1000;
   AIO_Request(ch, Double, Done);
   AIO_WaitIdle(ch);
   // No virtual processor runs here, so the new latency adds 0.
   EXPECT_EQ(ch->avgLatency, 500);
}

TEST_F(AIOTest, AClosedChannelIsNotWaitedFor)
{
   Shared *s;
   AIOChannel *ch = Create("closed", &s);
   ASSERT_NE(ch, nullptr);
   close(ch->reqWrite);
   ch->reqWrite = -1;
   EXPECT_FALSE(AIO_WaitIdle(ch));
   EXPECT_FALSE(AIO_Sync(ch));
}

TEST_F(AIOTest, ASlaveWaitingForAnAnswerExitsWhenTheMainSideCloses)
{
   Shared *s;
   AIOChannel *ch = Create("orphan", &s);
   ASSERT_NE(ch, nullptr);
   AIO_Request(ch, PostOnly, Done);
   struct pollfd pfd = {ch->replyRead, POLLIN, 0};
   ASSERT_EQ(poll(&pfd, 1, 10000), 1); // the reverse call is on its way
   std::vector<int> st = PowerOff();
   ASSERT_EQ(st.size(), 1u);
   EXPECT_TRUE(WIFEXITED(st[0]));
   EXPECT_EQ(WEXITSTATUS(st[0]), 1);
}

/* Each side drops what belongs to an earlier exchange and stays in step. */
TEST_F(AIOTest, AMessageOfAnEarlierExchangeIsDropped)
{
   Config_SetLong(77, "aiotest.value");
   Shared *s;
   AIOChannel *ch = Create("steps", &s);
   ASSERT_NE(ch, nullptr);

   // An answer nobody waits for, before the next request.
   WriteHeader(ch->reqWrite, 0, 0, 6, 12345, "stray");
   s->in = 3;
   AIO_Request(ch, Double, Done);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   EXPECT_EQ(s->out, 6);

   // A late reply is not taken for the one of the request outstanding.
   AIO_Request(ch, StaleReplyThenAsk, Done);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   EXPECT_EQ(s->out, 77);
   EXPECT_EQ(completions, 2);

   // A late answer is not taken for the one the slave waits for.
   AIO_Request(ch, CallMain<AnswerLateThenNow>, Done);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   EXPECT_STREQ(s->text, "fresh");

   // A request that crosses an answer runs after the call; its reply,
   // which the main side does not await, is dropped.
   s->text[0] = '\0';
   s->in = 5;
   AIO_Request(ch, CallMain<RequestCrossesTheAnswer>, Done);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   EXPECT_STREQ(s->text, "fresh");
   s->in = 8;
   AIO_Request(ch, Double, Done);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   EXPECT_EQ(s->out, 16);
   EXPECT_EQ(completions, 5);

   std::vector<int> st = PowerOff();
   ASSERT_EQ(st.size(), 1u);
   EXPECT_TRUE(WIFEXITED(st[0]));
   EXPECT_EQ(WEXITSTATUS(st[0]), 0) << "the slave stayed in step";
}

using AIODeathTest = AIOTest;

/* The lost channel is closed and refuses further requests; the program goes on to power off. */
TEST_F(AIOTest, AKilledSlaveIsReportedNotWaitedFor)
{
   signal(SIGPIPE, SIG_IGN); // as the program has it
   Shared *s;
   AIOChannel *ch = Create("victim", &s);
   AIO_Request(ch, Hang, Done);
   kill(ch->pid, SIGKILL);
   AIO_WaitIdle(ch);
   EXPECT_FALSE(AIO_IsBusy(ch));
   EXPECT_EQ(AIO_Request(ch, Double, Done), -1);
}

TEST_F(AIODeathTest, OneRequestAtATime)
{
   EXPECT_DEATH(
      {
         Shared *s;
         AIOChannel *ch = Create("busy", &s);
         AIO_Request(ch, Slow, Done); // the slave must not outlive the check
         AIO_Request(ch, Slow, Done);
      },
      "bugNr=4070");
}

} // namespace
