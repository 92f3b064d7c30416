/*
 * Sound.cpp --
 *
 *    The sound card's ports, DSP commands, mixer registers and the ticks
 *    that move sample blocks between guest memory and the host at the
 *    programmed rate.  Ticks run on the card's catch-up clock, which
 *    follows real time but never runs away from a slow guest; each is
 *    scheduled for its piece's play time less the lateness seen, so the
 *    average rate holds against the host's clock.
 */
#include "devices/sound/Sound.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/boundary/IOSpace.h"
#include "core/boundary/Intr.h"
#include "core/Main.h"
#include "devices/platform/DMA.h"
#include "devices/sound/SoundHost.h"
#include "devices/sound/SoundSynth.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

/* Port offsets from the base. */
enum {
   // Offsets are added to the configured base: at the default 0x220, the mixer address port is
   // 0x224 and the DSP write port 0x22C.
   PORT_MIXER_ADDR = 0x4,
   PORT_MIXER_DATA = 0x5,
   PORT_DSP_RESET = 0x6,
   PORT_UNKNOWN_9 = 0x9,
   PORT_READ_DATA = 0xA,
   PORT_UNKNOWN_B = 0xB,
   PORT_DSP_WRITE = 0xC,
   PORT_READ_STATUS = 0xE,
   PORT_READ_STATUS16 = 0xF,
};

// The two values of 0x80 belong to different registers. DSP_DATA_READY is the answer of the
// read-status port when a reply waits; STATUS_NONE is the mixer status register with no interrupt
// noted.
enum { DSP_RESET_ACK = 0xAA, DSP_DATA_READY = 0x80, STATUS_NONE = 0x80 };

/* The DSP's rate range; a guest rate outside it is taken at the nearest end. */
constexpr uint32_t kRateMin = 5000, kRateMax = 45000;
constexpr uint32_t kCopyBuffer = SOUND_COPY_BUFFER;

// Pairs an IRQ or DMA channel number with the bit that stands for it in the mixer's setup
// registers.
struct Code {
   int value;
   uint8_t code;
};
const Code kIrqCodes[] = {{2, 0x01}, {5, 0x02}, {7, 0x04}, {10, 0x08}};
// The 8-bit codes lie in the low half and the 16-bit codes in the high half, because both share
// one register. Channels 1 and 7 together read as 0x02 | 0x80 = 0x82.
const Code kDma8Codes[] = {{0, 0x01}, {1, 0x02}, {3, 0x08}};
const Code kDma16Codes[] = {{5, 0x20}, {6, 0x40}, {7, 0x80}};

// Returns -1 for a value the card cannot be set to. IRQ 5 gives 0x02, while IRQ 3 gives -1.
template <size_t N>
int
SoundCodeOf(const Code (&table)[N], int value)
{
   for (const Code &c : table) {
      if (c.value == value) {
         return c.code;
      }
   }
   return -1;
}

/* The card's identification text: 45 characters and a zero byte. */
const char kIdent[] = "Ostrel sound card, DSP 4.13, 16-bit ISA";

void SoundPlayTick(void *data);
void SoundCopy(void *data);
uint64_t SoundNowUs(const SoundCard *card);
void SoundDelayedIntr(void *data);


DMADevice *
SoundDMA(const SoundCard *card)
{
   return card->hdr.vm->dma;
}


/* Appends what fits; a reply too long for the 99 bytes loses its tail. */
void
SoundFifoPut(SoundCard *card, const uint8_t *bytes, uint32_t n)
{
   // fifoHead is where the next byte is written and fifoTail where the next is read. Equal indices
   // mean an empty ring, so one slot stays unused to tell full from empty. With a size of 100,
   // head 98 and tail 3, the sum gives 5 and 4 bytes still fit.
   uint32_t room = (card->fifoTail + SOUND_FIFO_SIZE - card->fifoHead) % SOUND_FIFO_SIZE;
   if (room == 0) {
      room = SOUND_FIFO_SIZE;
   }
   room -= 1;
   if (n > room) {
      Log("SOUND: DSP output queue full, %u of %u bytes dropped\n", n - room, n);
      n = room;
   }
   for (uint32_t i = 0; i < n; i++) {
      card->fifo[card->fifoHead] = bytes[i];
      card->fifoHead = (card->fifoHead + 1) % SOUND_FIFO_SIZE;
   }
}


void
SoundFifoPutByte(SoundCard *card, uint8_t b)
{
   SoundFifoPut(card, &b, 1);
}


bool
SoundFifoEmpty(const SoundCard *card)
{
   return card->fifoHead == card->fifoTail;
}


// The status value follows the channel, not the sample size, so 16-bit samples sent through the
// 8-bit channel report 0x81. A guest read of the mixer status register or of a DSP status port
// sets it back to idle.
void
SoundRaiseIntr(SoundCard *card)
{
   Intr_SetLine(card->hdr.vm, card->irq, true);
   card->mixer[SOUND_MIXER_STATUS] = card->dmaChannel == card->dma8 ? 0x81 : 0x82;
}


