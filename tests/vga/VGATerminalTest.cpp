// The text-terminal back end: cursor-positioned cell output, cursor show and hide, the
// current values of its two settings, and typed characters as set-1 key strokes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/vga/VGA.h"
#include "display/vga/VGATerminal.h"
#include "lib/config/Config.h"
#include "lib/config/Dict.h"
#include "lib/msg/Msg.h"

namespace {

// Calls the VGATerm_Backend functions directly on a bare VGAShared block, with no machine behind
// it. A memory stream takes the place of the screen and a pipe that of the keyboard, so a test
// compares exact bytes: Written() returns what the drawing calls sent out, and keys holds the
// strokes the back end made from bytes put into the pipe. Output and input are separate settings,
// both off unless a test turns them on. Tests set them, and the locale, before PowerOn(), because
// the first screen clear and the choice of glyphs depend on them.
std::vector<std::vector<uint8_t>> keys;

// Copies the bytes and keeps one element per call, so tests can check how bytes are grouped into
// strokes as well as their order.
void
RecordKeys(VM *, const uint8_t *bytes, int n)
{
   keys.emplace_back(bytes, bytes + n);
}

class VGATerminalTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      out = open_memstream(&buf, &len);
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(pipe(fds), 0);
      VGATerm_SetStreams(fds[0], out);
      VGATerm_SetKeySink(RecordKeys);
      keys.clear();
      // Width counts two bytes per character cell, so 160 means 80 columns.
      b.bytesPerClock = 2;
      b.width = 160;
      b.height = 25;
   }
   void
   TearDown() override
   {
      // Power-off comes before the streams are detached and closed, since it may still write.
      // Tests that power off themselves clear the flag, which prevents a second power-off here.
      if (powered)
         VGATerm_Backend.powerOff(&b);
      VGATerm_SetStreams(0, nullptr);
      VGATerm_SetKeySink(nullptr);
      // Settings live in a global dictionary; without this, output or input enabled by one test
      // would stay on in the next.
      Dictionary_Clear(Config_GetLevel(CONFIG_CONFIG));
      // free() has to follow fclose(), because closing a memory stream can still update buf.
      fclose(out);
      free(buf);
      close(fds[0]);
      close(fds[1]);
   }
   void
   PowerOn()
   {
      ASSERT_TRUE(VGATerm_Backend.powerOn(&b, nullptr));
      powered = true;
   }
   // What was written since the last call.
   std::string
   Written()
   {
      // buf and len are only valid after a flush, and the buffer may have moved as it grew, so
      // both are read afresh on each call.
      fflush(out);
      std::string s(buf, len);
      std::string fresh = s.substr(seen);
      seen = s.size();
      return fresh;
   }
   void
   Draw(char ch, int col, int row)
   {
      VGATerm_Backend.drawChar(&b, (uint8_t)ch, 0x07, col, row);
   }

   VGAShared b{};
   FILE *out = nullptr;
   char *buf = nullptr;
   size_t len = 0, seen = 0;
   int fds[2] = {-1, -1};
   bool powered = false;
};

TEST_F(VGATerminalTest, NothingIsWrittenOrReadByDefault)
{
   PowerOn();
   EXPECT_EQ(b.terminalState, 1u);
   Draw('A', 0, 0);
   VGATerm_Backend.placeCursor(&b, 3, 3);
   VGATerm_Backend.tickStart(&b);
   VGATerm_Backend.suspend(&b, false);
   // With a byte waiting in the pipe, the empty key list shows that the setting holds input back,
   // not a lack of typing.
   ASSERT_EQ(write(fds[1], "a", 1), 1);
   VGATerm_Backend.modeChanged(&b);
   EXPECT_EQ(Written(), "");
   EXPECT_TRUE(keys.empty());
}

