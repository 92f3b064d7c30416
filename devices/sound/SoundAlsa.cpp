/*
 * SoundAlsa.cpp --
 *
 *    ALSA behind the sound card's audio requests.  The device is opened
 *    non-blocking; a stream that ran dry (an underrun or overrun) is
 *    prepared again and the transfer retried once, as the card's own
 *    timing decides when data flows.
 */
#include "devices/sound/SoundAlsa.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/sound/SoundAudio.h"

// Holds one open ALSA stream and translates the card's requests into calls on it. The open gives
// the stream a format, channel count and rate, and later requests overwrite these fields without
// touching the device. The next layout query or transfer applies them through SoundAlsaConfigure,
// which also fills in the buffer and period sizes. Requests count bytes while ALSA counts frames,
// so results are converted through SoundAlsaFrameBytes, and negative ALSA codes become -1 with
// errno.
struct SoundAlsa {
   snd_pcm_t *pcm;
   bool recording;
   bool configured;
   int format; // AFMT_*
   int channels;
   int rate;
   snd_pcm_uframes_t bufferFrames;
   snd_pcm_uframes_t periodFrames;
};

namespace {

const char kPrefix[] = "alsa";
int openCount; // ALSA keeps its configuration while any device is open

// One frame holds one sample per channel: 16-bit stereo gives 2 * 2 = 4 bytes, 8-bit mono gives 1.
size_t
SoundAlsaFrameBytes(const SoundAlsa *a)
{
   return (size_t)a->channels * (a->format == AFMT_U8 ? 1 : 2);
}


snd_pcm_format_t
SoundAlsaFormat(int format)
{
   switch (format) {
   case AFMT_S16_LE:
      return SND_PCM_FORMAT_S16_LE;
   case AFMT_U16_LE:
      return SND_PCM_FORMAT_U16_LE;
   default:
      return SND_PCM_FORMAT_U8;
   }
}


/* Sets the collected parameters, with half a second of buffer. */
bool
SoundAlsaConfigure(SoundAlsa *a)
{
   // The requests that change format, channels or rate clear this flag, so several changes in a
   // row cost one device setup.
   if (a->configured) {
      return true;
   }
   int r = snd_pcm_set_params(a->pcm, SoundAlsaFormat(a->format), SND_PCM_ACCESS_RW_INTERLEAVED,
                              (unsigned)a->channels, (unsigned)a->rate, 1, 500000);
   // A zero period is refused because the space query divides by it.
   if (r < 0 || snd_pcm_get_params(a->pcm, &a->bufferFrames, &a->periodFrames) < 0 ||
       a->periodFrames == 0) {
      errno = r < 0 ? -r : EINVAL;
      return false;
   }
   a->configured = true;
   return true;
}


/* A transfer's answer in the card's terms: bytes, or -1 with errno. */
ssize_t
SoundAlsaResult(SoundAlsa *a, snd_pcm_sframes_t frames)
{
   if (frames >= 0) {
      return (ssize_t)((size_t)frames * SoundAlsaFrameBytes(a));
   }
   errno = frames == -EAGAIN ? EAGAIN : (int)-frames;
   return -1;
}

} // namespace


bool
SoundAlsa_Names(const char *path)
{
   // The character after the prefix must end the name or be a colon, so "alsa" and "alsa:hw:0"
   // match but "alsamixer" does not.
   return strncmp(path, kPrefix, sizeof kPrefix - 1) == 0 &&
          (path[sizeof kPrefix - 1] == '\0' || path[sizeof kPrefix - 1] == ':');
}


SoundAlsa *
SoundAlsa_Open(const char *path, bool recording)
{
   // sizeof counts the terminating zero, so path + 5 is just past the colon: "alsa:hw:0" opens
   // "hw:0".
   const char *name = path[sizeof kPrefix - 1] == ':' ? path + sizeof kPrefix : "default";
   SoundAlsa *a = static_cast<SoundAlsa *>(calloc(1, sizeof *a));
   if (a == nullptr) {
      errno = ENOMEM;
      return nullptr;
   }
   int r = snd_pcm_open(&a->pcm, name, recording ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                        SND_PCM_NONBLOCK);
   if (r < 0) {
      free(a);
      // Set after free, so that nothing in the cleanup can change the errno the caller sees.
      errno = -r;
      return nullptr;
   }
   openCount++;
   a->recording = recording;
   a->format = AFMT_U8;
   a->channels = 1;
   a->rate = 8000;
   return a;
}


