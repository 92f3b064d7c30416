/*
 * GuestMsgTest.cpp --
 *
 *    Guest message channel sessions from the guest's side.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GuestChannel.h"
#include "core/boundary/GuestMsg.h"
#include "core/Main.h"

namespace {

// Laid out low byte first, as the x86 keeps it in memory, the value is 45 43 48 4F, the letters E,
// C, H, O. An open finds its protocol by this number, so the registration in SetUp and the opens
// in the tests must use the same constant.
const uint32_t kEchoMagic = 0x4F484345; // "ECHO"

/* A host protocol that answers every message with "echo:" and the text. */
struct Echo {
   std::vector<std::string> received;
   std::vector<std::string> events;
   std::string reply;
   // What EchoReceive returns. False reaches the guest as GUESTMSG_FAILURE on the request that
   // completes the message.
   bool answer = true;
   // Whether EchoReceive posts a reply. It is separate from the answer, so a test can have a
   // message accepted or refused with no reply in play.
   bool post = true;
};
// The callbacks are registered with null data, so they find the running test's record through this
// pointer. SetUp must aim it at the new fixture before a message can arrive.
Echo *echo;

// Writes the reason as a decimal number, so one list checks both order and cause. The tests below
// see 1 for a fetched reply, 0 when the guest reports failure, 4 on close, 8 on unpost, 16 on a
// checkpoint and 32 at power-off.
void
EchoDone(void *, uint16_t, uint16_t reason)
{
   echo->events.push_back("done " + std::to_string(reason));
}

bool
EchoReceive(void *, uint16_t ch, const char *msg, uint32_t size)
{
   // The byte after the message must be a readable zero, so the buffer holds at least size + 1
   // bytes. For an empty message that is msg[0].
   EXPECT_EQ(msg[size], '\0');
   echo->received.push_back(std::string(msg, size));
   if (echo->post) {
      // The text is built in the Echo record and not in a local, so the pointer handed over stays
      // good after this callback returns, until the next message replaces it.
      echo->reply = "echo:" + std::string(msg, size);
      GuestMsg_PostReply(ch, echo->reply.data(), (uint32_t)echo->reply.size(), EchoDone, nullptr);
   }
   return echo->answer;
}

bool
EchoClose(void *, uint16_t)
{
   echo->events.push_back("close");
   return true;
}

class GuestMsgTest : public BoundaryTest {
protected:
   void
   SetUp() override
   {
      BoundaryTest::SetUp();
      echo = &state;
      GuestMsg_RegisterProtocol(1, kEchoMagic, EchoReceive, nullptr, EchoClose, nullptr);
   }
   Echo state;
   GuestChannel
   Guest()
   {
      // Each object starts at channel 0 with nothing opened. The guest's side of a session is just
      // the channel number, so several objects can share one monitor.
      return GuestChannel(monitor, vm);
   }
};

TEST_F(GuestMsgTest, SessionSendsAndFetchesWholeMessages)
{
   GuestChannel g = Guest();
   ASSERT_TRUE(g.Open(kEchoMagic));
   EXPECT_EQ(g.channel, 0);
   EXPECT_EQ(g.last.eax, 0u);
   // The words sent are 0x6C6C6568 for "hell" and 0x0000006F for "o". The reply "echo:hello" has
   // 10 bytes and is fetched as 4, 4 and 2.
   EXPECT_EQ(g.Send("hello"), (uint32_t)GUESTMSG_SUCCESS); // 4 bytes, then 1
   ASSERT_EQ(state.received, std::vector<std::string>({"hello"}));
   std::string reply;
   ASSERT_TRUE(g.Receive(&reply));
   EXPECT_EQ(reply, "echo:hello");
   // A size of 0 has no payload request to follow it, so the size request itself has to run the
   // receive callback.
   EXPECT_EQ(g.Send(""), (uint32_t)GUESTMSG_SUCCESS); // delivered at once
   EXPECT_EQ(state.received.back(), "");
   ASSERT_TRUE(g.Receive(&reply));
   EXPECT_EQ(reply, "echo:");
   EXPECT_EQ(g.Close(), (uint32_t)GUESTMSG_SUCCESS);
   EXPECT_EQ(state.events, std::vector<std::string>({"done 1", "done 1", "close"}));
   EXPECT_EQ(GuestMsg_ChannelState(0), (uint32_t)GUESTMSG_CLOSED);
}

TEST_F(GuestMsgTest, OpeningFindsTheProtocolAndAFreeChannel)
{
   // GuestChannel has no destructor that closes, so each channel stays open when g goes out of
   // scope and the next open must take the next number.
   for (uint16_t i = 0; i < GUESTMSG_CHANNELS; i++) {
      GuestChannel g = Guest();
      ASSERT_TRUE(g.Open(kEchoMagic));
      EXPECT_EQ(g.channel, i);
   }
   EXPECT_FALSE(Guest().Open(kEchoMagic)); // "Too many channels opened."
   GuestChannel g = Guest();
   // Closing needs just the number, so a new object can free channel 2 in the middle. With the
   // others still taken, the next open has to reuse it.
   g.channel = 2;
   EXPECT_EQ(g.Close(), (uint32_t)GUESTMSG_SUCCESS);
   EXPECT_EQ(g.Close(), (uint32_t)GUESTMSG_FAILURE); // not opened
   GuestChannel again = Guest();
   ASSERT_TRUE(again.Open(kEchoMagic));
   EXPECT_EQ(again.channel, 2);
   EXPECT_FALSE(Guest().Open(0x12345678)); // unknown magic
}

