/*
 * SoundSynth.h --
 *
 *    The sound card's FM side, with "sound.synth.operational": two OPL3
 *    register sets whose key-on and key-off writes become note events for
 *    the host MIDI sequencer, and the MPU-401 ports, which answer nothing.
 */
#ifndef DEVICES_SOUND_SOUNDSYNTH_H
#define DEVICES_SOUND_SOUNDSYNTH_H

#include <sys/types.h>

#include <cstdint>

#include "devices/sound/Sound.h"

enum : unsigned long {
   SNDCTL_SEQ_RESET = 0x5100,
   SNDCTL_SEQ_NRSYNTHS = 0x8004510Aul,
   SNDCTL_SYNTH_INFO = 0xC08C5102ul,
};

/* The host sequencer's calls; tests record the events through their own. */
struct SoundSeqSys {
   int (*open)(const char *path);
   int (*ioctl)(int fd, unsigned long request, void *arg);
   ssize_t (*write)(int fd, const void *buf, size_t count);
   int (*close)(int fd);
};
void SoundSynth_SetSys(const SoundSeqSys *sys); // null: the host's

/* Registers the OPL3 and MPU-401 ports when synthesis is on. */
bool SoundSynth_PowerOn(VM *vm, SoundCard *card);
void SoundSynth_PowerOff(SoundCard *card);

#endif // DEVICES_SOUND_SOUNDSYNTH_H
