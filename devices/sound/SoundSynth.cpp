/*
 * SoundSynth.cpp --
 *
 *    OPL3 registers and their note events.  A started OPL3 timer expires
 *    at once, which is what guests probing for the chip wait for.  Every
 *    key register write sends its events, as the chip's sound would change.
 */
#include "devices/sound/SoundSynth.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "core/boundary/IOSpace.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

// Emulates the two register sets of an OPL3 and turns key register writes into events for the
// host's /dev/sequencer. The port handlers store an index, then data; a write to a key register
// goes on to SoundSeqBend and SoundSeqNote, which open the sequencer on first use, queue
// eight-byte events and flush them. The event buffer and the table of system calls are static and
// shared by these steps. SoundSynth_PowerOn has to run first, as it sets seqFd, clears the
// registers and claims the ports.
enum {
   SEQ_EVENT_SIZE = 8,
   SEQ_BUFFER_SIZE = 128,
   SEQ_CHN_COMMON = 0x92,
   SEQ_CHN_VOICE = 0x93,
   MIDI_NOTEOFF = 0x80,
   MIDI_NOTEON = 0x90,
   MIDI_CTL_CHANGE = 0xB0,
   MIDI_PGM_CHANGE = 0xC0,
   MIDI_PITCH_BEND = 0xE0,
   OPL3_TIMER_CTRL = 0x04,
   OPL3_KEY_FIRST = 0xB0,
   OPL3_KEY_LAST = 0xB8,
   OPL3_KEY_ON = 0x20,
};

// open and ioctl take variable arguments, so they need wrappers of fixed signature to fit the
// table; write and close go in directly.
int
HostOpen(const char *path)
{
   return open(path, O_WRONLY | O_CLOEXEC);
}
int
HostIoctl(int fd, unsigned long request, void *arg)
{
   return ioctl(fd, request, arg);
}
const SoundSeqSys hostSys = {HostOpen, HostIoctl, write, close};
const SoundSeqSys *sys = &hostSys;

struct {
   uint8_t buf[SEQ_BUFFER_SIZE];
   uint32_t fill;
   int fd;
} events;


void
SoundSeqFlush(void)
{
   if (events.fill > 0) {
      sys->write(events.fd, events.buf, events.fill);
      events.fill = 0;
   }
}


// Appends one event and writes the buffer out only when it is full: 128 bytes hold 16 events, so
// the 17th flushes first. The value goes low byte first, 0x2000 as 0x00, 0x20.
void
SoundSeqEvent(int fd, uint8_t type, uint8_t cmd, uint8_t chn, uint8_t p1, uint8_t p2, uint16_t v)
{
   if (SEQ_BUFFER_SIZE - events.fill < SEQ_EVENT_SIZE) {
      SoundSeqFlush();
   }
   // Set after the flush above, so events already queued still go to the descriptor they were
   // meant for.
   events.fd = fd;
   uint8_t *e = events.buf + events.fill;
   const uint8_t ev[SEQ_EVENT_SIZE] = {type, 0, cmd, chn, p1, p2, (uint8_t)v, (uint8_t)(v >> 8)};
   memcpy(e, ev, sizeof ev);
   events.fill += SEQ_EVENT_SIZE;
}


/* The synthesizer information record: device number in, voices at 44. */
struct SynthInfo {
   char name[30];
   int32_t device;
   int32_t synthType, synthSubtype;
   int32_t perfOptions;
   int32_t nrVoices;
   int32_t nrDrums;
   int32_t instrBankSize;
   uint32_t capabilities;
   int32_t dummies[19];
};
// The ioctl fills the record in the kernel's layout: 30 name bytes, 2 of padding, eight 4-byte
// fields and 76 spare bytes make 140.
static_assert(sizeof(SynthInfo) == 140, "synthesizer information size");