TEST_F(GuestMsgTest, MessageSizeLimit)
{
   // The last two sizes are negative when read as signed 32-bit numbers, and 0xFFFFFFFF + 1 wraps
   // to 0. The limit must therefore be checked unsigned and before anything is added to the size.
   struct Case {
      uint32_t size;
      uint32_t status;
   } cases[] = {
      {GUESTMSG_MAX_SIZE, GUESTMSG_SUCCESS},
      {GUESTMSG_MAX_SIZE + 1, GUESTMSG_FAILURE},
      {0x80000000u, GUESTMSG_FAILURE},
      {0xFFFFFFFFu, GUESTMSG_FAILURE},
   };
   for (const Case &c : cases) {
      GuestChannel g = Guest();
      ASSERT_TRUE(g.Open(kEchoMagic));
      EXPECT_EQ(g.Request(GUESTMSG_SEND_SIZE, c.size), c.status) << c.size;
      // A refused size leaves the channel open and idle, ready for another request. An accepted
      // one leaves it waiting for payload.
      EXPECT_EQ(GuestMsg_ChannelState(g.channel),
                (uint32_t)(c.status == GUESTMSG_SUCCESS ? GUESTMSG_RECEIVING : GUESTMSG_IDLE));
      g.Close();
   }
}

TEST_F(GuestMsgTest, RequestsOutOfTurnFail)
{
   GuestChannel g = Guest();
   ASSERT_TRUE(g.Open(kEchoMagic));
   /* Receive size with nothing posted: success, registers untouched. */
   uint32_t st = g.Request(GUESTMSG_RECV_SIZE, 0xABCD);
   EXPECT_EQ(st, (uint32_t)GUESTMSG_SUCCESS);
   EXPECT_EQ(g.last.ebx, 0xABCDu);
   EXPECT_EQ(g.last.edx >> 16, g.channel);
   struct Case {
      uint32_t type;
      uint32_t status;
   } cases[] = {
      {GUESTMSG_SEND_PAYLOAD, GUESTMSG_FAILURE},
      {GUESTMSG_RECV_PAYLOAD, GUESTMSG_FAILURE},
      {GUESTMSG_RECV_STATUS, GUESTMSG_FAILURE},
   };
   // Each of these requests continues a transfer, and an idle channel has none to continue.
   for (const Case &c : cases) {
      EXPECT_EQ(g.Request(c.type, 1), c.status) << c.type;
   }
   GuestChannel bad = Guest();
   // The channel number comes from the guest's EDX, so one that was never opened has to be turned
   // down and not just used.
   bad.channel = 9;
   EXPECT_EQ(bad.Request(GUESTMSG_SEND_SIZE, 4), (uint32_t)GUESTMSG_FAILURE);

   /* An unknown request type: EAX all ones, ECX untouched. */
   FakeMonitor::Regs r =
      monitor.Backdoor(vm, {BACKDOOR_MAGIC, (7u << 16) | BDOOR_CMD_MESSAGE, 0, 0});
   // The type sits where a status would be returned, so an untouched ECX still has 7 in its high
   // half.
   EXPECT_EQ(r.eax, 0xFFFFFFFFu);
   EXPECT_EQ(r.ecx, (7u << 16) | BDOOR_CMD_MESSAGE);
}

TEST_F(GuestMsgTest, EmptyReplyGoesStraightToStatus)
{
   GuestChannel g = Guest();
   ASSERT_TRUE(g.Open(kEchoMagic));
   ASSERT_TRUE(GuestMsg_PostReply(g.channel, "", 0, EchoDone, nullptr));
   // The refused reply gets no completion call: the list at the end of the test holds a single
   // entry, for the first reply.
   EXPECT_FALSE(GuestMsg_PostReply(g.channel, "x", 1, EchoDone, nullptr)); // one at a time
   EXPECT_EQ(g.Request(GUESTMSG_RECV_SIZE, 0), (uint32_t)GUESTMSG_DORECV);
   EXPECT_EQ(g.last.ebx, 0u);
   EXPECT_EQ(g.last.edx, 0x00010000u);
   // With 0 bytes to fetch the channel already waits for the status, so a payload request is out
   // of turn. It does not cost the guest the reply, as the status request after it still succeeds.
   EXPECT_EQ(g.Request(GUESTMSG_RECV_PAYLOAD, 1), (uint32_t)GUESTMSG_FAILURE);
   EXPECT_EQ(g.Request(GUESTMSG_RECV_STATUS, 1), (uint32_t)GUESTMSG_SUCCESS);
   EXPECT_EQ(state.events, std::vector<std::string>({"done 1"}));
}

