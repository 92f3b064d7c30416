/*
 * SoundHost.h --
 *
 *    The host side of the sound card: connection to the host audio
 *    device, its configuration for the guest's format, the non-blocking
 *    staging ring between the card and the device, the filler played
 *    ahead at a stream start, and the host mixer.
 */
#ifndef DEVICES_SOUND_SOUNDHOST_H
#define DEVICES_SOUND_SOUNDHOST_H

#include <cstdint>

#include "devices/sound/Sound.h"

enum { SOUND_RING_SIZE = 0x20000 };

/* The card's connect callback. */
bool SoundConnect(Device *dev, bool on);
/* Opens the device; with warn a failure is shown and disconnects the card. */
bool SoundOpenOrDisconnect(SoundCard *card, bool warn);
void SoundConfigureDSP(SoundCard *card);
void SoundCloseDSP(SoundCard *card);
void SoundFlushDSP(SoundCard *card);
void SoundPrebuffer(SoundCard *card, uint32_t bytes, const uint8_t *fill);
void SoundWriteDSP(SoundCard *card, uint32_t n);
void SoundReadDSP(SoundCard *card, uint32_t n);
void SoundSetHostMixer(SoundCard *card, int channel, int left, int right, bool write);
/* The staging ring is emptied and its timer removed (power-off). */
void SoundHostReset(SoundCard *card);

/* Bytes waiting in the staging ring (tests). */
uint32_t SoundRingFill(void);

#endif // DEVICES_SOUND_SOUNDHOST_H
