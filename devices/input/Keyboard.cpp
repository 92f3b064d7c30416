/*
 * Keyboard.cpp --
 *
 *    The keyboard controller: byte queues, output offering and delays,
 *    ports 0x60 and 0x64, the controller, keyboard and mouse command
 *    tables, power-on and the checkpoint group.
 */
#include "devices/input/Keyboard.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/GuestOS.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/Intr.h"
#include "core/MksServices.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/Poll.h"
#include "devices/platform/A20.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Emulates a PS/2 keyboard controller behind two I/O ports. Guest writes run commands or supply
// the data byte of an earlier one, and the answers go into three queues: controller, keyboard and
// mouse. KeyboardUpdateOutput offers one byte at a time by setting status bits and raising an
// interrupt line; KbdReadData takes the byte, lowers the line and has the next one offered. Delays
// in virtual time hold back keyboard and mouse bytes after a read. Code that queues bytes or
// changes the mode byte therefore has to be followed by KeyboardUpdateOutput.
const char kTag[] = "F(557)";
enum { DATA_PORT = 0x60, STATUS_PORT = 0x64 };

// Microseconds: 2 s and 5000 ns give 2000005.
uint64_t
KbdDefaultMonotonic(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}
/* The lights and the key state are the display front end's. */
void
KbdDefaultSetLeds(uint32_t bits)
{
   Mks().setLeds(bits);
}
bool
KbdDefaultIsLastKeyDown(void)
{
   return Mks().isLastKeyDown();
}
const KeyboardHostOps defaultOps = {KbdDefaultSetLeds, KbdDefaultIsLastKeyDown,
                                    KbdDefaultMonotonic};
// Never null, as Keyboard_SetHostOps puts the defaults back when it is given null, so callers need
// no check.
const KeyboardHostOps *hostOps = &defaultOps;


// Passes on changes only. The flag remembers the line's level, so raising a line that is already
// up does nothing; it has to be lowered before it can signal again.
void
KbdSetLine(KeyboardController *k, int line, uint8_t *flag, bool level)
{
   if (*flag != (uint8_t)level) {
      *flag = level;
      Intr_SetLine(k->vm, line, level);
   }
}


void KbdDelayDone(void *data);


// A wait of zero or less still sets the active flag. The delay ends at the first
// KeyboardUpdateOutput with expire set once the end time is reached, which the callback makes sure
// of. Callbacks of earlier delays are not removed, so several may be outstanding.
void
KbdStartDelay(KeyboardController *k, uint8_t *active, uint64_t *end, int32_t wait)
{
   uint64_t w = wait > 0 ? (uint64_t)wait : 0;
   *active = 1;
   *end = Poll_GetVtime(k->vm) + w;
   Poll_Callback(k->vm, KbdDelayDone, k, POLL_VTIME, (int64_t)w, nullptr);
}


// Does not know which delay it was set for. The update compares both end times with the clock, so
// a delay that is not yet due stays active.
void
KbdDelayDone(void *data)
{
   KeyboardUpdateOutput(static_cast<KeyboardController *>(data), true);
}


// Controller replies go ahead of keyboard and mouse bytes and are not held back by the disable
// bits or the delays.
void
KbdReply(KeyboardController *k, uint8_t b)
{
   KbdQueuePut(&k->controllerQueue, b);
}


void
KbdKeyboardByte(KeyboardController *k, uint8_t b)
{
   KbdQueuePut(&k->keyboardQueue, b);
}


// The bits are kept so that a restored checkpoint can set the lights again.
void
KbdSetLeds(KeyboardController *k, uint8_t bits)
{
   k->leds = bits;
   hostOps->setLeds(bits);
}


/* Controller commands written to port 0x64. */
typedef void (*KbdCommandFn)(KeyboardController *k, uint8_t cmd);

