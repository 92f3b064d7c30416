/*
 * SoundHost.cpp --
 *
 *    The sound card's host audio device.  Nothing here ever blocks: what
 *    the device cannot take at once waits in a 128 KB staging ring that a
 *    real-time timer drains every half fragment; recording fills the ring
 *    the same way.  A disconnected card (descriptor -2) does nothing here.
 */
#include "devices/sound/SoundHost.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Device.h"
#include "core/boundary/Poll.h"
#include "devices/sound/SoundAudio.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Moves sample bytes between the card's copy buffer and the host device, and carries volumes
// between the card's mixer registers and the host mixer. Playback runs from SoundWriteDSP through
// the ring to the device, recording from the device through the ring to SoundReadDSP, and
// SoundDrainTimer keeps either direction moving between those calls. The ring and its timer flag
// are static, so they are shared by whatever card is passed in. The audioFd field steers the rest:
// 0 or more is an open handle, closed may be opened again, and disconnected lasts until
// SoundConnect. SoundConfigureDSP belongs after an open, since the timer interval uses the
// fragment size it stores.
struct StagingRing {
   uint8_t buf[SOUND_RING_SIZE];
   uint32_t in, out;
   // Tells the two meanings of in == out apart: nothing waiting when set, a full ring of 131072
   // bytes when clear.
   bool empty = true;
   bool drainArmed;
} ring;

bool openedOnce;
bool dmabufHintGiven;

/* The host mixer device behind each of the card's six volume channels. */
const struct {
   // Indexes into the card's mixer registers. The last channel has one register for both sides, so
   // after a host read it holds the right side's level.
   int left, right, hostDevice;
} kChannels[6] = {
   {0x30, 0x31, 0}, {0x32, 0x33, 4}, {0x36, 0x37, 8},
   {0x46, 0x47, 1}, {0x44, 0x45, 2}, {0x3A, 0x3A, 7},
};

/* Register value to level: v^3 / 65536; and back. */
int
SoundLevel(int v)
{
   return (int)(((int64_t)v * v * v) / 65536);
}


// Rounds to the nearest register value. Level 32, which SoundLevel gives for 128, comes back as
// 255 * 0.5 + 0.5 = 128; other values may shift a little because SoundLevel truncates.
int
SoundRegister(int level)
{
   return (int)std::floor(255.0 * std::cbrt(level / 256.0) + 0.5);
}


void SoundDrainTimer(void *data);


// Arms a single shot half a fragment's playing time ahead: 4096-byte fragments at 176400 bytes per
// second give 2048 / 176400 s, or 11609 microseconds. Without a positive rate there is no interval
// to compute, so nothing is armed.
void
SoundScheduleDrain(SoundCard *card)
{
   if (ring.drainArmed || card->bytesPerSecond <= 0) {
      return;
   }
   int64_t delay = (int64_t)(0.5 * card->fragmentSize / card->bytesPerSecond * 1000000.0);
   Poll_Callback(card->hdr.vm, SoundDrainTimer, card, POLL_REALTIME, delay, nullptr);
   ring.drainArmed = true;
}


void
SoundCancelDrain(SoundCard *card)
{
   if (ring.drainArmed) {
      Poll_CallbackRemove(card->hdr.vm, SoundDrainTimer, card, POLL_REALTIME);
      ring.drainArmed = false;
   }
}


void
SoundRingEmpty(void)
{
   ring.in = ring.out = 0;
   ring.empty = true;
}


/* Writes part of the ring to the device; answers the bytes taken. */
uint32_t
SoundRingWriteOut(SoundCard *card, uint32_t from, uint32_t to)
{
   if (to <= from) {
      return 0;
   }
   ssize_t w = SoundAudio_Write(card->audioFd, ring.buf + from, to - from);
   if (w < 0) {
      // EAGAIN only means the device is full. Either way 0 bytes count as taken, so the data stays
      // in the ring for the next try.
      if (errno != EAGAIN) {
         Warning("dsp write error %d\n", errno);
      }
      return 0;
   }
   return (uint32_t)w;
}