// Takes down everything that can still run for the stream: the channel rate, queued ticks,
// interrupts and copies, and the host device. The position fields are left as they are, which is
// what lets a paused stream continue. autoInit is cleared, so a caller that needs it must save it
// first.
void
SoundStop(SoundCard *card)
{
   VM *vm = card->hdr.vm;
   DMA_SetChannelRate(SoundDMA(card), (int)card->dmaChannel, 0, nullptr);
   card->autoInit = 0;
   // The counter must equal the number of callbacks registered, since one is removed for each
   // count.
   for (; card->pendingPlayRequests > 0; card->pendingPlayRequests--) {
      Poll_CallbackRemove(vm, SoundPlayTick, card, POLL_REALTIME_CATCHUP);
   }
   for (; card->pendingInterruptRequests > 0; card->pendingInterruptRequests--) {
      Poll_CallbackRemove(vm, SoundDelayedIntr, card, POLL_REALTIME_CATCHUP);
   }
   if (card->copyPending) {
      Poll_CallbackRemove(vm, SoundCopy, card, POLL_REALTIME_CATCHUP);
      card->copyPending = 0;
   }
   if (card->audioFd != SOUND_AUDIO_CLOSED) {
      SoundFlushDSP(card);
      SoundCloseDSP(card);
   }
}


/*
 * A tick takes its whole piece at once, while the guest's DMA count falls
 * at the byte rate.  A pause goes back to where that count stands, so that
 * a stream paused right after its start (as drivers set one up) continues
 * with the bytes the guest wrote meanwhile instead of the ones taken early.
 */
void
SoundRewindToPlayed(SoundCard *card)
{
   /* Paused on its first piece, the stream was only being set up: the
    * piece was taken before the guest wrote it, and none of it counts. */
   uint64_t elapsed = card->ticksThisStart <= 1 ? 0 : SoundNowUs(card) - card->lastTick;
   // Bytes in one sample frame, for example 4 for 16-bit stereo. Rounding down to it keeps the
   // channels and the two halves of a sample in step.
   uint32_t align = (card->sampleSize / 8) * (card->stereo ? 2 : 1);
   // At 176400 bytes a second, 5000 microseconds make 882 bytes, which rounds down to 880. For a
   // piece of 4096 bytes, 3216 are then given back.
   uint64_t played = (uint64_t)((double)elapsed * card->bytesPerSecond / 1000000.0);
   // A late pause cannot count more than the piece taken.
   played = played < card->copyLength ? played : card->copyLength;
   played -= played % align;
   uint32_t back = card->copyLength - (uint32_t)played;
   card->blockBase = card->copyAddr + (uint32_t)played;
   // SoundPlayTick zeroes transfered when a block ends, so the bytes given back may belong to the
   // block before. With blocks of 4096, transfered 0 and 3216 to return, the new value is 880.
   card->transfered = card->transfered >= back ? card->transfered - back
                                               : card->transferLength - (back - card->transfered);
}


// Serves a new transfer and a continued one, so it resets the timing state but not blockBase or
// transfered. Those must be set by the caller or left from the pause.
void
SoundPlayStart(SoundCard *card)
{
   SoundOpenOrDisconnect(card, true);
   SoundConfigureDSP(card);
   DMA_SetChannelRate(SoundDMA(card), (int)card->dmaChannel, (uint32_t)card->bytesPerSecond,
                      card->clock);
   card->maxLength = (uint32_t)Config_GetLong(10000000, "sound.maxLength");
   card->copyDelay = 0;
   // When the DMA buffer holds more than one block, or when recording, the copy may be put off by
   // a share of half the buffer's play time; the default factor of 0 means no delay. Otherwise the
   // pieces are capped, at 2048 bytes by default, so that a long single block is taken step by
   // step.
   if (card->dmaLength > card->transferLength || card->a2d) {
      card->copyDelay = (card->dmaLength / 2) / card->bytesPerSecond *
                        Config_GetDouble(0.0, "sound.copyDelayFactor");
   } else {
      uint32_t small = (uint32_t)Config_GetLong(2048, "sound.smallBlockSize");
      card->maxLength = card->maxLength < small ? card->maxLength : small;
   }
   // A limit of 0 would give pieces of no bytes, and the stream would never advance.
   if (card->maxLength == 0) {
      card->maxLength = 1;
   }
   card->firstTime = 1;
   card->ticksThisStart = 0;
   card->correction = 0;
   Poll_CatchupClockSync(card->clock);
   card->interruptFraction = card->buffering > 0 || card->a2d ? 1.0 : 0.5;
   // SoundPlayTick counts itself off on entry, so this direct call has to be counted like a queued
   // one.
   card->pendingPlayRequests++;
   Log("SOUND: %s of %u bytes at %.0f bytes a second from 0x%x, blocks of %u%s\n",
       card->a2d ? "recording" : "playback", card->dmaLength, card->bytesPerSecond, card->dmaBase,
       card->transferLength, card->autoInit ? ", auto-init" : "");
   SoundPlayTick(card);
}


// Called through DMA_OnUnmask once the guest has enabled the channel, because only then are the
// address and count in the DMA controller final. The whole buffer is taken from there; the block
// size came with the DSP command.
void
SoundDMAStart(int, void *data)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   card->pendingDMAEnable = 0;
   uint32_t address = 0, count = 0;
   DMA_GetTransfer(SoundDMA(card), (int)card->dmaChannel, &address, &count);
   card->dmaBase = card->blockBase = address;
   card->dmaLength = count;
   card->transfered = 0;
   // A device left open from an earlier transfer is closed so that SoundPlayStart opens and
   // configures it for the new format.
   if (card->audioFd >= 0) {
      SoundFlushDSP(card);
      SoundCloseDSP(card);
   }
   if (card->dmaLength == 0) {
      Log("SOUND: the guest started a transfer of no bytes\n");
      return;
   }
   SoundPlayStart(card);
}


