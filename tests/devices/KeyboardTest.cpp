/*
 * KeyboardTest.cpp --
 *
 *    The keyboard controller's command set, the order and pacing of the
 *    byte streams, scan code conversion with fake shifts, mouse packets,
 *    typematic repeat and the checkpoint group.
 */
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "core/boundary/Poll.h"
#include "devices/input/Keyboard.h"
#include "devices/platform/A20.h"
#include "lib/config/Config.h"

namespace {

uint32_t hostLeds;
bool hostKeyDown;
void
TestLeds(uint32_t bits)
{
   hostLeds = bits;
}
bool
TestKeyDown(void)
{
   return hostKeyDown;
}
uint64_t
TestMonotonic(void)
{
   return DeviceTest::realUs;
}
const KeyboardHostOps testOps = {TestLeds, TestKeyDown, TestMonotonic};

typedef std::vector<uint8_t> Bytes;

class KeyboardTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      Keyboard_SetHostOps(&testOps);
      hostKeyDown = false;
      ASSERT_TRUE(A20_PowerOn(vm));
      ASSERT_TRUE(Keyboard_PowerOn(vm));
      k = vm->keyboard;
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown();
      Keyboard_SetHostOps(nullptr);
      Config_SetLong(100, "keyboard.keyboardWait");
      Config_SetBool(FALSE, "mouse.smallMoves");
   }
   void
   Command(uint8_t cmd)
   {
      Out(0x64, cmd);
   }
   void
   Data(uint8_t v)
   {
      Out(0x60, v);
   }
   void
   SetMode(uint8_t mode)
   {
      Command(0x60);
      Data(mode);
   }
   /* Reads every byte on offer, letting virtual time pass between bytes. */
   Bytes
   Drain(uint64_t stepUs = 1000)
   {
      Bytes out;
      for (int guard = 0; guard < 100; guard++) {
         AdvanceVirtual(stepUs);
         RunPoll();
         if (!(In(0x64) & 1)) {
            break;
         }
         out.push_back((uint8_t)In(0x60));
      }
      return out;
   }
   Bytes
   Key(Scancode code, bool down)
   {
      Keyboard_KeyEvent(k, code, down);
      return Drain();
   }

   KeyboardController *k = nullptr;
};

TEST_F(KeyboardTest, NothingUntilTheKeyboardIsEnabled)
{
   EXPECT_EQ(In(0x64) & 1, 0u);
   Command(0x20);
   EXPECT_EQ(Drain(), Bytes({0x74}));
   SetMode(0x45); // keyboard enabled with its interrupt
   EXPECT_TRUE(Line(1));
   EXPECT_EQ(In(0x60), 0xAAu);
   EXPECT_FALSE(Line(1));
   Command(0x20);
   EXPECT_EQ(Drain(), Bytes({0x45}));
}

TEST_F(KeyboardTest, ControllerCommands)
{
   struct {
      uint8_t cmd;
      Bytes reply;
   } cases[] = {
      {0xA9, {0x00}}, {0xAA, {0x55}}, {0xAB, {0x00}}, {0xC0, {0x00}}, {0xE0, {0x00}},
      {0xA4, {0xF1}}, {0xD0, {0x02}}, {0xF0, {}},     {0x21, {0x00}}, {0xAC, Bytes(16, 0x00)},
   };
   for (auto &c : cases) {
      Command(c.cmd);
      EXPECT_EQ(Drain(), c.reply) << std::hex << (int)c.cmd;
   }
   EXPECT_TRUE(In(0x64) & KBD_STAT_SYS);
   EXPECT_TRUE(In(0x64) & KBD_STAT_CMD);

   /* Password: bytes up to a zero, then installed. */
   Command(0xA5);
   for (uint8_t b : {0x12, 0x34, 0x00}) {
      Data(b);
   }
   Command(0xA4);
   EXPECT_EQ(Drain(), Bytes({0xFA}));

   /* A20 through the output port and the gate commands. */
   struct {
      uint8_t cmd;
      int data;
      Bytes read;
   } a20[] = {{0xD1, 0x00, {0x00}}, {0xDF, -1, {0x02}}, {0xDD, -1, {0x00}}, {0xD1, 0x02, {0x02}}};
   for (auto &s : a20) {
      Command(s.cmd);
      if (s.data >= 0) {
         Data((uint8_t)s.data);
      }
      Command(0xD0);
      EXPECT_EQ(Drain(), s.read) << std::hex << (int)s.cmd;
   }
   TakeActions();
   Command(0xFE);
   EXPECT_EQ(CountActions(MACTION_RESET_CPU), 1);
}