// Sends the waiting bytes in up to two pieces, since wrapped data is not contiguous: with out
// 131000 and in 100, first 72 bytes, then 100. If the tail is not taken whole, the start must
// wait, because it holds later samples.
void
SoundDrainRing(SoundCard *card)
{
   if (ring.empty || card->audioFd < 0) {
      return;
   }
   if (ring.in <= ring.out) {
      ring.out += SoundRingWriteOut(card, ring.out, SOUND_RING_SIZE);
      if (ring.out < SOUND_RING_SIZE) {
         SoundScheduleDrain(card);
         return;
      }
      ring.out = 0;
   }
   ring.out += SoundRingWriteOut(card, ring.out, ring.in);
   if (ring.out == ring.in) {
      SoundRingEmpty();
      SoundCancelDrain(card);
   } else {
      SoundScheduleDrain(card);
   }
}


/* Reads into the ring; false when the device had less than asked for. */
bool
SoundRingReadIn(SoundCard *card, uint32_t to)
{
   uint32_t want = to - ring.in;
   ssize_t r = SoundAudio_Read(card->audioFd, ring.buf + ring.in, want);
   if (r < 0) {
      if (errno != EAGAIN) {
         Warning("dsp write error %d\n", errno);
      }
      r = 0;
   }
   if (r > 0) {
      ring.empty = false;
   }
   ring.in += (uint32_t)r;
   if (ring.in == SOUND_RING_SIZE) {
      ring.in = 0;
   }
   return (uint32_t)r == want;
}


// Reads into the free space up to the ring's end, then from its start up to out. A short first
// read ends the fill, as the device has no more for now. A full ring is left alone so that unread
// samples survive.
void
SoundFillRing(SoundCard *card)
{
   if (card->audioFd < 0 || (!ring.empty && ring.in == ring.out)) {
      return;
   }
   if (ring.out <= ring.in) {
      if (!SoundRingReadIn(card, SOUND_RING_SIZE)) {
         return;
      }
   }
   if (ring.in < ring.out) {
      SoundRingReadIn(card, ring.out);
   }
}


// Fills up to the ring's end, then from its start up to out. With in 131000, out 4096 and n 200,
// 72 bytes go to the end and 128 to the start. Bytes beyond the free space are dropped.
void
SoundRingPut(const uint8_t *src, uint32_t n)
{
   if (ring.in > ring.out || ring.empty) {
      uint32_t c = n < SOUND_RING_SIZE - ring.in ? n : SOUND_RING_SIZE - ring.in;
      memcpy(ring.buf + ring.in, src, c);
      ring.in += c;
      src += c;
      n -= c;
      ring.empty = ring.empty && c == 0;
      if (ring.in < SOUND_RING_SIZE) {
         return;
      }
      ring.in = 0;
      if (n == 0) {
         return;
      }
   }
   uint32_t c = n < ring.out - ring.in ? n : ring.out - ring.in;
   memcpy(ring.buf + ring.in, src, c);
   ring.in += c;
   if (c > 0) {
      ring.empty = false;
   }
}


// Answers the bytes copied, fewer than n when the ring runs out: with out 131000, in 100 and n
// 200, 72 from the tail and 100 from the start make 172.
uint32_t
SoundRingGet(uint8_t *dst, uint32_t n)
{
   if (ring.empty) {
      return 0;
   }
   uint32_t given = 0;
   if (ring.in <= ring.out) {
      uint32_t c = n < SOUND_RING_SIZE - ring.out ? n : SOUND_RING_SIZE - ring.out;
      memcpy(dst, ring.buf + ring.out, c);
      ring.out = (ring.out + c) % SOUND_RING_SIZE;
      given = c;
      n -= c;
      if (ring.out == ring.in) {
         SoundRingEmpty();
      }
      if (n == 0 || ring.empty) {
         return given;
      }
   }
   uint32_t c = n < ring.in - ring.out ? n : ring.in - ring.out;
   memcpy(dst + given, ring.buf + ring.out, c);
   ring.out += c;
   if (ring.out == ring.in) {
      SoundRingEmpty();
   }
   return given + c;
}