// The command table limits cmd to 0x20-0x3F, so the index runs from 0 to 31: 0x21 reads ram[1].
void
CmdReadRam(KeyboardController *k, uint8_t cmd)
{
   KbdReply(k, k->ram[cmd - 0x20]);
}
// Only notes the command. The next byte written to port 0x60 brings it to KbdControllerData.
void
CmdPendingData(KeyboardController *k, uint8_t cmd)
{
   k->controllerCmdPending = 1;
   k->controllerCmd = cmd;
}
void
CmdTestPassword(KeyboardController *k, uint8_t)
{
   KbdReply(k, k->hasPassword ? 0xFA : 0xF1);
}
// Forgets the old password first, then collects bytes until a zero arrives.
void
CmdLoadPassword(KeyboardController *k, uint8_t cmd)
{
   k->hasPassword = 0;
   CmdPendingData(k, cmd);
}
void
CmdEnableSecurity(KeyboardController *k, uint8_t)
{
   k->status |= KBD_STAT_UNLOCKED;
}
// ram[0] is the mode byte. Queued mouse bytes are not lost; KeyboardUpdateOutput holds them back
// while the bit is set.
void
CmdDisableMouse(KeyboardController *k, uint8_t)
{
   k->ram[0] |= KBD_MODE_DISABLE_MOUSE;
}
void
CmdEnableMouse(KeyboardController *k, uint8_t)
{
   k->ram[0] &= (uint8_t)~KBD_MODE_DISABLE_MOUSE;
}
void
CmdReplyZero(KeyboardController *k, uint8_t)
{
   KbdReply(k, 0x00);
}
// 0x55 is the controller's code for a passed test.
void
CmdSelfTest(KeyboardController *k, uint8_t)
{
   k->status |= KBD_STAT_SYS;
   KbdReply(k, 0x55);
}
void
CmdDump(KeyboardController *k, uint8_t)
{
   for (int i = 0; i < 16; i++) {
      KbdReply(k, 0x00);
   }
}
void
CmdDisableKbd(KeyboardController *k, uint8_t)
{
   k->ram[0] |= KBD_MODE_DISABLE_KBD;
}
void
CmdEnableKbd(KeyboardController *k, uint8_t)
{
   k->ram[0] &= (uint8_t)~KBD_MODE_DISABLE_KBD;
}
// Only the A20 state, bit 1, is reported; the other bits read as zero.
void
CmdReadOutputPort(KeyboardController *k, uint8_t)
{
   KbdReply(k, (uint8_t)(A20_Get(k->vm->a20) ? 0x02 : 0x00));
}
void
CmdA20Off(KeyboardController *k, uint8_t)
{
   A20_Set(k->vm->a20, 0);
}
void
CmdA20On(KeyboardController *k, uint8_t)
{
   A20_Set(k->vm->a20, 1);
}
void
CmdReset(KeyboardController *k, uint8_t)
{
   MonitorAction_Post(k->vm, MonitorAction{MACTION_RESET_CPU, 0, 0, 0});
}

// Both ends are inclusive, and the first matching range wins.
struct KbdCommandRange {
   uint8_t first, last;
   KbdCommandFn fn;
};
// The ranges do not overlap, and a command found in none of them has no handler to run. 0xD4 is
// missing on purpose: KbdWriteCommand deals with it itself.
const KbdCommandRange kControllerCommands[] = {
   {0x20, 0x3F, CmdReadRam},      {0x60, 0x7F, CmdPendingData},    {0xA4, 0xA4, CmdTestPassword},
   {0xA5, 0xA5, CmdLoadPassword}, {0xA6, 0xA6, CmdEnableSecurity}, {0xA7, 0xA7, CmdDisableMouse},
   {0xA8, 0xA8, CmdEnableMouse},  {0xA9, 0xA9, CmdReplyZero},      {0xAA, 0xAA, CmdSelfTest},
   {0xAB, 0xAB, CmdReplyZero},    {0xAC, 0xAC, CmdDump},           {0xAD, 0xAD, CmdDisableKbd},
   {0xAE, 0xAE, CmdEnableKbd},    {0xC0, 0xC0, CmdReplyZero},      {0xD0, 0xD0, CmdReadOutputPort},
   {0xD1, 0xD3, CmdPendingData},  {0xDD, 0xDD, CmdA20Off},         {0xDF, 0xDF, CmdA20On},
   {0xE0, 0xE0, CmdReplyZero},    {0xFE, 0xFE, CmdReset},
};