// Decodes a four-byte transfer command. The length is low byte first and one less than the number
// of samples, both channels counted. For B6 30 FF 07: 16-bit, playback, auto-init, stereo, signed,
// and (0x7FF + 1) * 2 = 4096 bytes a block. Nothing plays yet; SoundDMAStart does that once the
// channel is unmasked.
void
SoundDMACommand(SoundCard *card, uint32_t bits)
{
   uint8_t c = card->command[0], mode = card->command[1];
   uint32_t length = card->command[2] + 256u * card->command[3];
   card->a2d = (c >> 3) & 1;
   bool autoMode = (c >> 2) & 1;
   card->stereo = (mode >> 5) & 1;
   card->signd = (mode >> 4) & 1;
   /* With the 16-bit channel switched off in the mixer, 16-bit samples
    * come through the 8-bit channel, as the card's drivers expect. */
   card->dmaChannel = bits == 8 || !card->enableDma16 ? card->dma8 : card->dma16;
   card->transferLength = (bits / 8) * (length + 1);
   card->sampleSize = bits;
   card->bytesPerSecond = (bits / 8) * (double)card->sampleRate * (card->stereo ? 2 : 1);
   // The fields set above are enough here, as the next tick reads the new transferLength. Arming
   // the channel again would restart the stream.
   if (card->autoInit && autoMode) {
      return; // the running stream goes on with the new block
   }
   card->autoInit = autoMode;
   // Set before the handler is registered, because SoundDMAStart clears it.
   card->pendingDMAEnable = 1;
   Poll_CatchupClockStart(card->clock, card->virtualRealCorrection);
   DMA_SetChannelRate(SoundDMA(card), (int)card->dmaChannel, (uint32_t)card->bytesPerSecond,
                      card->clock);
   DMA_OnUnmask(SoundDMA(card), (int)card->dmaChannel, SoundDMAStart, card);
}


// Runs once per command, when SoundDSPWrite has gathered all its bytes. Replies go through the
// output queue, which the guest empties from the read-data port.
void
SoundDSPExecute(SoundCard *card)
{
   uint8_t c = card->command[0];
   if (c >= 0xB0 && c <= 0xBF) {
      SoundDMACommand(card, 16);
      return;
   }
   if (c >= 0xC0 && c <= 0xCF) {
      SoundDMACommand(card, 8);
      return;
   }
   switch (c) {
   case 0x41:
   case 0x42: {
      // The rate comes high byte first, unlike the block length: AC 44 is 172 * 256 + 68 = 44100.
      // It affects the byte rate at the next transfer command, which works it out.
      uint32_t rate = card->command[1] * 256u + card->command[2];
      card->sampleRate = rate < kRateMin ? kRateMin : rate > kRateMax ? kRateMax : rate;
      return;
   }
   case 0xD0:
   case 0xD5: {
      /* Pause: a continue goes on with the transfer as it was set up,
       * auto-initialising or not, from the byte the card had reached. */
      uint8_t autoInit = card->autoInit;
      // Only a running stream is rewound, so a second pause does not move the position back again.
      // It has to happen before SoundStop, which brings this count to 0.
      if (card->pendingPlayRequests > 0) {
         SoundRewindToPlayed(card);
      }
      SoundStop(card);
      card->autoInit = autoInit;
      return;
   }
   // Unlike a pause, these leave auto-init off and do not correct the position.
   case 0xD9:
   case 0xDA:
      SoundStop(card);
      return;
   case 0xD4:
   case 0xD6:
      /* Continuing a stream that runs would open the device twice. */
      if (card->pendingPlayRequests == 0 && card->dmaLength > 0 && card->bytesPerSecond > 0) {
         // Taken before SoundPlayStart, whose first tick already moves blockBase on.
         uint32_t at = card->blockBase - card->dmaBase;
         SoundPlayStart(card);
         DMA_SetTransferStart(SoundDMA(card), (int)card->dmaChannel, at);
      }
      return;
   // Accepted without effect. Left to the default case, they would raise an interrupt the guest
   // does not expect.
   case 0xD1:
   case 0xD3:
   case 0x04:
   case 0x05:
      return;
   case 0x0F:
      // One byte is queued whatever the argument, with 0 for an unlisted one, so a guest that
      // waits for a reply gets it.
      SoundFifoPutByte(card, card->command[1] == 5 ? 0xFB : card->command[1] == 9 ? 0xF8 : 0);
      return;
   case 0xF9: {
      uint8_t n = card->command[1];
      SoundFifoPutByte(card, n == 0x0E ? 0xFF : n == 0x0F ? 0x07 : n == 0x37 ? 0x38 : 0);
      return;
   }
   case 0xE1: {
      const uint8_t version[2] = {4, 13};
      SoundFifoPut(card, version, 2);
      return;
   }
   case 0xE3: {
      uint8_t text[46] = {};
      // The reply has a fixed length of 46 bytes. The copy stops at 45 at the latest and the array
      // starts zeroed, so the last byte is 0 even if the text grows.
      memcpy(text, kIdent, sizeof kIdent < 45 ? sizeof kIdent : 45);
      SoundFifoPut(card, text, sizeof text);
      return;
   }
   default:
      // An opcode not handled above answers with an interrupt. 0xF2 lands here, with which drivers
      // ask for one to find the card's IRQ.
      SoundRaiseIntr(card);
      return;
   }
}


