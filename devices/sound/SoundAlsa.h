/*
 * SoundAlsa.h --
 *
 *    The host's ALSA sound system as the sound card's audio device, named
 *    "alsa" (its default device) or "alsa:NAME".  It answers the PCM
 *    requests of SoundAudio.h: the format, channels and rate are collected
 *    and set on the device together when the card first asks for its
 *    buffer layout, and every transfer is non-blocking.
 */
#ifndef DEVICES_SOUND_SOUNDALSA_H
#define DEVICES_SOUND_SOUNDALSA_H

#include <sys/types.h>

#include <cstddef>

struct SoundAlsa;

/* True for a "sound.device" value that names an ALSA device. */
bool SoundAlsa_Names(const char *path);
/* Null with errno set when the device cannot be opened. */
SoundAlsa *SoundAlsa_Open(const char *path, bool recording);
/* The PCM requests (not the mixer ones); -1 with errno on failure. */
int SoundAlsa_Ioctl(SoundAlsa *a, unsigned long request, void *arg);
ssize_t SoundAlsa_Write(SoundAlsa *a, const void *buf, size_t count);
ssize_t SoundAlsa_Read(SoundAlsa *a, void *buf, size_t count);
void SoundAlsa_Close(SoundAlsa *a);

#endif // DEVICES_SOUND_SOUNDALSA_H