int
SoundAlsa_Ioctl(SoundAlsa *a, unsigned long request, void *arg)
{
   int *value = static_cast<int *>(arg);
   switch (request) {
   case SNDCTL_DSP_RESET:
      // Dropping discards queued frames and stops the stream, which must then be prepared before
      // it takes data again. An unconfigured stream has nothing to discard.
      if (a->configured) {
         snd_pcm_drop(a->pcm);
         snd_pcm_prepare(a->pcm);
      }
      return 0;
   case SNDCTL_DSP_SETFMT:
      // An unsupported format leaves the current one in place; the value written back tells the
      // caller which is in force.
      if (*value == AFMT_U8 || *value == AFMT_S16_LE || *value == AFMT_U16_LE) {
         a->format = *value;
         a->configured = false;
      }
      *value = a->format;
      return 0;
   case SNDCTL_DSP_STEREO:
      a->channels = *value ? 2 : 1;
      a->configured = false;
      *value = a->channels - 1;
      return 0;
   case SNDCTL_DSP_SPEED:
      if (*value <= 0) {
         errno = EINVAL;
         return -1;
      }
      a->rate = *value;
      a->configured = false;
      return 0;
   // Nothing to do, since the open already asked for non-blocking mode.
   case SNDCTL_DSP_NONBLOCK:
      return 0;
   case SNDCTL_DSP_GETBLKSIZE:
      if (!SoundAlsaConfigure(a)) {
         return -1;
      }
      *value = (int)(a->periodFrames * SoundAlsaFrameBytes(a));
      return 0;
   case SNDCTL_DSP_GETOSPACE:
   case SNDCTL_DSP_GETISPACE: {
      if (!SoundAlsaConfigure(a)) {
         return -1;
      }
      snd_pcm_sframes_t avail = snd_pcm_avail(a->pcm);
      // After an error the stream is prepared afresh and reported as empty: no frames to read when
      // recording, the whole buffer free when playing.
      if (avail < 0) {
         snd_pcm_prepare(a->pcm);
         avail = a->recording ? 0 : (snd_pcm_sframes_t)a->bufferFrames;
      }
      SoundAudioSpace *s = static_cast<SoundAudioSpace *>(arg);
      size_t frame = SoundAlsaFrameBytes(a);
      s->fragsize = (int32_t)(a->periodFrames * frame);
      s->fragstotal = (int32_t)(a->bufferFrames / a->periodFrames);
      s->bytes = (int32_t)((size_t)avail * frame);
      // Whole periods only: with 2500 frames available and a period of 1000, this reports 2
      // fragments, while bytes covers all 2500 frames.
      s->fragments = (int32_t)((snd_pcm_uframes_t)avail / a->periodFrames);
      return 0;
   }
   default:
      errno = EINVAL;
      return -1;
   }
}


ssize_t
SoundAlsa_Write(SoundAlsa *a, const void *buf, size_t count)
{
   if (a->recording || !SoundAlsaConfigure(a)) {
      errno = a->recording ? EBADF : errno;
      return -1;
   }
   // Division drops a trailing partial frame: 10 bytes of 16-bit stereo send 2 frames, and the
   // result of 8 tells the caller what was taken.
   snd_pcm_uframes_t frames = count / SoundAlsaFrameBytes(a);
   snd_pcm_sframes_t n = snd_pcm_writei(a->pcm, buf, frames);
   if (n == -EPIPE || n == -ESTRPIPE) {
      snd_pcm_prepare(a->pcm);
      n = snd_pcm_writei(a->pcm, buf, frames);
   }
   return SoundAlsaResult(a, n);
}


ssize_t
SoundAlsa_Read(SoundAlsa *a, void *buf, size_t count)
{
   if (!a->recording || !SoundAlsaConfigure(a)) {
      errno = !a->recording ? EBADF : errno;
      return -1;
   }
   // A configured capture stream stays idle until started, so the first read starts it; that read
   // may find no frames yet and fail with EAGAIN.
   if (snd_pcm_state(a->pcm) == SND_PCM_STATE_PREPARED) {
      snd_pcm_start(a->pcm);
   }
   snd_pcm_uframes_t frames = count / SoundAlsaFrameBytes(a);
   snd_pcm_sframes_t n = snd_pcm_readi(a->pcm, buf, frames);
   if (n == -EPIPE || n == -ESTRPIPE) {
      snd_pcm_prepare(a->pcm);
      // Preparing leaves the stream stopped, so capture has to be started again before the retry.
      snd_pcm_start(a->pcm);
      n = snd_pcm_readi(a->pcm, buf, frames);
   }
   return SoundAlsaResult(a, n);
}


void
SoundAlsa_Close(SoundAlsa *a)
{
   if (a != nullptr) {
      // The stream is closed first because its handle lives in the structure being freed.
      snd_pcm_close(a->pcm);
      free(a);
      /* The configuration ALSA read at the first open goes with the last. */
      if (--openCount == 0) {
         snd_config_update_free_global();
      }
   }
}