void
SoundDrainTimer(void *data)
{
   SoundCard *card = static_cast<SoundCard *>(data);
   // This shot is spent. The flag must drop first, or SoundScheduleDrain would refuse to arm the
   // next one.
   ring.drainArmed = false;
   if (card->a2d) {
      SoundFillRing(card);
      SoundScheduleDrain(card);
   } else {
      SoundDrainRing(card);
   }
}


// True also covers a disconnected card, so callers still have to test audioFd. A failed open marks
// the card disconnected, which keeps later calls from trying the device and adding the message
// again.
bool
SoundOpenDSP(SoundCard *card)
{
   if (card->audioFd == SOUND_AUDIO_DISCONNECTED) {
      return true; // a disconnected card plays in silence
   }
   if (card->audioFd >= 0) {
      return true;
   }
   free(card->devicePath);
   card->devicePath = Config_GetPathName("/dev/dsp", "sound.device");
   bool first = !openedOnce;
   if (first) {
      Log("Opening sound device for the first time.\n");
   }
   int fd = card->devicePath != nullptr ? SoundAudio_Open(card->devicePath, card->a2d != 0) : -1;
   if (first) {
      Log("Opened (maybe) sound device for the first time.\n");
      openedOnce = true;
   }
   if (fd >= 0) {
      card->audioFd = fd;
      return true;
   }
   int err = errno;
   Msg_Append("msg.sound.dspopen", "%s: %s.\n", card->devicePath ? card->devicePath : "",
              Msg_StrError(err));
   if (err == ENOMEM && !dmabufHintGiven) {
      dmabufHintGiven = true;
      Msg_Append(
         "msg.sound.dmabuf",
         "\nOpening the DSP device has failed with an\nout-of-memory error (your host is out "
         "of DMA\nmemory).  Passing the option dmabuf=1 to your\nsound module will help "
         "minimize this behavior.\nThis can be achieved (if it is not done already)\nby "
         "adding the line\n\n    options sound dmabuf=1\n\nto /etc/conf.modules (or "
         "/etc/modules.conf) on\nthe host.\n\n");
   }
   card->audioFd = SOUND_AUDIO_DISCONNECTED;
   return false;
}


/* Sets the sample format, channels and rate of an open device and fits
 * the buffering to its fragments, then makes it non-blocking; false after
 * a warning when the device refuses any of it. */
bool
SoundConfigureOpen(SoundCard *card)
{
   int fd = card->audioFd;
   int fmt = card->sampleSize == 8 ? AFMT_U8 : card->signd ? AFMT_S16_LE : AFMT_U16_LE;
   int want = fmt;
   // The device answers in fmt with the format it chose, so a successful call is not enough; the
   // samples would be misread in any other format.
   if (SoundAudio_Ioctl(fd, SNDCTL_DSP_SETFMT, &fmt) < 0 || fmt != want) {
      return false;
   }
   int stereo = card->stereo ? 1 : 0;
   if (SoundAudio_Ioctl(fd, SNDCTL_DSP_STEREO, &stereo) < 0 || stereo != (card->stereo ? 1 : 0)) {
      return false;
   }
   int rate = (int)card->sampleRate;
   if (SoundAudio_Ioctl(fd, SNDCTL_DSP_SPEED, &rate) < 0) {
      return false;
   }
   int block = 0;
   if (SoundAudio_Ioctl(fd, SNDCTL_DSP_GETBLKSIZE, &block) < 0) {
      Warning("SOUND could not get fragment size.\n");
      return false;
   }
   SoundAudioSpace space = {};
   if (SoundAudio_Ioctl(fd, card->a2d ? SNDCTL_DSP_GETISPACE : SNDCTL_DSP_GETOSPACE, &space) < 0) {
      Warning("SOUND getxspace failed\n");
      return false;
   }
   if (space.fragsize != block) {
      Warning("SOUND fragsize %d != blocksize %d\n", space.fragsize, block);
      return false;
   }
   card->fragmentSize = block;
   card->fragmentCount = space.fragstotal;
   uint32_t half = (uint32_t)((int64_t)block * space.fragstotal / 2);
   // Playback runs ahead by at most half the device's buffer, 4096 * 16 / 2 = 32768 bytes for the
   // WAV sink; recording uses that half outright.
   if (card->bufferingBytes > half || card->a2d) {
      card->bufferingBytes = half;
      card->buffering = card->bytesPerSecond > 0 ? half / card->bytesPerSecond : 0;
   }
   // SoundPrebuffer hands over the filler in one write that cannot wait, so it has to fit into the
   // space free now.
   if (!card->a2d && card->bufferingBytes > (uint32_t)space.bytes) {
      Warning("SOUND total bytes (%d) < buffering (%d)\n", space.bytes, (int)card->bufferingBytes);
      return false;
   }
   if (SoundAudio_Ioctl(fd, SNDCTL_DSP_NONBLOCK, nullptr) < 0) {
      Warning("SOUND ioctl SOUND_PCM_NONBLOCK failed");
      return false;
   }
   return SoundAudio_Ioctl(fd, SNDCTL_DSP_GETBLKSIZE, &block) >= 0;
}

} // namespace