// Opens on the first note, not at power-on. A failure marks the sequencer disconnected, so the
// warning appears once and later notes are dropped quietly.
bool
SoundSeqOpen(SoundCard *card)
{
   if (card->seqFd == SOUND_AUDIO_DISCONNECTED) {
      return false;
   }
   if (card->seqFd >= 0) {
      return true;
   }
   int fd = sys->open("/dev/sequencer");
   int32_t synths = 0;
   SynthInfo info = {};
   bool ok = fd >= 0 && sys->ioctl(fd, SNDCTL_SEQ_NRSYNTHS, &synths) >= 0 && synths > 0 &&
             sys->ioctl(fd, SNDCTL_SEQ_RESET, nullptr) >= 0 &&
             sys->ioctl(fd, SNDCTL_SYNTH_INFO, &info) >= 0;
   if (!ok) {
      if (fd >= 0) {
         sys->close(fd);
      }
      Msg_Post(MSG_WARNING, "msg.sound.sequencerUnavailable",
               "The sequencer device is not available.\n");
      card->seqFd = SOUND_AUDIO_DISCONNECTED;
      return false;
   }
   card->seqFd = fd;
   // An event carries the voice in one byte, which bounds the count.
   int voices = info.nrVoices < 0 ? 0 : info.nrVoices > 255 ? 255 : info.nrVoices;
   for (int v = 0; v < voices; v++) {
      SoundSeqEvent(fd, SEQ_CHN_COMMON, MIDI_CTL_CHANGE, (uint8_t)v, 12, 0, 2);
      SoundSeqEvent(fd, SEQ_CHN_COMMON, MIDI_CTL_CHANGE, (uint8_t)v, 254, 0, 0x2000);
   }
   for (uint8_t c = 0; c < 9; c++) {
      SoundSeqEvent(fd, SEQ_CHN_COMMON, MIDI_PGM_CHANGE, c, 1, 0, 0);
   }
   SoundSeqFlush();
   return true;
}


void
SoundSeqNote(SoundCard *card, uint8_t channel, bool on, uint8_t note)
{
   if (!SoundSeqOpen(card)) {
      return;
   }
   SoundSeqEvent(card->seqFd, SEQ_CHN_VOICE, on ? MIDI_NOTEON : MIDI_NOTEOFF, channel, note,
                 on ? 100 : 64, 0);
   SoundSeqFlush();
}


// Scales the amount to the event's 16-bit value: 96 becomes 40.96 * 96 = 3932, sent as 0x5C, 0x0F.
void
SoundSeqBend(SoundCard *card, uint8_t channel, int amount)
{
   if (!SoundSeqOpen(card)) {
      return;
   }
   SoundSeqEvent(card->seqFd, SEQ_CHN_COMMON, MIDI_PITCH_BEND, channel, 0, 0,
                 (uint16_t)(40.96 * amount));
   SoundSeqFlush();
}


/* Every frequency plays one note with one bend: the sequencer gives the
 * guest a sign of life, not its music. */
void
SoundNoteOf(uint32_t, uint8_t *note, int *amount)
{
   *note = 40;
   *amount = 96;
}


SoundOpl3 *
SoundSetOf(SoundCard *card, uint16_t port)
{
   uint16_t off = port == card->opl3Base || port == card->opl3Base + 1 || port == card->baseAddr ||
                        port == card->baseAddr + 1
                     ? 0
                     : 1;
   return &card->opl3[off];
}


void SoundOPL3Data(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value);


void
SoundOPL3Index(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   SoundOpl3 *set = SoundSetOf(card, port);
   if (size == 2) {
      uint32_t lo = *value & 0xFF, hi = (*value >> 8) & 0xFF;
      // A word access is an index access followed by a data access. Writing 0x20B0 selects
      // register 0xB0 and then stores 0x20 there; the other order would hit the previously
      // selected register.
      SoundOPL3Index(data, port, 1, flags, &lo);
      SoundOPL3Data(data, (uint16_t)(port + 1), 1, flags, &hi);
      *value = lo | hi << 8;
      return;
   }
   if (size != 1) {
      return;
   }
   if (flags & IOSPACE_IN) {
      *value = set->status;
      // Reading consumes the timer flags; they stay 0 until another timer start.
      set->status = 0;
   } else {
      set->index = (uint8_t)*value;
   }
}