TEST_F(KeyboardTest, KeyboardCommandReplies)
{
   SetMode(0x44);
   EXPECT_EQ(Drain(), Bytes({0xAA}));
   struct {
      Bytes in, out;
   } cases[] = {
      {{0xFF}, {0xFA, 0xAA}},
      {{0xF2}, {0xFA, 0xAB, 0x41}},
      {{0xEE}, {0xEE}},
      {{0xFE}, {0x01}},
      {{0x12}, {0xFA}},
      {{0xED, 0x07}, {0xFA, 0xFA}},
      {{0xF3, 0x1F}, {0xFA, 0xFA}},
      {{0xF0, 0x02}, {0xFA, 0xFA}},
      {{0xF4}, {0xFA}},
   };
   for (auto &c : cases) {
      for (uint8_t b : c.in) {
         Data(b);
      }
      EXPECT_EQ(Drain(), c.out) << std::hex << (int)c.in[0];
   }
   EXPECT_EQ(hostLeds, 7u);
   EXPECT_EQ(k->typematic, 0x1F);
   Data(0xF6);
   Drain();
   EXPECT_EQ(k->leds, 0);
   EXPECT_EQ(k->typematic, 0x2B);
}

TEST_F(KeyboardTest, MouseCommandsAndStatus)
{
   SetMode(0x44);
   Drain();
   struct {
      Bytes in, out;
   } cases[] = {
      {{0xF4}, {0xFA}},
      {{0xE8, 0x03}, {0xFA}},
      {{0xF3, 0x64}, {0xFA}},
      {{0xE7}, {0xFA}},
      {{0xE9}, {0xFA, 0x30, 0x03, 0x64}},
      {{0xF2}, {0xFA, 0x00}},
      {{0xFF}, {0xFA, 0xAA, 0x00}},
   };
   for (auto &c : cases) {
      Bytes got;
      for (uint8_t b : c.in) {
         Command(0xD4);
         Data(b);
         Bytes part = Drain();
         got.insert(got.end(), part.begin(), part.end());
      }
      /* An argument byte is acknowledged as well. */
      Bytes want = c.out;
      if (c.in.size() == 2) {
         want.push_back(0xFA);
      }
      EXPECT_EQ(got, want) << std::hex << (int)c.in[0];
   }
   EXPECT_EQ(k->mouseEnabled, 0);
}

TEST_F(KeyboardTest, ControllerThenKeyboardThenMouse)
{
   SetMode(0x47);
   Drain();
   Command(0xD4);
   Data(0xF4);
   Drain();
   /* Queue all three streams behind a controller reply that is not read yet. */
   SetMode(0x47);
   Command(0xA9);
   for (uint8_t b : {0x09, 0x01, 0x01}) {
      Command(0xD3); // as if the mouse sent it
      Data(b);
   }
   Command(0xD2);
   Data(0x99); // as if the keyboard sent it
   Bytes got;
   std::vector<uint8_t> fromMouse;
   for (int i = 0; i < 6; i++) {
      AdvanceVirtual(1000);
      RunPoll();
      uint8_t st = (uint8_t)In(0x64);
      if (!(st & 1)) {
         break;
      }
      fromMouse.push_back((st & KBD_STAT_MOUSE) != 0);
      got.push_back((uint8_t)In(0x60));
   }
   EXPECT_EQ(got, Bytes({0x00, 0x99, 0x09, 0x01, 0x01}));
   EXPECT_EQ(fromMouse, std::vector<uint8_t>({0, 0, 1, 1, 1}));
}

TEST_F(KeyboardTest, MouseOutputBytesComeBackWhileTheMouseIsDisabled)
{
   /* A guest's loopback probe of the mouse port runs with both ports disabled
    * and interrupts off, polling the status for the byte. */
   SetMode(0x74);
   Command(0xD3);
   Data(0x5A);
   EXPECT_EQ(In(0x64) & (KBD_STAT_OBF | KBD_STAT_MOUSE), KBD_STAT_OBF | KBD_STAT_MOUSE);
   EXPECT_EQ(In(0x60), 0x5Au);
   /* Only the written byte passes: nothing else is on offer until the keyboard
    * is enabled, when its own 0xAA comes. */
   AdvanceVirtual(1000);
   RunPoll();
   EXPECT_EQ(In(0x64) & KBD_STAT_OBF, 0u);
   /* The probe with the mouse port and its interrupt on. */
   SetMode(0x56);
   Command(0xD3);
   Data(0xA5);
   EXPECT_TRUE(Line(12));
   EXPECT_EQ(In(0x60), 0xA5u);
   EXPECT_FALSE(Line(12));
   SetMode(0x64);
   EXPECT_EQ(Drain(), Bytes({0xAA}));
}