// Counts itself off so that SoundStop does not try to remove a callback that has already run. The
// test keeps the unsigned counter from wrapping below 0.
void
SoundDelayedIntr(void *data)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   if (card->pendingInterruptRequests > 0) {
      card->pendingInterruptRequests--;
   }
   SoundRaiseIntr(card);
}


// Moves the piece described by copyAddr and copyLength through copyBuffer, from the host to guest
// memory when recording and the other way for playback. It does not use blockBase, which has moved
// on by the time a delayed copy runs.
void
SoundCopy(void *data)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   VM *vm = card->hdr.vm;
   card->copyPending = 0;
   uint32_t n = card->copyLength < kCopyBuffer ? card->copyLength : kCopyBuffer;
   if (card->a2d) {
      SoundReadDSP(card, n);
      MainWritePhysMem(vm, card->copyAddr, n, card->copyBuffer);
   } else {
      MainReadPhysMem(vm, card->copyAddr, n, card->copyBuffer);
      SoundWriteDSP(card, n);
   }
}


uint64_t
SoundNowUs(const SoundCard *card)
{
   return Poll_GetTime(card->hdr.vm, POLL_REALTIME);
}


// The heart of the stream. Each tick measures how late it is, chooses a piece, queues the next
// tick for the end of that piece, raises the interrupt if a block is complete, then advances the
// DMA channel and moves the data.
void
SoundPlayTick(void *data)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   VM *vm = card->hdr.vm;
   if (card->pendingPlayRequests > 0) {
      card->pendingPlayRequests--;
   }
   card->ticksThisStart++;
   uint64_t now = SoundNowUs(card);
   // The real gap since the last tick less the one planned, in seconds. If a piece of 0.1 s is
   // followed by a tick after 0.103 s, late is 0.003 and the next gap is planned as 0.097, so the
   // delay does not build up. An early tick gives a negative value and a longer gap.
   double late =
      card->firstTime ? 0 : (double)(now - card->lastTick) / 1000000.0 - card->expectedGap;
   // buffering is the lead in seconds that playback can lose. Beyond it the clock and the DMA
   // position are brought to the current piece, and firstTime asks for a new prebuffer below.
   if (!card->a2d && late > card->buffering) {
      /* The host ran dry: start over from where the guest is. */
      card->firstTime = 1;
      Poll_CatchupClockSync(card->clock);
      DMA_SetTransferStart(SoundDMA(card), (int)card->dmaChannel, card->blockBase - card->dmaBase);
      late = 0;
   }
   card->lastTick = now;
   // The piece is the smallest of four limits: rest of the block, rest of the DMA buffer,
   // maxLength and the copy buffer. With 2048 bytes left in the block but 1024 to the buffer's
   // end, it is 1024. Stopping at the end keeps each copy one contiguous range.
   uint32_t n = card->transferLength - card->transfered;
   uint32_t toEnd = card->dmaLength - (card->blockBase - card->dmaBase);
   n = n < toEnd ? n : toEnd;
   n = n < card->maxLength ? n : card->maxLength;
   n = n < kCopyBuffer ? n : kCopyBuffer;
   card->transfered += n;
   double d = n / card->bytesPerSecond;
   card->expectedGap = d - late;
   // The tick is asked for 10 microseconds early and not before now. expectedGap keeps the value
   // without this floor, so lateness longer than one piece is made up over later ticks.
   double delay = d - late - 0.00001;
   delay = delay > 0 ? delay : 0;
   bool blockDone = card->transfered >= card->transferLength;
   // A single-cycle transfer queues no further tick once its block is complete; an auto-init one
   // goes on until it is stopped.
   if (card->autoInit || !blockDone) {
      card->pendingPlayRequests++;
      card->pendingPlayDelay = (uint32_t)(delay * 1000000.0);
      Poll_Callback(vm, SoundPlayTick, card, POLL_REALTIME_CATCHUP, card->pendingPlayDelay,
                    card->clock);
   }
   if (blockDone) {
      card->transfered = 0;
      /* The first block of a stream raises its interrupt too, so that a
       * single block that fits one piece still tells the guest it ended. */
      SoundRaiseIntr(card);
   }
   // copyBuffer is lent as scratch space here, before SoundCopy loads the piece into it.
   if (card->firstTime) {
      SoundPrebuffer(card, card->bufferingBytes, card->copyBuffer);
   }
   if (card->overflowing && !card->ignoreOverflows) {
      card->firstTime = 1;
      card->overflowing = 0;
      SoundFlushDSP(card);
      return;
   }
   DMA_Advance(SoundDMA(card), (int)card->dmaChannel, n);
   // Kept for SoundCopy and also for SoundRewindToPlayed, which works out from them how much of
   // the piece was heard.
   card->copyAddr = card->blockBase;
   card->copyLength = n;
   // On the first tick of a recording the host has had no time to capture anything, so no data is
   // moved. blockBase stays, and the next tick stores at this address.
   if (card->a2d && card->firstTime) {
      card->firstTime = 0;
      return;
   }
   if (card->copyDelay <= 0) {
      SoundCopy(card);
   } else {
      if (card->copyPending) {
         Poll_CallbackRemove(vm, SoundCopy, card, POLL_REALTIME_CATCHUP);
         SoundCopy(card); // the earlier piece goes out before this one is taken
      }
      card->copyPending = 1;
      Poll_Callback(vm, SoundCopy, card, POLL_REALTIME_CATCHUP,
                    (int64_t)(card->copyDelay * 1000000.0), card->clock);
   }
   card->blockBase += n;
   // The piece was cut at the buffer's end, so the address meets it exactly and wraps. For a
   // buffer at 0x10000 of 0x2000 bytes, 0x11800 + 0x800 goes back to 0x10000.
   if (card->blockBase >= card->dmaBase + card->dmaLength) {
      card->blockBase = card->dmaBase;
   }
   card->firstTime = 0;
}