/* The data byte of a pending controller command. */
void
KbdControllerData(KeyboardController *k, uint8_t cmd, uint8_t v)
{
   // 0x60 writes ram[0], the mode byte, and so can switch interrupts or devices on and off; the
   // update at the end of KbdWriteData acts on the new value.
   if (cmd >= 0x60 && cmd <= 0x7F) {
      k->ram[cmd - 0x60] = v;
   } else if (cmd == 0xD1) {
      // Only bit 1 counts: 0xDF turns A20 on, 0xDD turns it off.
      A20_Set(k->vm->a20, (v >> 1) & 1);
   } else if (cmd == 0xD2) {
      KbdQueuePut(&k->keyboardQueue, v);
   } else if (cmd == 0xD3) {
      // Counts the bytes that must reach the guest even with the mouse disabled. A byte the full
      // queue refused is not counted.
      k->mouseForced += KbdQueuePut(&k->mouseQueue, v) ? 1 : 0;
   } else if (cmd == 0xA5 && v != 0) {
      // Each nonzero byte re-arms the command, and a zero ends it. The bytes themselves are not
      // stored, just the fact that a password exists.
      k->hasPassword = 1;
      k->controllerCmdPending = 1;
      k->controllerCmd = 0xA5;
   }
}


/* Mouse commands after 0xD4. */
void
KbdMouseCommand(KeyboardController *k, uint8_t v)
{
   KbdQueue *q = &k->mouseQueue;
   switch (v) {
   case 0xE6:
      k->mouseScaling = 1;
      break;
   case 0xE7:
      k->mouseScaling = 2;
      break;
   case 0xE8:
   case 0xF3:
      // The argument comes with the next byte sent to the mouse, and KbdMouseData takes it before
      // looking for a new command.
      k->mouseCmdPending = 1;
      k->mouseCmd = v;
      break;
   case 0xE9: {
      // The first byte holds the enabled bit and the scaling bit: an enabled mouse with 2:1
      // scaling reports 0x30.
      uint8_t reply[3] = {
         (uint8_t)((k->mouseEnabled ? 0x20 : 0) | (k->mouseScaling == 2 ? 0x10 : 0)),
         k->mouseResolution, k->mouseSampleRate};
      KbdQueuePutN(q, reply, 3);
      break;
   }
   case 0xF2:
      KbdQueuePut(q, 0x00);
      break;
   case 0xF4:
      k->mouseEnabled = 1;
      break;
   case 0xF5:
      k->mouseEnabled = 0;
      break;
   case 0xFF:
      k->mouseEnabled = 0;
      // After the 0xFA already queued by KbdMouseData, the guest reads 0xAA for a passed test and
      // then device ID 0x00.
      KbdQueuePut(q, 0xAA);
      KbdQueuePut(q, 0x00);
      break;
   default:
      break;
   }
}


// Each byte sent to the mouse discards its unread output first, so the acknowledge 0xFA is the
// next mouse byte the guest reads. It also re-enables the mouse, without which the reply would
// stay in the queue.
void
KbdMouseData(KeyboardController *k, uint8_t v)
{
   KbdQueueClear(&k->mouseQueue);
   // The bytes this counted have just been cleared.
   k->mouseForced = 0;
   k->ram[0] &= (uint8_t)~KBD_MODE_DISABLE_MOUSE;
   KbdQueuePut(&k->mouseQueue, 0xFA);
   if (k->mouseCmdPending) {
      if (k->mouseCmd == 0xE8) {
         k->mouseResolution = v;
      } else if (k->mouseCmd == 0xF3) {
         k->mouseSampleRate = v;
      }
      k->mouseCmdPending = 0;
      return;
   }
   KbdMouseCommand(k, v);
}


// Every argument is acknowledged, but only those of 0xED and 0xF3 have an effect; the others are
// dropped.
void
KbdKeyboardArgument(KeyboardController *k, uint8_t v)
{
   k->ram[0] &= (uint8_t)~KBD_MODE_DISABLE_KBD;
   KbdKeyboardByte(k, 0xFA);
   if (k->keyboardCmd == 0xED) {
      KbdSetLeds(k, v);
   } else if (k->keyboardCmd == 0xF3) {
      k->typematic = v;
   }
}