TEST_F(VGATerminalTest, CellsAndCursorWithPositioning)
{
   Config_SetBool(TRUE, "vga.term.enableOutput");
   setenv("LC_ALL", "C", 1); // a terminal without UTF-8
   PowerOn();
   unsetenv("LC_ALL");
   EXPECT_EQ(Written(), "\033[2J\033[H") << "cleared, with the cursor at the top left";
   Draw('A', 0, 0);
   Draw('B', 1, 0);
   EXPECT_EQ(Written(), "AB") << "the terminal's cursor is already there";
   // Terminal positions count from 1 and name the row first: column 5, row 3 becomes "4;6". Code
   // 0x01 follows without positioning and comes out as 0x7f.
   Draw('C', 5, 3);
   Draw('\x01', 6, 3);
   EXPECT_EQ(Written(), "\033[4;6HC\x7f");
   Draw('Z', 79, 3);
   Draw('Y', 0, 4);
   EXPECT_EQ(Written(), "\033[4;80HZ\033[5;1HY") << "after the last column the place is unknown";
   VGATerm_Backend.placeCursor(&b, 2, 2);
   // The repeated call adds nothing, since the cursor is already shown at that cell.
   VGATerm_Backend.placeCursor(&b, 2, 2);
   EXPECT_EQ(Written(), "\033[3;3H\033[?25h");
   VGATerm_Backend.placeCursor(&b, -1, 0);
   EXPECT_EQ(Written(), "\033[?25l");
   // Column 80 is one past the last, 79, and hides the cursor just as -1 does.
   VGATerm_Backend.placeCursor(&b, 80, 0);
   EXPECT_EQ(Written(), "\033[?25l");
   Draw('Q', 0, 0);
   EXPECT_EQ(Written(), "\033[1;1HQ");
   VGATerm_Backend.suspend(&b, true);
   EXPECT_EQ(Written(), "\033[26;0H\033[?25h");
   // The setting is read at each call.
   Config_SetBool(FALSE, "vga.term.enableOutput");
   Draw('R', 1, 0);
   EXPECT_EQ(Written(), "");
}

TEST_F(VGATerminalTest, CodePageGlyphsOnAUtf8Terminal)
{
   Config_SetBool(TRUE, "vga.term.enableOutput");
   setenv("LC_ALL", "C.UTF-8", 1);
   PowerOn();
   unsetenv("LC_ALL");
   Written();
   const struct {
      uint8_t code;
      const char *shown;
   } cases[] = {
      {'A', "A"},       {0x00, " "},      {0x01, "\u263A"}, {0x7F, "\u2302"},
      {0x82, "\u00E9"}, {0xB3, "\u2502"}, {0xC9, "\u2554"}, {0xDB, "\u2588"},
      {0xE1, "\u00DF"}, {0xFE, "\u25A0"}, {0xFF, " "},
   };
   // Moving one cell right each time keeps the terminal's cursor where the next glyph goes, so
   // only glyph bytes are written, with no positioning.
   int col = 0;
   for (const auto &c : cases) {
      VGATerm_Backend.drawChar(&b, c.code, 0x07, col++, 0);
      EXPECT_EQ(Written(), c.shown) << "code " << (int)c.code;
   }
}

std::string posted;
int
RecordPost(MsgSeverity, const char *, const char *text)
{
   posted += text;
   return 0;
}

