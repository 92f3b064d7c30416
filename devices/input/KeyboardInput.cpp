/*
 * KeyboardInput.cpp --
 *
 *    The keyboard and mouse side of the controller: key events with the
 *    fake shift codes of the grey keys, conversion to scan code set 1 or
 *    2, typematic repeat, and PS/2 mouse packets.
 */
#include <cstdlib>
#include <cstring>

#include "devices/input/Keyboard.h"

namespace {

// Turns host key and pointer events into the byte streams a PS/2 keyboard and mouse would send. A
// key event updates the repeat state, collects fake shift bytes and the key's own bytes in one
// buffer, and queues that buffer as a unit before the controller output is refreshed. The held-key
// vector tracks real keys as well as the two fake shifts, so each event is built from what earlier
// ones left behind. The typematic poll feeds a held key back through the same path, while mouse
// movement becomes three-byte packets in a separate queue.
enum : Scancode {
   SC_LSHIFT = 0x2A,
   SC_RSHIFT = 0x36,
   SC_LCTRL = 0x1D,
   SC_RCTRL = 0x11D,
   SC_LALT = 0x38,
   SC_RALT = 0x138,
   SC_GL = 0x12A,
   SC_GR = 0x136,
   SC_NUMLOCK = 0x45,
   SC_KPSLASH = 0x135,
   SC_PRTSC = 0x137,
   SC_PAUSE = 0x100,
   SC_SYSRQ = 0x54,
   SC_BREAK = 0x146,
   SC_ERROR = 0x200,
};

// These share their low seven bits with keypad keys: 0x147 and 0x47 differ only in the E0 prefix.
// A driver that ignores the prefix would apply Num Lock to them, which the fake shifts counteract.
const Scancode kGreyKeys[] = {0x147, 0x148, 0x149, 0x14B, 0x14D, 0x14F, 0x150, 0x151, 0x152, 0x153};

// Repeat period in microseconds, indexed by the low five bits of the typematic byte: index 0 is
// about 30 repeats a second, index 31 is two.
const uint32_t kRepeatUs[32] = {
   33333,  37453,  41666,  45871,  50000,  54054,  58479,  62500,  66666,  75187,  83333,
   91743,  100000, 108695, 116279, 125000, 133333, 149253, 166666, 181818, 200000, 217391,
   232558, 250000, 270270, 303030, 333333, 370370, 400000, 434782, 476190, 500000,
};

/* Set-1 code to set-2 code (bit 8: E0 prefix); 0 sends nothing. */
struct Set2Entry {
   Scancode code;
   uint16_t set2;
};
const Set2Entry kSet2[] = {
   {0x01, 0x76},   {0x02, 0x16},   {0x03, 0x1E},   {0x04, 0x26},   {0x05, 0x25},   {0x06, 0x2E},
   {0x07, 0x36},   {0x08, 0x3D},   {0x09, 0x3E},   {0x0A, 0x46},   {0x0B, 0x45},   {0x0C, 0x4E},
   {0x0D, 0x55},   {0x0E, 0x66},   {0x0F, 0x0D},   {0x10, 0x15},   {0x11, 0x1D},   {0x12, 0x24},
   {0x13, 0x2D},   {0x14, 0x2C},   {0x15, 0x35},   {0x16, 0x3C},   {0x17, 0x43},   {0x18, 0x44},
   {0x19, 0x4D},   {0x1A, 0x54},   {0x1B, 0x5B},   {0x1C, 0x5A},   {0x1D, 0x14},   {0x1E, 0x1C},
   {0x1F, 0x1B},   {0x20, 0x23},   {0x21, 0x2B},   {0x22, 0x34},   {0x23, 0x33},   {0x24, 0x3B},
   {0x25, 0x42},   {0x26, 0x4B},   {0x27, 0x4C},   {0x28, 0x52},   {0x29, 0x0E},   {0x2A, 0x12},
   {0x2B, 0x5D},   {0x2C, 0x1A},   {0x2D, 0x22},   {0x2E, 0x21},   {0x2F, 0x2A},   {0x30, 0x32},
   {0x31, 0x31},   {0x32, 0x3A},   {0x33, 0x41},   {0x34, 0x49},   {0x35, 0x4A},   {0x36, 0x59},
   {0x37, 0x7C},   {0x38, 0x11},   {0x39, 0x29},   {0x3A, 0x58},   {0x3B, 0x05},   {0x3C, 0x06},
   {0x3D, 0x04},   {0x3E, 0x0C},   {0x3F, 0x03},   {0x40, 0x0B},   {0x41, 0x83},   {0x42, 0x0A},
   {0x43, 0x01},   {0x44, 0x09},   {0x45, 0x77},   {0x46, 0x7E},   {0x47, 0x6C},   {0x48, 0x75},
   {0x49, 0x7D},   {0x4A, 0x7B},   {0x4B, 0x6B},   {0x4C, 0x73},   {0x4D, 0x74},   {0x4E, 0x79},
   {0x4F, 0x69},   {0x50, 0x72},   {0x51, 0x7A},   {0x52, 0x70},   {0x53, 0x71},   {0x54, 0x84},
   {0x57, 0x78},   {0x58, 0x07},   {0x11C, 0x15A}, {0x11D, 0x114}, {0x12A, 0x112}, {0x135, 0x14A},
   {0x136, 0x159}, {0x137, 0x17C}, {0x138, 0x111}, {0x146, 0x17E}, {0x147, 0x16C}, {0x148, 0x175},
   {0x149, 0x17D}, {0x14B, 0x16B}, {0x14D, 0x174}, {0x14F, 0x169}, {0x150, 0x172}, {0x151, 0x17A},
   {0x152, 0x170}, {0x153, 0x171}, {0x15B, 0x11F}, {0x15C, 0x127}, {0x15D, 0x12F}, {0x200, 0xFF},
};

// Expands the pair list into a directly indexed table on the first call. Codes missing from the
// list stay zero, and the table needs 0x201 slots because the error code 0x200 is itself an index.
uint16_t
KbdSet2(Scancode code)
{
   static uint16_t table[0x201];
   static bool built;
   if (!built) {
      for (const Set2Entry &e : kSet2) {
         table[e.code] = e.set2;
      }
      built = true;
   }
   return code <= 0x200 ? table[code] : 0;
}


bool
KbdHeld(const KeyboardController *k, Scancode code)
{
   return code < KBD_KEYSTATE_BITS && (k->keyState->vector[code / 32] >> (code % 32) & 1);
}


void
KbdMark(KeyboardController *k, Scancode code, bool on)
{
   /* The error code 0x200 lies beyond the vector and is not tracked. */
   if (code >= KBD_KEYSTATE_BITS) {
      return;
   }
   uint32_t bit = 1u << (code % 32);
   if (on) {
      k->keyState->vector[code / 32] |= bit;
   } else {
      k->keyState->vector[code / 32] &= ~bit;
   }
}


// Gathers all bytes of one key event, so that fake shifts and the key they belong to enter the
// queue in a single call.
struct KeyBuffer {
   uint8_t bytes[64];
   uint32_t n;
};


void
KbdSend(const KeyboardController *k, KeyBuffer *buf, Scancode code, bool down)
{
   // The longest sequence KeyboardConvert writes is five bytes, the set-2 release of Pause.
   uint8_t out[8];
   int n = KeyboardConvert(k, code, down, out);
   for (int i = 0; i < n && buf->n < sizeof buf->bytes; i++) {
      buf->bytes[buf->n++] = out[i];
   }
}


// Marks and sends together, so the vector keeps matching the shift state that the emitted bytes
// describe.
void
KbdFake(KeyboardController *k, KeyBuffer *buf, Scancode fake, bool down)
{
   KbdMark(k, fake, down);
   KbdSend(k, buf, fake, down);
}


// Brings the shift state the guest has been told about back in line with the real shift keys.
// SC_GL and SC_GR hold the told state, SC_LSHIFT and SC_RSHIFT the physical one. Presses go out
// before releases, so changing from one side to the other leaves no moment without shift.
void
KbdAlignShifts(KeyboardController *k, KeyBuffer *buf)
{
   if (KbdHeld(k, SC_LSHIFT) && !KbdHeld(k, SC_GL)) {
      KbdFake(k, buf, SC_GL, true);
   }
   if (KbdHeld(k, SC_RSHIFT) && !KbdHeld(k, SC_GR)) {
      KbdFake(k, buf, SC_GR, true);
   }
   if (!KbdHeld(k, SC_RSHIFT) && KbdHeld(k, SC_GR)) {
      KbdFake(k, buf, SC_GR, false);
   }
   if (!KbdHeld(k, SC_LSHIFT) && KbdHeld(k, SC_GL)) {
      KbdFake(k, buf, SC_GL, false);
   }
}


// Makes the guest see both shifts up, even when a real one is held; a later KbdAlignShifts presses
// it again.
void
KbdReleaseFakes(KeyboardController *k, KeyBuffer *buf)
{
   if (KbdHeld(k, SC_GR)) {
      KbdFake(k, buf, SC_GR, false);
   }
   if (KbdHeld(k, SC_GL)) {
      KbdFake(k, buf, SC_GL, false);
   }
}


bool
KbdIsGrey(Scancode code)
{
   for (Scancode g : kGreyKeys) {
      if (g == code) {
         return true;
      }
   }
   return false;
}


// Builds one movement packet, or drops the event, buttons included, while the controller or the
// mouse itself is disabled.
void
KbdPacket(KeyboardController *k, int32_t dx, int32_t dy, uint8_t buttons)
{
   if ((k->ram[0] & KBD_MODE_DISABLE_MOUSE) || !k->mouseEnabled) {
      return;
   }
   k->mouseButtons = buttons;
   // Each axis is a nine-bit two's complement number whose sign bit travels in the first byte.
   // Movement beyond the range is cut off, not carried into another packet.
   auto clamp = [](int32_t v) { return v < -256 ? -256 : v > 255 ? 255 : v; };
   int32_t cx = clamp(dx), cy = clamp(dy);
   // Bit 3 is set in every first byte. With the left button down, dx = -1 and dy = 2 give 0x19,
   // 0xFF, 0x02.
   uint8_t p[3] = {(uint8_t)(buttons | 0x08 | (cx < 0 ? 0x10 : 0) | (cy < 0 ? 0x20 : 0)),
                   (uint8_t)(cx & 0xFF), (uint8_t)(cy & 0xFF)};
   if (KbdQueuePutN(&k->mouseQueue, p, 3)) {
      KeyboardUpdateOutput(k, false);
   }
}


int32_t
Sign(int32_t v)
{
   return (v > 0) - (v < 0);
}
int32_t
Abs(int32_t v)
{
   return v < 0 ? -v : v;
}

} // namespace


