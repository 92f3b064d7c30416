/*
 * SoundAudio.h --
 *
 *    The host audio device of the sound card, with the requests of the
 *    Open Sound System PCM and mixer interface.  A path ending in ".wav"
 *    is a WAV file sink: playback writes the samples into the file as a
 *    device of 16 fragments of 4 KB would take them, draining at the sample
 *    rate in real time, and recording reads the samples of an existing WAV
 *    file at that rate.  Any other path must name a character device, used
 *    as such; hosts without one (most today) use the sink.
 */
#ifndef DEVICES_SOUND_SOUNDAUDIO_H
#define DEVICES_SOUND_SOUNDAUDIO_H

#include <sys/types.h>

#include <cstdint>

/* The requests, with the numbers of the 32-bit interface. */
enum : unsigned long {
   SNDCTL_DSP_RESET = 0x5000,
   SNDCTL_DSP_SPEED = 0xC0045002ul,
   SNDCTL_DSP_STEREO = 0xC0045003ul,
   SNDCTL_DSP_GETBLKSIZE = 0xC0045004ul,
   SNDCTL_DSP_SETFMT = 0xC0045005ul,
   SNDCTL_DSP_GETOSPACE = 0x8010500Cul,
   SNDCTL_DSP_GETISPACE = 0x8010500Dul,
   SNDCTL_DSP_NONBLOCK = 0x500E,
   SOUND_MIXER_READ_BASE = 0x80044D00ul,
   SOUND_MIXER_WRITE_BASE = 0xC0044D00ul,
};

/* Sample formats. */
enum { AFMT_U8 = 0x08, AFMT_S16_LE = 0x10, AFMT_U16_LE = 0x80 };

/* GETOSPACE and GETISPACE answer. */
struct SoundAudioSpace {
   int32_t fragments;
   int32_t fragstotal;
   int32_t fragsize;
   int32_t bytes;
};
static_assert(sizeof(SoundAudioSpace) == 16, "audio buffer information");

enum {
   SOUND_AUDIO_FRAGMENT = 4096,
   SOUND_AUDIO_FRAGMENTS = 16,
};

/* Opens the device (recording: for reading, else for writing); a handle
 * of 0 or more, or -1 with errno set. */
int SoundAudio_Open(const char *path, bool recording);
int SoundAudio_Ioctl(int handle, unsigned long request, void *arg);
/* Never block: what the device cannot take now is refused (EAGAIN). */
ssize_t SoundAudio_Write(int handle, const void *buf, size_t count);
ssize_t SoundAudio_Read(int handle, void *buf, size_t count);
int SoundAudio_Close(int handle);

/* Tests move the sink's clock; null puts the host's monotonic clock back. */
void SoundAudio_SetClock(uint64_t (*nowUs)(void));

#endif // DEVICES_SOUND_SOUNDAUDIO_H