// Queues the replies in the order in which the guest reads them: 0xF2 gives 0xFA, 0xAB, 0x41.
// Re-enabling the keyboard first lets them out.
void
KbdKeyboardCommand(KeyboardController *k, uint8_t v)
{
   k->ram[0] &= (uint8_t)~KBD_MODE_DISABLE_KBD;
   // Clearing has to come before the acknowledge, which would otherwise be thrown away with the
   // old bytes.
   if ((v >= 0xF4 && v <= 0xFD) || v == 0xFF) {
      KbdQueueClear(&k->keyboardQueue);
   }
   // These two are answered by a byte of their own below instead of 0xFA.
   if (v != 0xEE && v != 0xFE) {
      KbdKeyboardByte(k, 0xFA);
   }
   // Back to the power-on values: lights off and the initial typematic setting.
   if (v == 0xF5 || v == 0xF6 || v == 0xFF) {
      KbdSetLeds(k, 0);
      k->typematic = 0x2B;
   }
   switch (v) {
   case 0xED:
   case 0xF0:
   case 0xF3:
   case 0xFB:
   case 0xFC:
   case 0xFD:
      k->keyboardCmdPending = 1;
      k->keyboardCmd = v;
      break;
   case 0xEE:
      KbdKeyboardByte(k, 0xEE);
      break;
   case 0xF2:
      KbdKeyboardByte(k, 0xAB);
      KbdKeyboardByte(k, 0x41);
      break;
   case 0xF4:
      k->keyboardEnabled = 1;
      break;
   case 0xF5:
      k->keyboardEnabled = 0;
      break;
   case 0xFE:
      KbdKeyboardByte(k, 0x01);
      break;
   case 0xFF:
      KbdKeyboardByte(k, 0xAA);
      break;
   default:
      break;
   }
}


// The status bits tell which side offered a byte, and the byte leaves its queue only now. With
// nothing offered, the last byte is returned again.
uint8_t
KbdReadData(KeyboardController *k)
{
   KeyboardUpdateOutput(k, true);
   switch (k->status & (KBD_STAT_OBF | KBD_STAT_MOUSE)) {
   case KBD_STAT_OBF:
      // Looks at the queues in the same order as KeyboardUpdateOutput. Both can be empty, as a
      // command may clear the keyboard queue after its byte was offered; k->data then keeps its
      // old value.
      if (k->controllerQueue.count > 0) {
         k->data = KbdQueueGet(&k->controllerQueue);
      } else if (k->keyboardQueue.count > 0) {
         k->data = KbdQueueGet(&k->keyboardQueue);
         // Only bytes from the keyboard start this delay; controller replies follow each other at
         // once.
         KbdStartDelay(k, &k->keyboardDelay, &k->keyboardDelayEnd, *k->keyboardWait);
      }
      k->status &= (uint8_t)~KBD_STAT_OBF;
      // Lowered before the next offer below, or KbdSetLine would see no change and the next byte
      // would raise no interrupt.
      KbdSetLine(k, KBD_IRQ, &k->keyboardIrq, false);
      break;
   case KBD_STAT_OBF | KBD_STAT_MOUSE:
      if (k->mouseQueue.count > 0) {
         k->data = KbdQueueGet(&k->mouseQueue);
         if (k->mouseForced > 0) {
            k->mouseForced--; /* one written with 0xD3 is used up */
         }
      }
      k->status &= (uint8_t) ~(KBD_STAT_OBF | KBD_STAT_MOUSE);
      KbdSetLine(k, MOUSE_IRQ, &k->mouseIrq, false);
      // Mouse packets are three bytes long, so the pause falls between packets: with 6 bytes
      // queued, the third read leaves 3 and starts it.
      if (k->mouseWait != 0 && k->mouseQueue.count % 3 == 0) {
         KbdStartDelay(k, &k->mouseDelay, &k->mouseDelayEnd, k->mouseWait);
      }
      break;
   default:
      break;
   }
   uint8_t v = k->data;
   // Without expire, so that a delay just started holds even when it is zero long; it ends at a
   // later port read or in its callback.
   KeyboardUpdateOutput(k, false);
   return v;
}


