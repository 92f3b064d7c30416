/*
 * Sound.h --
 *
 *    The guest's sound card: a 16-bit ISA card with DSP version 4.13, its
 *    mixer, 8- and 16-bit DMA playback and recording at the programmed
 *    rate with an interrupt at the end of each DSP block, and optional FM
 *    synthesis ports.  The device "sound" is removable: connected, its
 *    samples go to the host audio device (SoundHost.cpp, SoundAudio.h);
 *    disconnected, the card works for the guest in silence.
 */
#ifndef DEVICES_SOUND_SOUND_H
#define DEVICES_SOUND_SOUND_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "core/boundary/Poll.h"
#include "core/VM.h"

enum {
   SOUND_FIFO_SIZE = 100,
   SOUND_COMMAND_SIZE = 5,
   SOUND_COPY_BUFFER = 256 * 1024,
   SOUND_COPY_SAVED = 0x20000,
   SOUND_MIXER_REGS = 256,
   SOUND_AUDIO_DISCONNECTED = -2,
   SOUND_AUDIO_CLOSED = -1,
};

/* Mixer registers with a meaning of their own. */
enum {
   SOUND_MIXER_MASTER_L = 0x30,
   SOUND_MIXER_MASTER_R = 0x31,
   SOUND_MIXER_VOICE_L = 0x32,
   SOUND_MIXER_VOICE_R = 0x33,
   SOUND_MIXER_IRQ = 0x80,
   SOUND_MIXER_DMA = 0x81,
   SOUND_MIXER_STATUS = 0x82, // bit 0: 8-bit block end, bit 1: 16-bit
};

struct SoundOpl3 {
   const char *name; // "left" or "right"
   uint8_t index;
   uint8_t status;
   uint8_t regs[256];
};

struct SoundCard {
   Device hdr;
   uint16_t baseAddr;
   uint8_t irq;
   uint8_t dma8, dma16;
   uint8_t enableDma8, enableDma16;
   uint8_t mixerIndex;
   uint8_t mixer[SOUND_MIXER_REGS];
   uint8_t fifo[SOUND_FIFO_SIZE];
   uint32_t fifoHead, fifoTail; // write and read positions
   uint8_t command[SOUND_COMMAND_SIZE];
   uint32_t byteIndex, expectedBytes;
   int audioFd; // SOUND_AUDIO_DISCONNECTED, _CLOSED or open
   uint32_t sampleSize, sampleRate;
   uint8_t stereo, signd, a2d;
   double bytesPerSecond;
   int seqFd;
   uint32_t dmaBase, dmaLength, dmaChannel;
   uint8_t autoInit;
   uint32_t blockBase;
   uint32_t copyAddr, copyLength;
   uint32_t transferLength, maxLength, transfered;
   uint8_t stopRequest, firstTime;
   char *devicePath;
   uint8_t pendingDMAEnable;
   uint32_t pendingInterruptRequests, pendingInterruptDelay;
   uint32_t pendingPlayRequests, pendingPlayDelay;
   uint8_t copyPending;     // a delayed copy is scheduled
   uint32_t ticksThisStart; // ticks since the stream last started
   double expectedGap;
   double correction, interruptFraction;
   double buffering;
   uint32_t bufferingBytes;
   uint64_t lastTick; // monotonic host µs
   uint8_t overflowing, ignoreOverflows;
   int fragmentSize, fragmentCount;
   CatchupClock *clock;
   double virtualRealCorrection;
   double copyDelay;
   uint32_t opl3Base, mpuBase;
   SoundOpl3 opl3[2];
   uint8_t *copyBuffer;
};

/* Power-on table entry: nothing without "sound.present". */
bool Sound_PowerOn(VM *vm);

/* The one card of the machine, or null. */
SoundCard *Sound_Get(VM *vm);

#endif // DEVICES_SOUND_SOUND_H