TEST_F(KeyboardTest, KeyboardBytesArePacedByTheLiveWait)
{
   SetMode(0x44);
   Drain();
   Keyboard_KeyEvent(k, 0x1E, 1);
   Keyboard_KeyEvent(k, 0x1E, 0);
   EXPECT_EQ(In(0x60), 0x1Eu);
   AdvanceVirtual(99);
   RunPoll();
   EXPECT_EQ(In(0x64) & 1, 0u);
   AdvanceVirtual(1);
   RunPoll();
   EXPECT_EQ(In(0x64) & 1, 1u);
   Config_SetLong(500, "keyboard.keyboardWait");
   EXPECT_EQ(In(0x60), 0x9Eu);
   Keyboard_KeyEvent(k, 0x1E, 1);
   AdvanceVirtual(400);
   RunPoll();
   EXPECT_EQ(In(0x64) & 1, 0u);
   AdvanceVirtual(100);
   RunPoll();
   EXPECT_EQ(In(0x64) & 1, 1u);
}

TEST_F(KeyboardTest, MousePacketsArePacedAfterTheThirdByte)
{
   SetMode(0x44);
   Drain();
   Command(0xD4);
   Data(0xF4);
   Drain();
   Keyboard_MouseEvent(k, 1, 0, 0, 0, 0, 0);
   Keyboard_MouseEvent(k, 2, 0, 0, 0, 0, 0);
   Bytes first;
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(In(0x64) & 1) << i;
      first.push_back((uint8_t)In(0x60));
   }
   EXPECT_EQ(first, Bytes({0x08, 0x01, 0x00}));
   AdvanceVirtual(699);
   RunPoll();
   EXPECT_EQ(In(0x64) & 1, 0u);
   AdvanceVirtual(1);
   RunPoll();
   EXPECT_EQ(In(0x64) & 1, 1u);
   EXPECT_EQ(In(0x60), 0x08u);
}

TEST_F(KeyboardTest, ScanCodeSets)
{
   struct {
      uint8_t mode;
      Scancode code;
      Bytes press, release;
   } cases[] = {
      {0x04, 0x1E, {0x1C}, {0xF0, 0x1C}},
      {0x04, 0x11D, {0xE0, 0x14}, {0xE0, 0xF0, 0x14}},
      {0x04, 0x100, {0xE1, 0x14, 0x77}, {0xE1, 0xF0, 0x14, 0xF0, 0x77}},
      {0x04, 0x56, {}, {}},
      {0x04, 0x200, {0xFF}, {0xF0, 0xFF}},
      {0x44, 0x56, {0x56}, {0xD6}},
      {0x44, 0x100, {0xE1, 0x1D, 0x45}, {0xE1, 0x9D, 0xC5}},
      {0x44, 0x11C, {0xE0, 0x1C}, {0xE0, 0x9C}},
      {0x44, 0x200, {0x00}, {0x80}},
   };
   for (auto &c : cases) {
      SetMode(c.mode);
      Drain();
      EXPECT_EQ(Key(c.code, true), c.press) << std::hex << c.code << " mode " << (int)c.mode;
      EXPECT_EQ(Key(c.code, false), c.release) << std::hex << c.code;
   }
   /* A few set-2 table entries. */
   struct {
      Scancode code;
      Bytes bytes;
   } table[] = {{0x01, {0x76}},
                {0x58, {0x07}},
                {0x12A, {0xE0, 0x12}},
                {0x137, {0xE0, 0x7C}},
                {0x15B, {0xE0, 0x1F}},
                {0x54, {0x84}},
                {0x59, {}}};
   k->ram[0] = 0x04;
   for (auto &t : table) {
      uint8_t out[8];
      int n = KeyboardConvert(k, t.code, true, out);
      EXPECT_EQ(Bytes(out, out + n), t.bytes) << std::hex << t.code;
   }
}