// A waiting command claims the byte in a fixed order: controller, mouse, keyboard. A byte nobody
// waits for is a new keyboard command.
void
KbdWriteData(KeyboardController *k, uint8_t v)
{
   k->status &= (uint8_t)~KBD_STAT_CMD;
   if (k->controllerCmdPending) {
      // Cleared before the call, because the handler may set it again for a further byte, as 0xA5
      // does.
      k->controllerCmdPending = 0;
      KbdControllerData(k, k->controllerCmd, v);
   } else if (k->mouseWritePending) {
      k->mouseWritePending = 0;
      KbdMouseData(k, v);
   } else if (k->keyboardCmdPending) {
      k->keyboardCmdPending = 0;
      KbdKeyboardArgument(k, v);
   } else {
      KbdKeyboardCommand(k, v);
   }
   KeyboardUpdateOutput(k, false);
}


void
KbdWriteCommand(KeyboardController *k, uint8_t cmd)
{
   k->status |= KBD_STAT_CMD;
   // A new command drops a controller command still waiting for its data; pending mouse and
   // keyboard bytes are kept.
   k->controllerCmdPending = 0;
   if (cmd == 0xD4) {
      k->mouseWritePending = 1;
   }
   for (const KbdCommandRange &r : kControllerCommands) {
      if (cmd >= r.first && cmd <= r.last) {
         r.fn(k, cmd);
         break;
      }
   }
   // 0xFE has only posted a CPU reset, and no further output is offered for it.
   if (cmd != 0xFE) {
      KeyboardUpdateOutput(k, false);
   }
}


// Wider accesses are logged but served as a single byte.
void
KeyboardDataPort(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   KeyboardController *k = static_cast<KeyboardController *>(data);
   bool in = (flags & IOSPACE_IN) != 0;
   if (size != 1) {
      Log("KEYBOARD: port 0x%02x %s of size %d\n", port, in ? "read" : "write", (int)size);
   }
   if (in) {
      // The bytes above the first read as ones: 0x1C read with size 2 gives 0xFF1C, and the upper
      // half of *value is preserved.
      uint32_t fill = size == 4 ? 0xFFFFFF00u : size == 2 ? 0xFF00u : 0;
      *value = (*value & ~0xFFu & ~fill) | fill | KbdReadData(k);
   } else {
      KbdWriteData(k, (uint8_t)*value);
   }
}


void
KeyboardStatusPort(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   KeyboardController *k = static_cast<KeyboardController *>(data);
   if (size != 1) {
      /* Not served: all ones, writes dropped. */
      if (flags & IOSPACE_IN) {
         *value |= size == 4 ? 0xFFFFFFFFu : 0xFFFFu;
      }
      return;
   }
   if (flags & IOSPACE_IN) {
      // Lets a guest that polls the status see a byte as soon as its delay is over, without
      // waiting for the callback.
      KeyboardUpdateOutput(k, true);
      *value = (*value & ~0xFFu) | k->status;
   } else {
      KbdWriteCommand(k, (uint8_t)*value);
   }
}


void
KbdPowerOff(Device *dev)
{
   // Device_Add was given the address of hdr, so this cast needs hdr to be the first member.
   KeyboardController *k = reinterpret_cast<KeyboardController *>(dev);
   // Several delay callbacks may be queued, each holding k, and all have to go before it is freed.
   while (Poll_CallbackRemove(k->vm, KbdDelayDone, k, POLL_VTIME)) {
   }
   Poll_CallbackRemove(k->vm, KeyboardTypematicPoll, k, POLL_REALTIME_PERIODIC);
   if (k->vm->keyboard == k) {
      k->vm->keyboard = nullptr;
   }
   free(k->keyState);
   free(k);
}


bool
KbdDeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return Keyboard_Checkpoint(cs, dev);
}