// Writes the bytes for one key change to out and returns their count, zero if set 2 has no such
// key. The translate bit selects set 1. Set 1 marks a release with bit 7, so 0x1E becomes 0x9E;
// set 2 inserts F0 after any E0, so releasing 0x147 gives E0 F0 6C.
int
KeyboardConvert(const KeyboardController *k, Scancode code, bool down, uint8_t *out)
{
   int n = 0;
   if (k->ram[0] & KBD_MODE_TRANSLATE) {
      if (code == SC_PAUSE) {
         const uint8_t press[3] = {0xE1, 0x1D, 0x45}, release[3] = {0xE1, 0x9D, 0xC5};
         memcpy(out, down ? press : release, 3);
         return 3;
      }
      if (code & 0x100) {
         out[n++] = 0xE0;
      }
      out[n++] = (uint8_t)((code & 0x7F) | (down ? 0 : 0x80));
      return n;
   }
   if (code == SC_PAUSE) {
      const uint8_t press[3] = {0xE1, 0x14, 0x77}, release[5] = {0xE1, 0xF0, 0x14, 0xF0, 0x77};
      memcpy(out, down ? press : release, down ? 3 : 5);
      return down ? 3 : 5;
   }
   uint16_t e = KbdSet2(code);
   if (e == 0) {
      return 0;
   }
   if (e & 0x100) {
      out[n++] = 0xE0;
   }
   if (!down) {
      out[n++] = 0xF0;
   }
   out[n++] = (uint8_t)e;
   return n;
}