TEST_F(KeyboardTest, FakeShiftsAroundGreyKeys)
{
   SetMode(0x44);
   Drain();
   EXPECT_EQ(Key(0x137, true), Bytes({0xE0, 0x2A, 0xE0, 0x37}));
   EXPECT_EQ(Key(0x137, false), Bytes({0xE0, 0xB7, 0xE0, 0xAA}));
   Key(0x45, true); // Num Lock on
   Key(0x45, false);
   EXPECT_EQ(Key(0x147, true), Bytes({0xE0, 0x2A, 0xE0, 0x47}));
   EXPECT_EQ(Key(0x147, false), Bytes({0xE0, 0xC7, 0xE0, 0xAA}));
   Key(0x45, true); // Num Lock off
   Key(0x45, false);
   EXPECT_EQ(Key(0x2A, true), Bytes({0x2A}));
   EXPECT_EQ(Key(0x147, true), Bytes({0xE0, 0xAA, 0xE0, 0x47}));
   EXPECT_EQ(Key(0x147, false), Bytes({0xE0, 0xC7, 0xE0, 0x2A}));
   Key(0x2A, false);

   /* Alt + Print Screen is SysRq; Ctrl + Pause is Break. */
   Key(0x38, true);
   EXPECT_EQ(Key(0x137, true), Bytes({0x54}));
   EXPECT_EQ(Key(0x137, false), Bytes({0xD4}));
   Key(0x38, false);
   Key(0x1D, true);
   EXPECT_EQ(Key(0x100, true), Bytes({0xE0, 0x46}));
   EXPECT_EQ(Key(0x100, false), Bytes({0xE0, 0xC6}));
   Key(0x1D, false);
   SetMode(0x04);
   Drain();
   Key(0x38, true);
   EXPECT_EQ(Key(0x137, true), Bytes({0x84}));
}

TEST_F(KeyboardTest, MouseMotionSmallMovesAndClamping)
{
   SetMode(0x44);
   Drain();
   Command(0xD4);
   Data(0xF4);
   Drain();
   Config_SetBool(TRUE, "mouse.smallMoves");
   Keyboard_MouseEvent(k, 3, -1, 0, 0, 0, 0);
   Bytes b = Drain(1000);
   ASSERT_EQ(b.size(), 9u);
   int sx = 0, sy = 0;
   for (size_t i = 0; i < b.size(); i += 3) {
      int dx = (int8_t)b[i + 1], dy = (int8_t)b[i + 2];
      EXPECT_LE(dx * dx, 1);
      EXPECT_LE(dy * dy, 1);
      sx += dx;
      sy += dy;
   }
   EXPECT_EQ(sx, 3);
   EXPECT_EQ(sy, -1);
   Config_SetBool(FALSE, "mouse.smallMoves");
   Keyboard_MouseEvent(k, 300, -300, 0, 1, 1, 1);
   EXPECT_EQ(Drain(1000), Bytes({0x07 | 0x08 | 0x20, 0xFF, 0x00}));
   Keyboard_MouseEvent(k, -300, 0, 0, 0, 0, 0);
   EXPECT_EQ(Drain(1000), Bytes({0x08 | 0x10, 0x00, 0x00}));
}

TEST_F(KeyboardTest, TypematicRepeatWhileHeld)
{
   SetMode(0x44);
   Drain();
   k->typematic = 0x20; // delay code 1: 500 ms; rate 0: 33333 us
   hostKeyDown = true;
   Keyboard_KeyEvent(k, 0x1E, 1);
   Drain();
   AdvanceReal(490000);
   RunPoll();
   EXPECT_EQ(Drain(), Bytes());
   AdvanceReal(10000);
   RunPoll();
   EXPECT_EQ(Drain(), Bytes({0x1E}));
   AdvanceReal(30000);
   RunPoll();
   EXPECT_EQ(Drain(), Bytes());
   AdvanceReal(10000);
   RunPoll();
   EXPECT_EQ(Drain(), Bytes({0x1E}));
   hostKeyDown = false;
   AdvanceReal(40000);
   RunPoll();
   EXPECT_EQ(Drain(), Bytes());
   EXPECT_EQ(k->lastKey, 0);
}

bool
KbdCb(CheckpointState *cs, void *d)
{
   return Keyboard_Checkpoint(cs, static_cast<Device *>(d));
}

TEST_F(KeyboardTest, CheckpointRoundTripKeepsQueuesInOrder)
{
   SetMode(0x44);
   Drain();
   k->keyboardQueue.readPos = KBD_QUEUE_SIZE - 1;
   k->keyboardQueue.writePos = KBD_QUEUE_SIZE - 1;
   Keyboard_KeyEvent(k, 0x1E, 1); // wraps in the ring
   Keyboard_KeyEvent(k, 0x30, 1);
   k->leds = 5;
   ASSERT_TRUE(SaveGroup("Keyboard", KbdCb, k));
   KbdQueueClear(&k->keyboardQueue);
   k->leds = 0;
   k->ram[0] = 0;
   k->status = 0;
   ASSERT_TRUE(RestoreGroup("Keyboard", KbdCb, k));
   EXPECT_EQ(k->ram[0], 0x44);
   EXPECT_EQ(hostLeds, 5u);
   EXPECT_EQ(Drain(), Bytes({0x1E, 0x30}));
}