// Saves the bytes in reading order, starting at readPos, so that a restore can lay them out from
// index 0. Three bytes waiting at positions 5 to 7 come back at 0 to 2.
void
KbdQueueCheckpoint(CheckpointState *cs, KbdQueue *q, int32_t index)
{
   if (cs->mode == CPT_MODE_SAVE) {
      uint32_t count = q->count;
      CPT_Item32A(cs, "queueCount", index, -1, &count);
      for (uint32_t i = 0; i < count; i++) {
         uint8_t b = q->data[(q->readPos + i) % KBD_QUEUE_SIZE];
         CPT_Item8A(cs, "queueData", index, (int32_t)i, &b);
      }
      return;
   }
   uint32_t count = 0;
   CPT_Item32A(cs, "queueCount", index, -1, &count);
   /* A count beyond the ring comes from a damaged file: keep what fits. */
   if (count > KBD_QUEUE_SIZE) {
      Warning("KEYBOARD: checkpoint queue %s holds %u bytes; keeping %u\n", q->name, count,
              (unsigned)KBD_QUEUE_SIZE);
      count = KBD_QUEUE_SIZE;
   }
   KbdQueueClear(q);
   for (uint32_t i = 0; i < count; i++) {
      CPT_Item8A(cs, "queueData", index, (int32_t)i, &q->data[i]);
   }
   q->count = count;
   // A full ring wraps to 0, the same slot as readPos; count tells it from an empty one.
   q->writePos = count % KBD_QUEUE_SIZE;
}


// Used after a restore, for a delay that was running when the state was saved. One already over is
// ended at once; with an end of 500 and a clock of 200, the callback is set for the remaining 300.
void
KbdRearmDelay(KeyboardController *k, uint8_t active, uint64_t end)
{
   if (!active) {
      return;
   }
   uint64_t now = Poll_GetVtime(k->vm);
   if (end <= now) {
      KeyboardUpdateOutput(k, true);
   } else {
      Poll_Callback(k->vm, KbdDelayDone, k, POLL_VTIME, (int64_t)(end - now), nullptr);
   }
}

} // namespace


// Keeps the pointer and does not copy the table, so the caller's table must outlive its use.
void
Keyboard_SetHostOps(const KeyboardHostOps *ops)
{
   hostOps = ops != nullptr ? ops : &defaultOps;
}


uint64_t
KeyboardMonotonicUs(void)
{
   return hostOps->monotonicUs();
}


bool
KeyboardHostKeyDown(void)
{
   return hostOps->isLastKeyDown();
}


// A full queue drops the new byte and returns false; bytes already waiting are never overwritten.
bool
KbdQueuePut(KbdQueue *q, uint8_t b)
{
   if (q->count >= KBD_QUEUE_SIZE) {
      return false;
   }
   q->data[q->writePos] = b;
   q->writePos = (q->writePos + 1) % KBD_QUEUE_SIZE;
   q->count++;
   return true;
}


bool
KbdQueuePutN(KbdQueue *q, const uint8_t *b, uint32_t n)
{
   // Room for all the bytes is checked first, so a packet goes in whole or not at all.
   if (q->count + n > KBD_QUEUE_SIZE) {
      return false;
   }
   for (uint32_t i = 0; i < n; i++) {
      KbdQueuePut(q, b[i]);
   }
   return true;
}


// The queue must not be empty: callers check count first, as readPos and count move here
// regardless.
uint8_t
KbdQueueGet(KbdQueue *q)
{
   uint8_t b = q->data[q->readPos];
   q->readPos = (q->readPos + 1) % KBD_QUEUE_SIZE;
   q->count--;
   return b;
}


void
KbdQueueClear(KbdQueue *q)
{
   q->readPos = q->writePos = q->count = 0;
}