void
Keyboard_KeyEvent(KeyboardController *k, Scancode code, uint8_t down)
{
   if (k == nullptr || code == 0) {
      return;
   }
   // A repeated press of the same key keeps its timestamp and repeat phase, which the typematic
   // poll relies on. Releasing a key other than the latest one does not stop the repeat.
   if (down) {
      if (code != k->lastKey) {
         k->lastKey = code;
         k->lastKeyTime = KeyboardMonotonicUs();
         k->repeating = 0;
      }
   } else if (code == k->lastKey) {
      k->lastKey = 0;
   }
   KeyBuffer buf = {{0}, 0};
   if (down) {
      // Fakes left by an earlier grey key are undone first, so that an ordinary key pressed
      // meanwhile is not seen as shifted.
      KbdAlignShifts(k, &buf);
      if (code == SC_KPSLASH) {
         KbdReleaseFakes(k, &buf);
      } else if (code == SC_PRTSC) {
         if (!KbdHeld(k, SC_LALT) && !KbdHeld(k, SC_RALT) && !KbdHeld(k, SC_GL) &&
             !KbdHeld(k, SC_GR) && !KbdHeld(k, SC_LCTRL) && !KbdHeld(k, SC_RCTRL)) {
            KbdFake(k, &buf, SC_GL, true);
         }
      } else if (KbdIsGrey(code)) {
         // With Num Lock on and no shift seen, 0x147 goes out in set 1 as E0 2A E0 47. With Num
         // Lock off and left shift held, it goes out as E0 AA E0 47.
         if (k->numLock) {
            if (!KbdHeld(k, SC_GL) && !KbdHeld(k, SC_GR)) {
               KbdFake(k, &buf, SC_GL, true);
            }
         } else {
            KbdReleaseFakes(k, &buf);
         }
      }
   }
   // Alt and Ctrl change which code is sent and marked as held, while lastKey keeps the original
   // code, so a repeat goes through this choice again.
   Scancode sent = code;
   if (code == SC_PRTSC && (KbdHeld(k, SC_LALT) || KbdHeld(k, SC_RALT))) {
      sent = SC_SYSRQ;
   } else if (code == SC_PAUSE && (KbdHeld(k, SC_LCTRL) || KbdHeld(k, SC_RCTRL))) {
      sent = SC_BREAK;
   }
   KbdSend(k, &buf, sent, down != 0);
   KbdMark(k, sent, down != 0);
   if (down) {
      if (code == SC_NUMLOCK) {
         k->numLock = !k->numLock;
      }
   }
   // A real shift key has already told the guest about the shift, so the matching fake is only
   // marked, without sending bytes.
   if (code == SC_LSHIFT) {
      KbdMark(k, SC_GL, down != 0);
   } else if (code == SC_RSHIFT) {
      KbdMark(k, SC_GR, down != 0);
   }
   // The release goes out before the shifts are restored, so the key goes up under the same shift
   // state it was pressed with.
   if (!down && (code == SC_KPSLASH || code == SC_PRTSC || KbdIsGrey(code))) {
      KbdAlignShifts(k, &buf);
   }
   // Only the bytes are discarded while the keyboard is disabled; held keys and Num Lock have been
   // updated above and stay current.
   if (!(k->ram[0] & KBD_MODE_DISABLE_KBD) && k->keyboardEnabled) {
      if (KbdQueuePutN(&k->keyboardQueue, buf.bytes, buf.n)) {
         KeyboardUpdateOutput(k, false);
      }
   }
}