/* ---- ports ---------------------------------------------------------------- */

void
SoundMixerAddress(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   if (size == 1 && (flags & IOSPACE_OUT)) {
      // Selects the register for later accesses to the data port. It stays selected until the next
      // write here.
      card->mixerIndex = (uint8_t)*value;
   }
}


// One register sets both channels: 0x22 selects channel 1 for 8-bit and 5 for 16-bit transfers. An
// empty half switches that channel off but keeps its number; a half with an unknown mix of bits
// warns and keeps the old channel. A running stream is untouched, since dmaChannel is chosen by
// the next transfer command.
void
SoundMixerWriteDMA(SoundCard *card, uint8_t v)
{
   card->enableDma8 = card->enableDma16 = 1;
   switch (v & 0x0B) {
   case 0:
      card->enableDma8 = 0;
      break;
   case 0x01:
      card->dma8 = 0;
      break;
   case 0x02:
      card->dma8 = 1;
      break;
   case 0x08:
      card->dma8 = 3;
      break;
   default:
      Warning("Setting SOUND_MIXER_DMA(8) to 0x%x\n", v);
      break;
   }
   switch (v & 0xE0) {
   case 0:
      card->enableDma16 = 0;
      break;
   case 0x20:
      card->dma16 = 5;
      break;
   case 0x40:
      card->dma16 = 6;
      break;
   case 0x80:
      card->dma16 = 7;
      break;
   default:
      Warning("Setting SOUND_MIXER_DMA(16) to 0x%x\n", v);
      break;
   }
}


/* The host mixer channel of a volume register, or -1. */
int
SoundVolumeChannel(uint8_t index)
{
   // Left and right registers of a pair share a channel. 0x3A stands alone, so SoundMixerData uses
   // it for both sides.
   switch (index) {
   case 0x30:
   case 0x31:
      return 0;
   case 0x32:
   case 0x33:
      return 1;
   case 0x36:
   case 0x37:
      return 2;
   case 0x46:
   case 0x47:
      return 3;
   case 0x44:
   case 0x45:
      return 4;
   case 0x3A:
      return 5;
   default:
      return -1;
   }
}


void
SoundMixerData(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   if (size != 1) {
      return;
   }
   uint8_t index = card->mixerIndex;
   if (flags & IOSPACE_IN) {
      *value = index == 0xFD   ? 0x21
               : index == 0xFE ? 0x07
               : index <= 0x82 ? card->mixer[index]
                               : 0xFF;
      // Reading the status acknowledges it: the guest gets the old value once, then idle.
      if (index == SOUND_MIXER_STATUS) {
         card->mixer[index] = STATUS_NONE;
      }
      return;
   }
   uint8_t v = (uint8_t)*value;
   // Stored before the cases below, because SoundSetHostMixer is handed register numbers rather
   // than levels.
   card->mixer[index] = v;
   if (index == SOUND_MIXER_IRQ) {
      // The reverse of kIrqCodes. A value with no or several bits keeps the old IRQ, though the
      // register reads back as written.
      switch (v) {
      case 0x01:
         card->irq = 2;
         break;
      case 0x02:
         card->irq = 5;
         break;
      case 0x04:
         card->irq = 7;
         break;
      case 0x08:
         card->irq = 10;
         break;
      default:
         Warning("Setting SOUND_MIXER_IRQ to 0x%x\n", v);
         break;
      }
      return;
   }
   if (index == SOUND_MIXER_DMA) {
      SoundMixerWriteDMA(card, v);
      return;
   }
   int channel = SoundVolumeChannel(index);
   if (channel < 0) {
      return;
   }
   // A closed device is opened just for the volume change and closed again, so that the card does
   // not hold it while silent.
   bool opened = false;
   if (card->audioFd == SOUND_AUDIO_CLOSED) {
      if (!SoundOpenOrDisconnect(card, true)) {
         return;
      }
      opened = true;
   }
   // Both sides are passed whichever was written: for 0x33, l is 0x32 and r is 0x33.
   int l = channel == 5 ? 0x3A : index & 0xFE, r = channel == 5 ? 0x3A : index | 1;
   SoundSetHostMixer(card, channel, l, r, true);
   if (opened) {
      SoundCloseDSP(card);
   }
}


// Acts when 0 is written. Drivers write 1 and then 0, and the 1 is ignored. A half-received
// command and old replies are dropped before the acknowledge byte is queued, so that byte is the
// first the guest reads. Mixer settings are kept.
void
SoundDSPReset(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   if (size != 1 || !(flags & IOSPACE_OUT) || (*value & 0xFF) != 0) {
      return;
   }
   card->fifoHead = card->fifoTail = 0;
   card->byteIndex = card->expectedBytes = 0;
   SoundFifoPutByte(card, DSP_RESET_ACK);
   card->autoInit = 0;
   SoundStop(card);
}


void
SoundUnknownPort(void *, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   // An unused port reads as all ones in the width asked for, 0xFF for one byte. Four bytes are a
   // case of their own because shifting a 32-bit value by 32 is undefined.
   if (flags & IOSPACE_IN) {
      *value = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
   }
}