/*
 * Every saved register, RAM byte, key-state word and delay comes back, and
 * so do the bytes of the three queues (laid out from the ring's start, as
 * the restore rebuilds each ring).  Not compared: the queues' ring
 * positions, which the restore resets; keyState's bits and words, the
 * vector's fixed sizes, read only to check the file's layout; lastKey,
 * lastKeyTime and repeating, the host's typematic repeat, which the
 * restore stops on purpose; the configuration pointers and mouseWait,
 * set from the configuration at power-on; the queue names.
 */
TEST_F(KeyboardTest, CheckpointKeepsTheWholeRecord)
{
   const uint32_t queued = 16;
   std::vector<RecordField> f = {
      {"status", &k->status, 1},
      {"data", &k->data, 1},
      {"controllerCmdPending", &k->controllerCmdPending, 1},
      {"controllerCmd", &k->controllerCmd, 1},
      {"keyboardCmdPending", &k->keyboardCmdPending, 1},
      {"keyboardCmd", &k->keyboardCmd, 1},
      {"mouseWritePending", &k->mouseWritePending, 1},
      {"mouseCmdPending", &k->mouseCmdPending, 1},
      {"mouseCmd", &k->mouseCmd, 1},
      {"hasPassword", &k->hasPassword, 1},
      {"ram", k->ram, KBD_RAM_SIZE},
      {"keyboardEnabled", &k->keyboardEnabled, 1},
      {"keyboardIrq", &k->keyboardIrq, 1},
      {"leds", &k->leds, 1},
      {"typematic", &k->typematic, 1},
      {"keyState.vector", k->keyState->vector, sizeof k->keyState->vector},
      {"numLock", &k->numLock, 1},
      {"mouseEnabled", &k->mouseEnabled, 1},
      {"mouseIrq", &k->mouseIrq, 1},
      {"mouseScaling", &k->mouseScaling, 1},
      {"mouseResolution", &k->mouseResolution, 1},
      {"mouseSampleRate", &k->mouseSampleRate, 1},
      {"mouseButtons", &k->mouseButtons, 1}};
   KbdQueue *queues[] = {&k->controllerQueue, &k->keyboardQueue, &k->mouseQueue};
   for (KbdQueue *q : queues) {
      q->readPos = 0;
      q->writePos = queued;
      q->count = queued;
      f.push_back({std::string(q->name) + "Queue", q->data, queued});
   }
   EXPECT_EQ(RoundTripFields("Keyboard", KbdCb, k, f), std::vector<std::string>());
   for (KbdQueue *q : queues) {
      EXPECT_EQ(q->count, queued) << q->name;
   }

   /* The pending delays end at times on the virtual clock, which the
    * restore re-arms, so they get times ahead of now, not random bytes. */
   uint64_t now = Poll_GetVtime(vm);
   k->keyboardDelay = 1;
   k->keyboardDelayEnd = now + 5000;
   k->mouseDelay = 1;
   k->mouseDelayEnd = now + 7000;
   ASSERT_TRUE(SaveGroup("Keyboard", KbdCb, k));
   k->keyboardDelay = k->mouseDelay = 0;
   k->keyboardDelayEnd = k->mouseDelayEnd = 0;
   ASSERT_TRUE(RestoreGroup("Keyboard", KbdCb, k));
   EXPECT_EQ(k->keyboardDelay, 1);
   EXPECT_EQ(k->keyboardDelayEnd, now + 5000);
   EXPECT_EQ(k->mouseDelay, 1);
   EXPECT_EQ(k->mouseDelayEnd, now + 7000);
}

bool
OversizedQueue(CheckpointState *cs, void *)
{
   uint32_t count = 100000;
   CPT_Item32A(cs, "queueCount", 1, -1, &count);
   return true;
}

TEST_F(KeyboardTest, RestoreClampsQueueCounts)
{
   ASSERT_TRUE(SaveGroup("Keyboard", OversizedQueue, nullptr));
   ASSERT_TRUE(RestoreGroup("Keyboard", KbdCb, k));
   EXPECT_EQ(k->keyboardQueue.count, (uint32_t)KBD_QUEUE_SIZE);
   EXPECT_EQ(k->keyboardQueue.writePos, 0u);
}

} // namespace