bool
SoundOpenOrDisconnect(SoundCard *card, bool warn)
{
   bool ok = SoundOpenDSP(card);
   if (!ok && warn) {
      Msg_Post(MSG_WARNING, "msg.sound.dspOpenWarning",
               "The PCM sound device is not available and will be\nremoved automatically.\n");
      Device_Connect(card->hdr.vm, "sound", false);
   }
   return ok;
}


void
SoundConfigureDSP(SoundCard *card)
{
   card->buffering = Config_GetDouble(0.1, "sound.buffering");
   if (card->buffering < 0) {
      card->buffering = 0;
   }
   card->bufferingBytes = (uint32_t)(card->buffering * card->bytesPerSecond);
   /* The filler is built in a buffer of the ring's size. */
   if (card->bufferingBytes > SOUND_RING_SIZE) {
      card->bufferingBytes = SOUND_RING_SIZE;
   }
   if (card->audioFd < 0) {
      return;
   }
   if (!SoundConfigureOpen(card)) {
      SoundAudio_Close(card->audioFd);
      // Closed rather than disconnected, so a later open tries the device again.
      card->audioFd = SOUND_AUDIO_CLOSED;
      Warning("SOUND could not get requested DSP parameters.\n");
   }
}


void
SoundCloseDSP(SoundCard *card)
{
   if (card->audioFd >= 0) {
      SoundAudio_Close(card->audioFd);
   }
   if (card->audioFd != SOUND_AUDIO_DISCONNECTED) {
      card->audioFd = SOUND_AUDIO_CLOSED;
   }
}


void
SoundFlushDSP(SoundCard *card)
{
   if (card->audioFd >= 0) {
      SoundAudio_Ioctl(card->audioFd, SNDCTL_DSP_RESET, nullptr);
      SoundCancelDrain(card);
   }
}


void
SoundPrebuffer(SoundCard *card, uint32_t bytes, const uint8_t *fill)
{
   if (card->audioFd < 0) {
      return;
   }
   SoundCancelDrain(card);
   SoundRingEmpty();
   if (card->a2d) {
      uint8_t drop[4];
      // On an Open Sound System device a read starts the capture; the few bytes it may return are
      // discarded.
      SoundAudio_Read(card->audioFd, drop, sizeof drop);
      SoundScheduleDrain(card);
      return;
   }
   if (bytes == 0) {
      return;
   }
   static uint8_t filler[SOUND_RING_SIZE];
   bytes = bytes > sizeof filler ? (uint32_t)sizeof filler : bytes;
   if (card->sampleSize == 8) {
      memset(filler, fill[0], bytes);
   } else {
      for (uint32_t i = 0; i + 1 < bytes; i += 2) {
         filler[i] = fill[0];
         filler[i + 1] = fill[1];
      }
   }
   // The filler bypasses the ring and so plays ahead of anything staged later. For 16-bit samples
   // an odd count loses its last byte, 17641 becoming 17640, to keep the following samples
   // aligned.
   SoundAudio_Write(card->audioFd, filler, bytes & (card->sampleSize == 8 ? ~0u : ~1u));
}