void
SoundDSPReadData(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   if (!(flags & IOSPACE_IN)) {
      return;
   }
   uint8_t b = 0;
   // An empty queue reads as 0 and leaves the indices alone, so the reader cannot pass the writer.
   if (!SoundFifoEmpty(card)) {
      b = card->fifo[card->fifoTail];
      card->fifoTail = (card->fifoTail + 1) % SOUND_FIFO_SIZE;
   }
   if (size != 1) {
      Warning("SOUND read size %d\n", (int)size);
      b = 0;
   }
   *value = b;
}


// Collects a command byte by byte. The opcode sets how many arguments follow, each later byte
// counts one off, and at 0 the command runs: 41 AC 44 goes 2, 1, 0 and sets 44100.
void
SoundDSPWrite(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   if (flags & IOSPACE_IN) {
      *value = 0; // always ready for a byte
      return;
   }
   if (size != 1) {
      return;
   }
   uint8_t b = (uint8_t)*value;
   if (card->byteIndex < SOUND_COMMAND_SIZE) {
      card->command[card->byteIndex] = b;
   }
   card->byteIndex++;
   // Tested first, so an argument such as 0xC0 is not taken for a new opcode.
   if (card->expectedBytes > 0) {
      card->expectedBytes--;
   } else if (b >= 0xB0 && b <= 0xCF) {
      card->expectedBytes = 3;
   } else if (b == 0x04 || b == 0x0F || b == 0xF9) {
      card->expectedBytes = 1;
   } else if (b == 0x05 || b == 0x0E || b == 0x41 || b == 0x42) {
      card->expectedBytes = 2;
   }
   if (card->expectedBytes == 0) {
      SoundDSPExecute(card);
      // Reset after the call, since the command has been read from the start of the array.
      card->byteIndex = 0;
   }
}


// Serves both status ports. Besides telling whether a reply waits, the read acknowledges the
// interrupt by setting the mixer status to idle.
void
SoundDSPReadStatus(void *data, uint16_t, uint32_t, uint32_t flags, uint32_t *value)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   if (flags & IOSPACE_IN) {
      *value = SoundFifoEmpty(card) ? 0 : DSP_DATA_READY;
      card->mixer[SOUND_MIXER_STATUS] = STATUS_NONE;
   }
}


/* ---- checkpoint and power ----------------------------------------------- */