TEST_F(GuestMsgTest, FailedFetchesAndClosingTellTheReplyOwner)
{
   GuestChannel g = Guest();
   ASSERT_TRUE(g.Open(kEchoMagic));
   ASSERT_EQ(g.Send("abcdefgh"), (uint32_t)GUESTMSG_SUCCESS);
   ASSERT_EQ(g.Request(GUESTMSG_RECV_SIZE, 0), (uint32_t)GUESTMSG_DORECV);
   // The reply has 13 bytes and none were taken. A 0 in EBX reports the guest's own failure: the
   // request is answered with success, but the reply is dropped and its owner told reason 0.
   EXPECT_EQ(g.Request(GUESTMSG_RECV_PAYLOAD, 0), (uint32_t)GUESTMSG_SUCCESS); // guest failed
   EXPECT_EQ(GuestMsg_ChannelState(g.channel), (uint32_t)GUESTMSG_IDLE);

   ASSERT_EQ(g.Send("x"), (uint32_t)GUESTMSG_SUCCESS);
   // The reply to "x" was never fetched. Its owner hears reason 4 before the protocol's close
   // callback runs.
   EXPECT_EQ(g.Close(), (uint32_t)GUESTMSG_SUCCESS);
   EXPECT_EQ(state.events, std::vector<std::string>({"done 0", "done 4", "close"}));

   ASSERT_TRUE(g.Open(kEchoMagic));
   ASSERT_TRUE(GuestMsg_PostReply(g.channel, "y", 1, EchoDone, nullptr));
   EXPECT_TRUE(GuestMsg_UnpostReply(g.channel));
   EXPECT_FALSE(GuestMsg_UnpostReply(g.channel));
   EXPECT_EQ(state.events.back(), "done 8");
}

TEST_F(GuestMsgTest, ReceiveCallbackFailureIsTheGuestsStatus)
{
   state.answer = false;
   // With no reply posted, the failure can come from the callback's return value alone. The
   // channel stays open and goes idle.
   state.post = false;
   GuestChannel g = Guest();
   ASSERT_TRUE(g.Open(kEchoMagic));
   EXPECT_EQ(g.Send("no"), (uint32_t)GUESTMSG_FAILURE);
   EXPECT_EQ(GuestMsg_ChannelState(g.channel), (uint32_t)GUESTMSG_IDLE);
}

TEST_F(GuestMsgTest, CheckpointInterruptsATransfer)
{
   GuestChannel g = Guest();
   ASSERT_TRUE(g.Open(kEchoMagic));
   ASSERT_EQ(g.Request(GUESTMSG_SEND_SIZE, 8), (uint32_t)GUESTMSG_SUCCESS);
   ASSERT_EQ(g.Request(GUESTMSG_SEND_PAYLOAD, 0x61616161), (uint32_t)GUESTMSG_SUCCESS);
   // Falls between the two words of an 8-byte message. The next request is answered GUESTMSG_CPT,
   // and the 4 bytes already sent are dropped without reaching the callback.
   GuestMsg_CheckpointMark(false);
   EXPECT_EQ(g.Request(GUESTMSG_SEND_PAYLOAD, 0x61616161), (uint32_t)GUESTMSG_CPT);
   EXPECT_EQ(GuestMsg_ChannelState(g.channel), (uint32_t)GUESTMSG_IDLE);
   EXPECT_TRUE(state.received.empty());

   /* Saving withdraws a reply being fetched. */
   ASSERT_EQ(g.Send("q"), (uint32_t)GUESTMSG_SUCCESS);
   ASSERT_EQ(g.Request(GUESTMSG_RECV_SIZE, 0), (uint32_t)GUESTMSG_DORECV);
   // The owner hears reason 16 at once, while the guest learns of it at its next request. One
   // GUESTMSG_CPT answer settles it, and the send after that works as usual.
   GuestMsg_CheckpointMark(true);
   EXPECT_EQ(state.events, std::vector<std::string>({"done 16"}));
   EXPECT_EQ(g.Request(GUESTMSG_RECV_PAYLOAD, 1), (uint32_t)GUESTMSG_CPT);
   EXPECT_EQ(g.Send("again"), (uint32_t)GUESTMSG_SUCCESS);
}

TEST_F(GuestMsgTest, PowerOffTellsEveryReplyOwner)
{
   GuestChannel g = Guest();
   ASSERT_TRUE(g.Open(kEchoMagic));
   ASSERT_EQ(g.Send("open one"), (uint32_t)GUESTMSG_SUCCESS);     // reply posted on channel 0
   // A reply may be posted before the guest has opened the channel, so power-off has to look at
   // closed channels too.
   ASSERT_TRUE(GuestMsg_PostReply(3, "z", 1, EchoDone, nullptr)); // on a closed channel
   MainPowerOff(vm, false, false);
   vm = nullptr;
   // One completion for each reply, on the open and on the closed channel. The close callback is
   // not run for channel 0, although it was open.
   EXPECT_EQ(state.events, std::vector<std::string>({"done 32", "done 32"}));
   EXPECT_TRUE(std::find(state.events.begin(), state.events.end(), "close") == state.events.end());
}

} // namespace