void
Keyboard_MouseEvent(KeyboardController *k, int32_t dx, int32_t dy, int32_t, uint8_t left,
                    uint8_t middle, uint8_t right)
{
   if (k == nullptr) {
      return;
   }
   uint8_t buttons = (uint8_t)((left ? 0x01 : 0) | (right ? 0x02 : 0) | (middle ? 0x04 : 0));
   // Splits a move into steps of at most one unit per axis, following a straight line. For dx = 3,
   // dy = 1 the packets are (1,0), (1,0), (1,1). The longer axis is the divisor, so it cannot be
   // zero here; a pure button change skips the loop and sends one packet.
   if (k->smallMoves != nullptr && *k->smallMoves && (dx != 0 || dy != 0)) {
      int32_t sx = Sign(dx), sy = Sign(dy), x = 0, y = 0;
      while (x != dx || y != dy) {
         int32_t px = x, py = y;
         if (Abs(dx) > Abs(dy)) {
            x += sx;
            if (Abs(dy * x / dx) > Abs(y)) {
               y += sy;
            }
         } else {
            y += sy;
            if (Abs(dx * y / dy) > Abs(x)) {
               x += sx;
            }
         }
         KbdPacket(k, x - px, y - py, buttons);
      }
      return;
   }
   KbdPacket(k, dx, dy, buttons);
}