bool
SoundCheckpoint(CheckpointState *cs, Device *dev)
{
   // The cast needs hdr to be the first member of SoundCard.
   SoundCard *card = reinterpret_cast<SoundCard *>(dev);
   uint64_t now = SoundNowUs(card);
   uint8_t reopen = 0;
   if (CPT_Saving(cs) && card->audioFd >= 0) {
      SoundFlushDSP(card);
      SoundCloseDSP(card);
      reopen = 1;
   }
   // Times are saved as a distance from now, because the clock may stand elsewhere on restore.
   // When restoring, the first item below replaces this value. The item sequence is the saved
   // format and must stay the same in both directions.
   uint32_t elapsed = (uint32_t)(now - card->lastTick);
   uint32_t head = card->fifoHead, tail = card->fifoTail, end = SOUND_FIFO_SIZE;
   bool ok =
      CPT_Item32A(cs, "\"elapsed\"", -1, -1, &elapsed) &&
      CPT_Block(cs, "fifo", -1, -1, card->fifo, SOUND_FIFO_SIZE, -1) &&
      CPT_Block(cs, "command", -1, -1, card->command, SOUND_COMMAND_SIZE, -1) &&
      CPT_Block(cs, "buffer", -1, -1, card->copyBuffer, SOUND_COPY_SAVED, -1) &&
      CPT_Block(cs, "mixer", -1, -1, card->mixer, SOUND_MIXER_REGS, -1) &&
      CPT_Item16A(cs, "baseAddr", -1, -1, &card->baseAddr) &&
      CPT_Item8A(cs, "IRQ", -1, -1, &card->irq) && CPT_Item8A(cs, "dma8", -1, -1, &card->dma8) &&
      CPT_Item8A(cs, "dma16", -1, -1, &card->dma16) &&
      CPT_Item8A(cs, "enableDma8", -1, -1, &card->enableDma8) &&
      CPT_Item8A(cs, "enableDma16", -1, -1, &card->enableDma16) &&
      CPT_Item32A(cs, "byteIndex", -1, -1, &card->byteIndex) &&
      CPT_Item32A(cs, "expectedBytes", -1, -1, &card->expectedBytes) &&
      CPT_Item32A(cs, "fifoHead", -1, -1, &head) && CPT_Item32A(cs, "fifoTail", -1, -1, &tail) &&
      CPT_Item32A(cs, "fifoEnd", -1, -1, &end) &&
      CPT_Item8A(cs, "pendingDMAEnable", -1, -1, &card->pendingDMAEnable) &&
      CPT_Item32A(cs, "pendingInterruptRequests", -1, -1, &card->pendingInterruptRequests) &&
      CPT_Item32A(cs, "pendingInterruptDelay", -1, -1, &card->pendingInterruptDelay) &&
      CPT_Item32A(cs, "pendingPlayRequests", -1, -1, &card->pendingPlayRequests) &&
      CPT_Item32A(cs, "pendingPlayDelay", -1, -1, &card->pendingPlayDelay) &&
      CPT_Item8A(cs, "\"reopen\"", -1, -1, &reopen) &&
      CPT_Item32A(cs, "sampleSize", -1, -1, &card->sampleSize) &&
      CPT_Item32A(cs, "sampleRate", -1, -1, &card->sampleRate) &&
      CPT_Item8A(cs, "stereo", -1, -1, &card->stereo) &&
      CPT_Item8A(cs, "signd", -1, -1, &card->signd) && CPT_Item8A(cs, "a2d", -1, -1, &card->a2d) &&
      CPT_Item64C(cs, "bytesPerSecond", -1, -1, &card->bytesPerSecond) &&
      CPT_Item32A(cs, "dmaBase", -1, -1, &card->dmaBase) &&
      CPT_Item32A(cs, "dmaLength", -1, -1, &card->dmaLength) &&
      CPT_Item32A(cs, "dmaChannel", -1, -1, &card->dmaChannel) &&
      CPT_Item8A(cs, "autoInit", -1, -1, &card->autoInit) &&
      CPT_Item32A(cs, "blockBase", -1, -1, &card->blockBase) &&
      CPT_Item32A(cs, "transferLength", -1, -1, &card->transferLength) &&
      CPT_Item8A(cs, "stopRequest", -1, -1, &card->stopRequest) &&
      CPT_Item8A(cs, "firstTime", -1, -1, &card->firstTime) &&
      CPT_Item64C(cs, "correction", -1, -1, &card->correction) &&
      CPT_Item64C(cs, "interruptFraction", -1, -1, &card->interruptFraction) &&
      CPT_Item64C(cs, "buffering", -1, -1, &card->buffering) &&
      CPT_Item32A(cs, "bufferingBytes", -1, -1, &card->bufferingBytes) &&
      CPT_Item8A(cs, "overflowing", -1, -1, &card->overflowing) &&
      CPT_Item32A(cs, "maxLength", -1, -1, &card->maxLength) &&
      CPT_Item32A(cs, "transfered", -1, -1, &card->transfered);
   // Everything after this point is for a restore.
   if (!ok || CPT_Saving(cs)) {
      return ok;
   }
   /* A damaged file must not steer the card outside its own buffers. */
   card->fifoHead = head % SOUND_FIFO_SIZE;
   card->fifoTail = tail % SOUND_FIFO_SIZE;
   // A command index past the array drops the half-received command, and the next byte counts as
   // an opcode.
   if (card->byteIndex > SOUND_COMMAND_SIZE) {
      card->byteIndex = card->expectedBytes = 0;
   }
   // The tick divides by this rate, so without a positive one all pending work is dropped.
   if (card->bytesPerSecond <= 0) {
      card->pendingPlayRequests = card->pendingInterruptRequests = card->pendingDMAEnable = 0;
   }
   card->maxLength = card->maxLength == 0 ? 1 : card->maxLength;
   card->virtualRealCorrection = Config_GetDouble(30.0, "sound.virtualrealcorrection");
   // Puts the last tick as far in the past as it was at the save, so the time in between does not
   // count as lateness.
   card->lastTick = now - elapsed;
   VM *vm = card->hdr.vm;
   if (card->pendingPlayRequests || card->pendingInterruptRequests || card->pendingDMAEnable) {
      Poll_CatchupClockStart(card->clock, card->virtualRealCorrection);
      DMA_SetChannelRate(SoundDMA(card), (int)card->dmaChannel, (uint32_t)card->bytesPerSecond,
                         card->clock);
      if (card->pendingDMAEnable) {
         DMA_OnUnmask(SoundDMA(card), (int)card->dmaChannel, SoundDMAStart, card);
      }
   }
   if (card->pendingPlayRequests > 0) {
      // One tick is registered below, and the count has to match it.
      card->pendingPlayRequests = 1;
      // With a delay of 100000 and 40000 already gone, 60000 remain; an overdue tick runs at once.
      int64_t d = (int64_t)card->pendingPlayDelay - (int64_t)elapsed;
      Poll_Callback(vm, SoundPlayTick, card, POLL_REALTIME_CATCHUP, d > 0 ? d : 0, card->clock);
   }
   if (card->pendingInterruptRequests > 0) {
      // At most two interrupts are brought back, one after the remaining delay and one at once.
      uint32_t count = card->pendingInterruptRequests > 1 ? 2 : 1;
      card->pendingInterruptRequests = count;
      int64_t d = (int64_t)card->pendingInterruptDelay - (int64_t)elapsed;
      Poll_Callback(vm, SoundDelayedIntr, card, POLL_REALTIME_CATCHUP, d > 0 ? d : 0, card->clock);
      if (count > 1) {
         Poll_Callback(vm, SoundDelayedIntr, card, POLL_REALTIME_CATCHUP, 0, card->clock);
      }
   }
   return true;
}


// Host and synth shutdown still use the card, so they come before the frees. The device is gone on
// return, and the caller must not read its next pointer afterwards.
void
SoundPowerOff(Device *dev)
{
   SoundCard *card = reinterpret_cast<SoundCard *>(dev);
   SoundHostReset(card);
   SoundFlushDSP(card);
   SoundCloseDSP(card);
   SoundSynth_PowerOff(card);
   free(card->clock);
   free(card->devicePath);
   free(card->copyBuffer);
   free(card);
}