// Chooses the next byte to offer, but leaves it in its queue for KbdReadData. With expire set,
// delays that are due are ended first; without it, a running delay keeps holding.
void
KeyboardUpdateOutput(KeyboardController *k, bool expire)
{
   if (expire) {
      uint64_t now = Poll_GetVtime(k->vm);
      if (k->keyboardDelay && k->keyboardDelayEnd <= now) {
         k->keyboardDelay = 0;
      }
      if (k->mouseDelay && k->mouseDelayEnd <= now) {
         k->mouseDelay = 0;
      }
   }
   // One byte at a time: until the guest has read the last one, nothing new is offered and no line
   // is raised.
   if (k->status & KBD_STAT_OBF) {
      return;
   }
   uint8_t mode = k->ram[0];
   bool mouseOn = !(mode & KBD_MODE_DISABLE_MOUSE) || k->mouseForced > 0;
   // Controller replies come first and ignore the delay and the disable bit. Keyboard bytes are
   // next, and the mouse gets its turn only when neither has a byte to offer.
   if (k->controllerQueue.count > 0 ||
       (!k->keyboardDelay && !(mode & KBD_MODE_DISABLE_KBD) && k->keyboardQueue.count > 0)) {
      k->status |= KBD_STAT_OBF;
      // With the interrupt bit off, the byte is still offered for a guest that polls the status
      // port.
      if (mode & KBD_MODE_KBD_INT) {
         KbdSetLine(k, KBD_IRQ, &k->keyboardIrq, true);
      }
   } else if (!k->mouseDelay && mouseOn && k->mouseQueue.count > 0) {
      k->status |= KBD_STAT_OBF | KBD_STAT_MOUSE;
      if (mode & KBD_MODE_MOUSE_INT) {
         KbdSetLine(k, MOUSE_IRQ, &k->mouseIrq, true);
      }
   }
}


bool
Keyboard_PowerOn(VM *vm)
{
   KeyboardController *k = static_cast<KeyboardController *>(calloc(1, sizeof *k));
   KbdKeyState *ks = static_cast<KbdKeyState *>(calloc(1, sizeof *ks));
   // Either allocation may have failed alone; free accepts null for the other.
   if (k == nullptr || ks == nullptr) {
      free(k);
      free(ks);
      Msg_Post(MSG_ERROR, "msg.keyboard.noMem",
               "Cannot allocate memory for keyboard device structure.\n");
      return false;
   }
   k->vm = vm;
   k->status = KBD_STAT_UNLOCKED;
   k->ram[0] = 0x74;
   k->keyboardEnabled = 1;
   k->typematic = 0x2B;
   ks->bits = KBD_KEYSTATE_BITS;
   ks->words = KBD_KEYSTATE_WORDS;
   k->keyState = ks;
   k->typematicMinDelay = Config_GetLongPtr(0, "keyboard.typematicMinDelay");
   // A pointer, read anew for each delay, whereas mouseWait is fetched once here.
   k->keyboardWait = Config_GetLongPtr(100, "keyboard.keyboardWait");
   k->mouseScaling = 1;
   k->mouseSampleRate = 10;
   k->mouseWait = GetOS_GetLong(vm, "keyboard.mouseWait");
   k->smallMoves = Config_GetBoolPtr(FALSE, "mouse.smallMoves");
   k->controllerQueue.name = "controller";
   k->keyboardQueue.name = "keyboard";
   k->mouseQueue.name = "mouse";
   // The keyboard's own self-test result, which a guest expects to find after power-on.
   KbdQueuePut(&k->keyboardQueue, 0xAA);
   Poll_Callback(vm, KeyboardTypematicPoll, k, POLL_REALTIME_PERIODIC, 10000, nullptr);
   IOSpace_RegisterPort(vm, DATA_PORT, KeyboardDataPort, k, "Keyboard data");
   IOSpace_RegisterPort(vm, STATUS_PORT, KeyboardStatusPort, k, "Keyboard status");
   KeyboardUpdateOutput(k, false);
   hostOps->setLeds(0);
   vm->keyboard = k;
   k->hdr.name = "Keyboard";
   k->hdr.powerOff = KbdPowerOff;
   k->hdr.checkpoint = KbdDeviceCheckpoint;
   Device_Add(vm, &k->hdr);
   (void)kTag;
   return true;
}