void
SoundOPL3Data(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   SoundOpl3 *set = SoundSetOf(card, port);
   if (size != 1) {
      return;
   }
   if (flags & IOSPACE_IN) {
      *value = set->regs[set->index];
      return;
   }
   uint8_t v = (uint8_t)*value, index = set->index;
   set->regs[index] = v;
   if (index == OPL3_TIMER_CTRL) {
      // A timer raises its flags only when started and not masked: 0x21 starts the first and masks
      // the second, giving 0xC0. Bit 0x80 is tested last, so it clears the status whatever else
      // was written.
      if (!(v & 0x40) && (v & 0x01)) {
         set->status |= 0xC0;
      }
      if (!(v & 0x20) && (v & 0x02)) {
         set->status |= 0xA0;
      }
      if (v & 0x80) {
         set->status = 0;
      }
   } else if (index >= OPL3_KEY_FIRST && index <= OPL3_KEY_LAST) {
      uint8_t c = (uint8_t)(index - OPL3_KEY_FIRST);
      // The frequency number is split over two registers. With 0x44 in 0xA0 and 0x32 written to
      // 0xB0, fnum is 0x244 = 580 and block 4, giving 439991 millihertz. The product passes 32
      // bits, hence the 64-bit step.
      uint32_t fnum = set->regs[0xA0 + c] | (uint32_t)(v & 3) << 8;
      uint32_t block = (v >> 2) & 7;
      uint32_t milliHz = (uint32_t)((uint64_t)fnum * 49716 * 1000 >> (20 - block));
      uint8_t note;
      int amount;
      SoundNoteOf(milliHz, &note, &amount);
      if (v & OPL3_KEY_ON) {
         // The bend goes first so that the note already starts with it.
         SoundSeqBend(card, c, amount);
         SoundSeqNote(card, c, true, note);
      } else {
         SoundSeqNote(card, c, false, note);
      }
   }
}


// Claims the ports without acting: writes are ignored and reads leave the value as it came.
void
SoundMPUPort(void *, uint16_t, uint32_t, uint32_t, uint32_t *)
{}

} // namespace


// Switch only while no sequencer is open, since a descriptor is written and closed through the
// table in force at that moment.
void
SoundSynth_SetSys(const SoundSeqSys *s)
{
   sys = s != nullptr ? s : &hostSys;
}


// Needs card->baseAddr set beforehand, because both register sets also answer at its first four
// ports. With the synthesizer turned off, the default, it succeeds without claiming a port.
bool
SoundSynth_PowerOn(VM *vm, SoundCard *card)
{
   bool on = Config_GetBool(FALSE, "sound.synth.operational") != FALSE;
   card->seqFd = on ? SOUND_AUDIO_CLOSED : SOUND_AUDIO_DISCONNECTED;
   if (!on) {
      return true;
   }
   events.fill = 0;
   card->opl3Base = (uint32_t)Config_GetLong(0x388, "sound.Opl3BaseAddr");
   card->opl3[0] = SoundOpl3{"left", 0, 0, {}};
   card->opl3[1] = SoundOpl3{"right", 0, 0, {}};
   struct {
      uint32_t port;
      IOSpaceHandler handler;
      const char *name;
   } ports[] = {
      {card->opl3Base, SoundOPL3Index, "Opl3 Left Index Register"},
      {card->opl3Base + 1, SoundOPL3Data, "Opl3 Left Data Register"},
      {card->opl3Base + 2, SoundOPL3Index, "Opl3 Right Index Register"},
      {card->opl3Base + 3, SoundOPL3Data, "Opl3 Right Data Register"},
      {card->baseAddr, SoundOPL3Index, "Opl3 Left Index Register (alternate)"},
      {card->baseAddr + 1u, SoundOPL3Data, "Opl3 Left Data Register (alternate)"},
      {card->baseAddr + 2u, SoundOPL3Index, "Opl3 Right Index Register (alternate)"},
      {card->baseAddr + 3u, SoundOPL3Data, "Opl3 Right Data Register (alternate)"},
   };
   for (auto &p : ports) {
      if (IOSpace_RegisterPort(vm, (uint16_t)p.port, p.handler, card, p.name) == nullptr) {
         return false;
      }
   }
   card->mpuBase = (uint32_t)Config_GetLong(0x330, "sound.mpu401baseAddr");
   return IOSpace_RegisterPort(vm, (uint16_t)card->mpuBase, SoundMPUPort, card, "MPU-401 Data") &&
          IOSpace_RegisterPort(vm, (uint16_t)(card->mpuBase + 1), SoundMPUPort, card,
                               "MPU-401 Command/Status");
}


void
SoundSynth_PowerOff(SoundCard *card)
{
   if (card->seqFd >= 0) {
      // Queued events need the descriptor, so they go out before the close.
      SoundSeqFlush();
      sys->close(card->seqFd);
   }
   card->seqFd = SOUND_AUDIO_DISCONNECTED;
}