bool
SoundRegisterPorts(VM *vm, SoundCard *card)
{
   struct {
      uint16_t offset;
      IOSpaceHandler handler;
      const char *name;
   } ports[] = {
      {PORT_MIXER_ADDR, SoundMixerAddress, "Sound Mixer Address"},
      {PORT_MIXER_DATA, SoundMixerData, "Sound Mixer Data"},
      {PORT_DSP_RESET, SoundDSPReset, "Sound DSP Reset"},
      {PORT_UNKNOWN_9, SoundUnknownPort, "Sound Unknown 0x9"},
      {PORT_READ_DATA, SoundDSPReadData, "Sound DSP Read Data"},
      {PORT_UNKNOWN_B, SoundUnknownPort, "Sound Unknown 0xb"},
      {PORT_DSP_WRITE, SoundDSPWrite, "Sound DSP Write"},
      {PORT_READ_STATUS, SoundDSPReadStatus, "Sound DSP Read Buffer Status"},
      {PORT_READ_STATUS16, SoundDSPReadStatus, "Sound DSP Read Buffer Status"},
   };
   // Each handler gets the card as its data argument. One refused port ends the loop and makes the
   // power-on fail.
   for (auto &p : ports) {
      if (IOSpace_RegisterPort(vm, (uint16_t)(card->baseAddr + p.offset), p.handler, card,
                               p.name) == nullptr) {
         return false;
      }
   }
   return true;
}

} // namespace


// Finds the card by the name that Sound_PowerOn gives it. Returns null when the machine has none,
// so callers must check.
SoundCard *
Sound_Get(VM *vm)
{
   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      if (d->name != nullptr && strcmp(d->name, "sound") == 0) {
         return reinterpret_cast<SoundCard *>(d);
      }
   }
   return nullptr;
}


// A machine configured without a card is no failure and gives true. Otherwise the card is built
// completely before it joins the device list, so a failed start leaves no entry there for later
// power-off or checkpoint calls.
bool
Sound_PowerOn(VM *vm)
{
   if (!Config_GetBool(FALSE, "sound.present")) {
      return true;
   }
   SoundCard *card = static_cast<SoundCard *>(calloc(1, sizeof *card));
   uint8_t *copy = static_cast<uint8_t *>(calloc(1, SOUND_COPY_BUFFER));
   if (card == nullptr || copy == nullptr) {
      free(card);
      free(copy);
      Msg_Append("msg.sound.outOfMemory", "Out of memory.\n");
      return false;
   }
   card->copyBuffer = copy;
   card->hdr.vm = vm;
   card->baseAddr = (uint16_t)Config_GetLong(0x220, "sound.baseAddr");
   int irq = Config_GetLong(5, "sound.irq");
   int dma8 = Config_GetLong(1, "sound.dma8");
   int dma16 = Config_GetLong(7, "sound.dma16");
   int irqCode = SoundCodeOf(kIrqCodes, irq);
   int dma8Code = SoundCodeOf(kDma8Codes, dma8);
   int dma16Code = SoundCodeOf(kDma16Codes, dma16);
   // All three settings are checked before giving up, so the user sees every wrong one at once.
   bool ok = true;
   if (irqCode < 0) {
      Msg_Append("msg.sound.irq", "Invalid sound card IRQ %d.\n", irq);
      ok = false;
   }
   if (dma8Code < 0) {
      Msg_Append("msg.sound.dma8", "Invalid sound card 8-bit DMA channel %d.\n", dma8);
      ok = false;
   }
   if (dma16Code < 0) {
      Msg_Append("msg.sound.dma16", "Invalid sound card 16-bit DMA channel %d.\n", dma16);
      ok = false;
   }
   if (!ok) {
      free(copy);
      free(card);
      return false;
   }
   card->irq = (uint8_t)irq;
   card->dma8 = (uint8_t)dma8;
   card->dma16 = (uint8_t)dma16;
   // A DSP reset may come before any transfer, and SoundStop then needs a valid channel.
   card->dmaChannel = card->dma8;
   card->enableDma8 = card->enableDma16 = 1;
   card->mixer[SOUND_MIXER_MASTER_L] = card->mixer[SOUND_MIXER_MASTER_R] = 0xC0;
   card->mixer[SOUND_MIXER_VOICE_L] = card->mixer[SOUND_MIXER_VOICE_R] = 0xF8;
   // The setup registers start out agreeing with the configuration: IRQ 5 reads as 0x02, channels
   // 1 and 7 as 0x82.
   card->mixer[SOUND_MIXER_IRQ] = (uint8_t)irqCode;
   card->mixer[SOUND_MIXER_DMA] = (uint8_t)(dma8Code | dma16Code);
   card->mixer[SOUND_MIXER_STATUS] = STATUS_NONE;
   card->audioFd = SOUND_AUDIO_DISCONNECTED;
   // 8-bit mono at 8000 samples is 8000 bytes a second. The three values agree, and the rate is
   // not zero where it is divided by.
   card->sampleSize = 8;
   card->sampleRate = 8000;
   card->bytesPerSecond = 8000;
   card->ignoreOverflows = Config_GetBool(FALSE, "sound.ignoreOverflows") != FALSE;
   card->virtualRealCorrection = Config_GetDouble(30.0, "sound.virtualrealcorrection");
   card->interruptFraction = 0.5;
   card->maxLength = 10000000;
   card->clock = Poll_CatchupClockCreate(vm);
   if (!SoundRegisterPorts(vm, card) || !SoundSynth_PowerOn(vm, card)) {
      free(card->clock);
      free(copy);
      free(card);
      Msg_Append("msg.sound.ports", "Cannot register the sound card's ports.\n");
      return false;
   }
   card->hdr.name = "sound";
   card->hdr.powerOff = SoundPowerOff;
   card->hdr.checkpoint = SoundCheckpoint;
   card->hdr.connect = SoundConnect;
   Device_Add(vm, &card->hdr);
   return true;
}