TEST_F(VGATerminalTest, AMessageMakesTheNextTickDrawTheWholeScreenAgain)
{
   MsgCallbacks saved, mine{};
   Msg_GetCallbacks(&saved);
   mine.post = RecordPost;
   // Installed before power-on, so that the back end hooks in on top of RecordPost and has it to
   // give back at power-off.
   Msg_SetCallbacks(&mine);
   Config_SetBool(TRUE, "vga.term.enableOutput");
   b.clockWidth = 8;
   b.rowHeight = 16;
   PowerOn();
   Draw('A', 0, 0);
   VGATerm_Backend.tickStart(&b);
   Written();
   EXPECT_EQ(b.forceRedraw, 0);

   Msg_Post(MSG_WARNING, "msg.test", "Something happened\n");
   EXPECT_NE(posted.find("Something happened"), std::string::npos)
      << "still shown by the message layer";
   VGATerm_Backend.tickStart(&b);
   EXPECT_EQ(Written(), "\033[2J");
   EXPECT_EQ(b.forceRedraw, 1);
   EXPECT_EQ(b.changedBox[0], 0);
   EXPECT_EQ(b.changedBox[1], 0);
   EXPECT_EQ(b.changedBox[2], 160);
   EXPECT_EQ(b.changedBox[3], 25);
   Draw('A', 0, 0);
   EXPECT_EQ(Written(), "\033[1;1HA") << "where the message left the cursor is not trusted";

   VGATerm_Backend.powerOff(&b);
   powered = false;
   MsgCallbacks after;
   Msg_GetCallbacks(&after);
   EXPECT_EQ(after.post, RecordPost) << "power-off gives the message layer its hooks back";
   Msg_SetCallbacks(&saved);
}

// One inner vector per key stroke: press codes, then releases in reverse order, each release being
// the press code plus 0x80. 'Z' is Shift 0x2A, key 0x2C, then 0xAC and 0xAA.
struct KeyCase {
   const char *typed;
   std::vector<std::vector<uint8_t>> strokes;
};

TEST_F(VGATerminalTest, TypedCharactersBecomeKeyStrokes)
{
   Config_SetBool(TRUE, "vga.term.enableInput");
   PowerOn();
   const KeyCase cases[] = {
      {"a", {{0x1E, 0x9E}}},
      {"Z", {{0x2A, 0x2C, 0xAC, 0xAA}}},
      {"\n", {{0x1D, 0x24, 0xA4, 0x9D}}}, // Control-J
      {"\r", {{0x1C, 0x9C}}},
      {"\x7f", {{0x0E, 0x8E}}},
      {"\x1b[A", {{0x1A, 0x9A}, {0x2A, 0x1E, 0x9E, 0xAA}}}, // Escape has no key
      {"\x80 ", {{0x39, 0xB9}}},
      {"?0", {{0x2A, 0x35, 0xB5, 0xAA}, {0x0B, 0x8B}}},
   };
   for (const KeyCase &c : cases) {
      SCOPED_TRACE(c.typed);
      keys.clear();
      std::string s(c.typed);
      ASSERT_EQ(write(fds[1], s.data(), s.size()), (ssize_t)s.size());
      VGATerm_Backend.modeChanged(&b);
      EXPECT_EQ(keys, c.strokes);
   }
   // An empty pipe is no terminal in raw mode: reading must not wait.
   keys.clear();
   VGATerm_Backend.modeChanged(&b);
   EXPECT_TRUE(keys.empty());
}

TEST_F(VGATerminalTest, KeysAreReadAtEveryTickNotOnlyAtModeChanges)
{
   Config_SetBool(TRUE, "vga.term.enableInput");
   PowerOn();
   ASSERT_EQ(write(fds[1], "ab", 2), 2);
   VGATerm_Backend.tickStart(&b);
   EXPECT_EQ(keys, (std::vector<std::vector<uint8_t>>{{0x1E, 0x9E}, {0x30, 0xB0}}));
   keys.clear();
   VGATerm_Backend.tickStart(&b);
   EXPECT_TRUE(keys.empty()) << "nothing typed, nothing sent, no wait";
}

TEST_F(VGATerminalTest, PowerOffForgetsTheState)
{
   Config_SetBool(TRUE, "vga.term.enableOutput");
   PowerOn();
   // Output stays enabled in the configuration, so the silence after this comes from the cleared
   // state alone.
   VGATerm_Backend.powerOff(&b);
   powered = false;
   EXPECT_EQ(b.terminalState, 0u);
   Written();
   Draw('A', 0, 0);
   EXPECT_EQ(Written(), "");
}

} // namespace
