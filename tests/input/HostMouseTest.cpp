// The host mouse reader on a named pipe that speaks the mouse protocols:
// each type's packets, opened and read as the program reads a device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "display/input/HostMouse.h"
#include "lib/msg/Msg.h"

namespace {

// What one Feed delivered. PS/2 types hand on raw bytes and serial types decoded events, so the
// tests also check that the other list stays empty.
struct Got {
   std::vector<uint8_t> bytes;
   std::vector<std::string> events;
};

void
SinkBytes(void *data, const uint8_t *b, int n)
{
   auto *g = static_cast<Got *>(data);
   g->bytes.insert(g->bytes.end(), b, b + n);
}

// Writes an event as "dx,dy,dz" and then the left, middle and right buttons as digits, so "1,0,0
// 000" is one step in x with no button down.
void
SinkEvent(void *data, int32_t dx, int32_t dy, int32_t dz, uint8_t l, uint8_t m, uint8_t r)
{
   char buf[64];
   snprintf(buf, sizeof buf, "%d,%d,%d %d%d%d", dx, dy, dz, l, m, r);
   static_cast<Got *>(data)->events.push_back(buf);
}

// Gives each test a private directory with a named pipe in it. Tests that need several mice call
// TearDown and SetUp themselves between them, and gtest's own TearDown then cleans up after the
// last one.
class HostMouseTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // A writable array, since mkdtemp replaces the X's in place.
      char tmpl[] = "/tmp/hostmouse-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      fifo = dir + "/mouse";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   }
   void
   TearDown() override
   {
      if (writer >= 0)
         close(writer);
      HostMouse_Close(mouse);
      // The pipe has to go first, as rmdir removes only an empty directory.
      unlink(fifo.c_str());
      rmdir(dir.c_str());
   }
   // Opens the reader as the program does, then the writing end.
   void
   Open(const char *type)
   {
      Msg_Reset();
      mouse = HostMouse_Open(fifo.c_str(), type);
      ASSERT_NE(mouse, nullptr) << Msg_GetPending();
      // Opened second because opening a pipe for writing blocks until it has a reader. Both ends
      // are opened on one thread, so HostMouse_Open has to return without waiting for a writer.
      writer = open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
   }
   // Writes the bytes before reading, so they are already waiting in the pipe. Each call starts a
   // new Got, while the mouse keeps its decoding state from one call to the next.
   Got
   Feed(const std::vector<uint8_t> &bytes)
   {
      Got g;
      EXPECT_EQ(write(writer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
      HostMouseSink sink = {SinkBytes, SinkEvent, &g};
      HostMouse_ReadTo(mouse, &sink);
      return g;
   }
   std::string dir, fifo;
   HostMouse *mouse = nullptr;
   int writer = -1;
};

TEST_F(HostMouseTest, SerialPacketsDecodeToMotionAndButtons)
{
   // In the Microsoft type the first byte carries the top two bits of each delta: 0x43, 0x3F gives
   // 0xC0 | 0x3F = 0xFF, or -1 in x. Its y is negated, so 0x4C, 0x00, 0x3F gives +1. Mouse Systems
   // sends two deltas per axis, which are added (1 + 3 and 2 + 4 give 4,6), and a clear button bit
   // means pressed.
   struct Case {
      const char *type;
      std::vector<uint8_t> bytes;
      std::vector<std::string> want;
   } cases[] = {
      {"Microsoft serial", {0x40, 0x3F, 0x00}, {"63,0,0 000"}},
      {"microsoft", {0x43, 0x3F, 0x00}, {"-1,0,0 000"}},
      {"mss", {0x4C, 0x00, 0x3F}, {"0,1,0 000"}},
      {"MSS", {0x60, 0x00, 0x00}, {"0,0,0 100"}},
      {"microsoft", {0x50, 0x00, 0x00, 0x20}, {"0,0,0 001"}}, // a fourth byte is dropped
      {"mouseman", {0x40, 0x01, 0x00, 0x20}, {"1,0,0 000", "0,0,0 010"}},
      {"microsoft", {0x00, 0x3F, 0x40, 0x40, 0x02, 0x00}, {"2,0,0 000"}}, // resynchronises
      {"Mouse Systems", {0x87, 0, 0, 0, 0}, {"0,0,0 000"}},
      {"mousesystems", {0x80, 1, 2, 3, 4}, {"4,6,0 111"}},
      {"mousesystems", {0x05, 0x86, 1, 0xFF, 0xFE, 0x00}, {"-1,-1,0 001"}},
      {"mousesystems", {0x86, 0x81, 1, 2, 3, 4}, {"4,6,0 001"}}, // a second start is dropped
   };
   for (const Case &c : cases) {
      // A new pipe and mouse for each case, so that no partial packet is left over from the one
      // before.
      TearDown();
      SetUp();
      Open(c.type);
      Got g = Feed(c.bytes);
      EXPECT_EQ(g.events, c.want) << c.type;
      EXPECT_TRUE(g.bytes.empty());
   }
}

TEST_F(HostMouseTest, PS2BytesPassAndIntellimouseDropsTheWheelByte)
{
   Open("PS/2");
   Got g = Feed({0x09, 0x05, 0xFB, 0x08});
   EXPECT_EQ(g.bytes, (std::vector<uint8_t>{0x09, 0x05, 0xFB, 0x08}));
   TearDown();
   SetUp();
   Open("imps/2");
   // Starts mid-packet: bytes without the sync bit wait for one with it.
   g = Feed({0x05, 0x01, 0x09, 0x05, 0xFB, 0x01, 0x08, 0x00});
   // The fourth byte of the packet, 0x01, is the wheel and is dropped. The 0x08, 0x00 after it
   // begin a packet that is not complete, so they are held back.
   EXPECT_EQ(g.bytes, (std::vector<uint8_t>{0x09, 0x05, 0xFB}));
   g = Feed({0x00, 0xFF}); // the packet state carries over between reads
   EXPECT_EQ(g.bytes, (std::vector<uint8_t>{0x08, 0x00, 0x00}));
   EXPECT_TRUE(g.events.empty());
}

TEST_F(HostMouseTest, AutodetectReadsButSendsNothing)
{
   Open("autodetect");
   Got g = Feed({0x40, 0x3F, 0x00, 0x09, 0x01, 0x01});
   EXPECT_TRUE(g.bytes.empty());
   EXPECT_TRUE(g.events.empty());
   char rest;
   // Reads the descriptor directly: with nothing left in the pipe the result is 0 or -1, both
   // below 1.
   EXPECT_LT(read(mouse->fd, &rest, 1), 1) << "the bytes were consumed";
}

TEST_F(HostMouseTest, OpenFailuresSayWhy)
{
   Msg_Reset();
   // The pipe exists here, so the type name alone causes the failure.
   EXPECT_EQ(HostMouse_Open(fifo.c_str(), "trackball"), nullptr);
   EXPECT_NE(std::string(Msg_GetPending()).find("Unsupported host mouse type \"trackball\""),
             std::string::npos)
      << Msg_GetPending();
   Msg_Reset();
   EXPECT_EQ(HostMouse_Open((dir + "/none").c_str(), "ps2"), nullptr);
   EXPECT_NE(std::string(Msg_GetPending())
                .find("Cannot open host mouse device \"" + dir + "/none\": No such file"),
             std::string::npos)
      << Msg_GetPending();
   Msg_Reset();
   // Names match without regard to case, and a null name gives the unknown type.
   EXPECT_EQ(HostMouse_TypeByName("INTELLIMOUSE PS/2"), HOSTMOUSE_IMPS2);
   EXPECT_EQ(HostMouse_TypeByName(nullptr), HOSTMOUSE_UNKNOWN);
}

} // namespace