// The same item calls serve saving and restoring, with cs->mode giving the direction, so a new
// field needs just one line here.
bool
Keyboard_Checkpoint(CheckpointState *cs, Device *dev)
{
   KeyboardController *k = reinterpret_cast<KeyboardController *>(dev);
   CPT_Item8A(cs, "status", -1, -1, &k->status);
   CPT_Item8A(cs, "data", -1, -1, &k->data);
   CPT_Item8A(cs, "controllerCmdPending", -1, -1, &k->controllerCmdPending);
   CPT_Item8A(cs, "controllerCmd", -1, -1, &k->controllerCmd);
   CPT_Item8A(cs, "keyboardCmdPending", -1, -1, &k->keyboardCmdPending);
   CPT_Item8A(cs, "keyboardCmd", -1, -1, &k->keyboardCmd);
   CPT_Item8A(cs, "mouseWritePending", -1, -1, &k->mouseWritePending);
   CPT_Item8A(cs, "mouseCmdPending", -1, -1, &k->mouseCmdPending);
   CPT_Item8A(cs, "mouseCmd", -1, -1, &k->mouseCmd);
   CPT_Item8A(cs, "hasPassword", -1, -1, &k->hasPassword);
   uint32_t ramBytes = KBD_RAM_SIZE;
   CPT_Item32A(cs, "rambytes", -1, -1, &ramBytes);
   // On a restore ramBytes comes from the file, so the array's own size limits the loop as well.
   for (uint32_t i = 0; i < ramBytes && i < KBD_RAM_SIZE; i++) {
      CPT_Item8A(cs, "ram", (int32_t)i, -1, &k->ram[i]);
   }
   KbdQueueCheckpoint(cs, &k->controllerQueue, 0);
   CPT_Item8A(cs, "keyboardEnable", -1, -1, &k->keyboardEnabled);
   CPT_Item8A(cs, "keyboardIRQState", -1, -1, &k->keyboardIrq);
   CPT_Item8A(cs, "leds", -1, -1, &k->leds);
   CPT_Item8A(cs, "typematicInfo", -1, -1, &k->typematic);
   // Local copies, so that values read from a file do not replace the sizes belonging to the
   // allocated key state.
   uint32_t bits = k->keyState->bits, words = k->keyState->words;
   CPT_Item32A(cs, "keyStateN", -1, -1, &bits);
   CPT_Item32A(cs, "keyStateNWords", -1, -1, &words);
   for (uint32_t i = 0; i < words && i < KBD_KEYSTATE_WORDS; i++) {
      CPT_Item32A(cs, "keyStateVector", (int32_t)i, -1, &k->keyState->vector[i]);
   }
   CPT_Item8A(cs, "numLock", -1, -1, &k->numLock);
   KbdQueueCheckpoint(cs, &k->keyboardQueue, 1);
   CPT_Item8A(cs, "keyboardDelay", -1, -1, &k->keyboardDelay);
   CPT_Item64A(cs, "keyboardDelayTime", -1, -1, &k->keyboardDelayEnd);
   CPT_Item8A(cs, "mouseEnable", -1, -1, &k->mouseEnabled);
   CPT_Item8A(cs, "mouseIRQState", -1, -1, &k->mouseIrq);
   CPT_Item8A(cs, "mouseScaling", -1, -1, &k->mouseScaling);
   CPT_Item8A(cs, "mouseResolution", -1, -1, &k->mouseResolution);
   CPT_Item8A(cs, "mouseSampleRate", -1, -1, &k->mouseSampleRate);
   KbdQueueCheckpoint(cs, &k->mouseQueue, 2);
   CPT_Item8A(cs, "mouseDelay", -1, -1, &k->mouseDelay);
   CPT_Item64A(cs, "mouseDelayTime", -1, -1, &k->mouseDelayEnd);
   CPT_Item8A(cs, "mouseButtonState", -1, -1, &k->mouseButtons);
   if (cs->mode == CPT_MODE_RESTORE) {
      // These three are not saved, so they start from zero.
      k->mouseForced = 0;
      k->lastKey = 0;
      k->repeating = 0;
      // Comes after all items are restored, because an expired delay may offer a byte at once and
      // needs the queues, mode and status in place.
      KbdRearmDelay(k, k->keyboardDelay, k->keyboardDelayEnd);
      KbdRearmDelay(k, k->mouseDelay, k->mouseDelayEnd);
      hostOps->setLeds(k->leds);
   }
   return true;
}