// Queues ready-made mouse bytes unchanged, without touching mouseButtons. The count is tested
// before the cast, since a negative one would turn into a huge length.
void
Keyboard_MouseBytes(KeyboardController *k, const uint8_t *bytes, int n)
{
   if (k == nullptr || n < 1 || (k->ram[0] & KBD_MODE_DISABLE_MOUSE) || !k->mouseEnabled) {
      return;
   }
   if (KbdQueuePutN(&k->mouseQueue, bytes, (uint32_t)n)) {
      KeyboardUpdateOutput(k, false);
   }
}


void
KeyboardTypematicPoll(void *data)
{
   KeyboardController *k = static_cast<KeyboardController *>(data);
   KeyboardUpdateOutput(k, true);
   if (k->lastKey == 0) {
      return;
   }
   uint64_t now = KeyboardMonotonicUs();
   uint64_t delay;
   if (!k->repeating) {
      // Bits 5 and 6 select an initial delay of 250 to 1000 ms. A typematic byte of 0x2B waits
      // 500000 us first and then repeats every 91743 us. A configured minimum can only lengthen
      // the first wait.
      delay = 250000ull * (((k->typematic >> 5) & 3) + 1);
      if (k->typematicMinDelay != nullptr && *k->typematicMinDelay > 0 &&
          (uint64_t)*k->typematicMinDelay > delay) {
         delay = (uint64_t)*k->typematicMinDelay;
      }
   } else {
      delay = kRepeatUs[k->typematic & 0x1F];
   }
   if (now < k->lastKeyTime + delay) {
      return;
   }
   Scancode key = k->lastKey;
   uint64_t stamp = k->lastKeyTime;
   // If the host reports the key as up, repeating stops, but no release is queued and the key
   // stays marked as held.
   if (!KeyboardHostKeyDown()) {
      k->lastKey = 0;
      return;
   }
   // The key and its timestamp are compared again in case the host query changed them. Counting
   // from now rather than from the missed deadline keeps a late poll from causing a burst of
   // repeats.
   if (k->lastKey == key && k->lastKeyTime == stamp) {
      k->repeating = 1;
      k->lastKeyTime = now;
      Keyboard_KeyEvent(k, key, 1);
   }
}