// The first drain sends older bytes and makes room; the second offers the new ones at once. New
// data passes through the ring too, which keeps the order when the device takes only part.
void
SoundWriteDSP(SoundCard *card, uint32_t n)
{
   if (card->audioFd < 0) {
      return;
   }
   SoundDrainRing(card);
   SoundRingPut(card->copyBuffer, n);
   SoundDrainRing(card);
}


// Takes staged bytes first, refills from the device, then asks for the remainder. If that is still
// short, the end of copyBuffer keeps its earlier contents.
void
SoundReadDSP(SoundCard *card, uint32_t n)
{
   if (card->audioFd < 0) {
      return;
   }
   uint32_t got = SoundRingGet(card->copyBuffer, n);
   SoundFillRing(card);
   SoundRingGet(card->copyBuffer + got, n - got);
}


// The host value holds percentages, left in the low byte and right in the next. Register 128 is
// level 32 and goes out as 32 * 100 / 255 = 12; read back, 12 gives level 30 and register 125, so
// a round trip is not exact.
void
SoundSetHostMixer(SoundCard *card, int channel, int left, int right, bool write)
{
   if (card->audioFd < 0 || channel < 0 || channel >= 6) {
      return;
   }
   int dev = kChannels[channel].hostDevice;
   if (write) {
      int v = (SoundLevel(card->mixer[left]) * 100 / 255) |
              ((SoundLevel(card->mixer[right]) * 100 / 255) << 8);
      SoundAudio_Ioctl(card->audioFd, SOUND_MIXER_WRITE_BASE | (unsigned long)dev, &v);
      return;
   }
   int v = 0;
   if (SoundAudio_Ioctl(card->audioFd, SOUND_MIXER_READ_BASE | (unsigned long)dev, &v) < 0) {
      return; // the registers keep what the guest last wrote
   }
   int l = (v & 0xFF) * 255 / 100, r = ((v >> 8) & 0xFF) * 255 / 100;
   l = l > 255 ? 255 : l;
   r = r > 255 ? 255 : r;
   card->mixer[left] = (uint8_t)SoundRegister(l);
   card->mixer[right] = (uint8_t)SoundRegister(r);
}


bool
SoundConnect(Device *dev, bool on)
{
   SoundCard *card = reinterpret_cast<SoundCard *>(dev);
   if (!on) {
      /* Nothing more reaches a closed device: the ring and its timer go. */
      SoundCancelDrain(card);
      SoundRingEmpty();
      SoundCloseDSP(card);
      card->audioFd = SOUND_AUDIO_DISCONNECTED;
      card->hdr.hostName = nullptr;
      return true;
   }
   // SoundOpenDSP would report success for a disconnected card without opening anything, so the
   // mark has to go first.
   card->audioFd = SOUND_AUDIO_CLOSED;
   if (!SoundOpenOrDisconnect(card, false)) {
      card->audioFd = SOUND_AUDIO_DISCONNECTED;
      return false;
   }
   // The mixer requests need the open handle, so the volumes are fetched before the device may be
   // closed again below.
   for (int c = 0; c < 6; c++) {
      SoundSetHostMixer(card, c, kChannels[c].left, kChannels[c].right, false);
   }
   if (card->pendingPlayRequests == 0) {
      SoundCloseDSP(card);
   } else {
      SoundConfigureDSP(card);
   }
   card->hdr.hostName = card->devicePath;
   return true;
}


void
SoundHostReset(SoundCard *card)
{
   SoundCancelDrain(card);
   SoundRingEmpty();
}


// Wrapped data counts the tail plus the start: out 131000 and in 100 give 72 + 100 = 172. A full
// ring has equal positions and gives 131072.
uint32_t
SoundRingFill(void)
{
   if (ring.empty) {
      return 0;
   }
   return ring.in > ring.out ? ring.in - ring.out : SOUND_RING_SIZE - ring.out + ring.in;
}
