/*
 * SoundAudio.cpp --
 *
 *    Host audio devices: a character device answers the requests itself;
 *    a WAV file sink, named by a path ending in ".wav", stands in for one
 *    on hosts without such a device.
 *
 *    The sink keeps the byte count a device of 16 fragments of 4 KB would
 *    still hold, and lets it fall at the stream's byte rate in real time,
 *    so that the card's timing sees the room a real device would report.
 *    Every byte it takes goes into the file at once, and the header is
 *    kept current, so the file is valid however the program ends.  The
 *    first open of a file in a run truncates it; later streams append.
 */
#include "devices/sound/SoundAudio.h"
#include "devices/sound/SoundAlsa.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <set>
#include <string>

namespace {

enum { SINK_HANDLES = 4, WAV_HEADER = 44, MIXER_DEVICES = 32 };
constexpr uint32_t kCapacity = SOUND_AUDIO_FRAGMENT * SOUND_AUDIO_FRAGMENTS;

struct AudioEntry {
   bool used;
   bool device;     // a real audio device: requests go to it
   SoundAlsa *alsa; // an ALSA device: requests go to it
   bool recording;
   int fd;
   int format;
   int channels;
   int rate;
   uint64_t level; // playback: bytes queued; recording: bytes ready
   uint64_t lastUs;
   uint64_t dataBytes; // playback: bytes in the file's data chunk
   uint64_t readPos;   // recording: next byte of the data chunk
   uint64_t dataEnd;   // recording: end of the data chunk
};

AudioEntry entries[SINK_HANDLES];
/* The sink's mixer outlives its opens, as a device's mixer does. */
int mixer[MIXER_DEVICES];
bool mixerSet;
std::set<std::string> truncatedFiles;

uint64_t
HostNowUs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t (*nowUs)(void) = HostNowUs;


AudioEntry *
AudioEntryOf(int handle)
{
   if (handle < 0 || handle >= SINK_HANDLES || !entries[handle].used) {
      errno = EBADF;
      return nullptr;
   }
   return &entries[handle];
}


uint32_t
AudioBytesPerSecond(const AudioEntry *e)
{
   uint32_t width = e->format == AFMT_U8 ? 1 : 2;
   return (uint32_t)e->rate * (uint32_t)e->channels * width;
}


/* Lets real time pass: a playing device empties, a recording one fills. */
void
AudioAdvance(AudioEntry *e)
{
   uint64_t now = nowUs();
   uint64_t moved = (now - e->lastUs) * AudioBytesPerSecond(e) / 1000000u;
   if (moved == 0) {
      return; // keep the fraction for the next look
   }
   e->lastUs = now;
   if (e->recording) {
      e->level = e->level + moved > kCapacity ? kCapacity : e->level + moved;
   } else {
      e->level = moved >= e->level ? 0 : e->level - moved;
   }
}


void
Put16(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
}


void
Put32(uint8_t *p, uint32_t v)
{
   Put16(p, v);
   Put16(p + 2, v >> 16);
}


uint32_t
Get16(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}


uint32_t
Get32(const uint8_t *p)
{
   return Get16(p) | Get16(p + 2) << 16;
}


bool
WavWriteHeader(const AudioEntry *e)
{
   uint8_t h[WAV_HEADER];
   uint32_t width = e->format == AFMT_U8 ? 1 : 2;
   uint32_t data = e->dataBytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu - 36 : (uint32_t)e->dataBytes;
   memcpy(h, "RIFF", 4);
   Put32(h + 4, 36 + data);
   memcpy(h + 8, "WAVEfmt ", 8);
   Put32(h + 16, 16);
   Put16(h + 20, 1); // PCM
   Put16(h + 22, (uint32_t)e->channels);
   Put32(h + 24, (uint32_t)e->rate);
   Put32(h + 28, AudioBytesPerSecond(e));
   Put16(h + 32, width * (uint32_t)e->channels);
   Put16(h + 34, 8 * width);
   memcpy(h + 36, "data", 4);
   Put32(h + 40, data);
   return pwrite(e->fd, h, sizeof h, 0) == (ssize_t)sizeof h;
}


/* A recording sink reads the data chunk of an existing file. */
bool
WavOpenForReading(AudioEntry *e)
{
   uint8_t h[12];
   if (pread(e->fd, h, sizeof h, 0) != (ssize_t)sizeof h || memcmp(h, "RIFF", 4) != 0 ||
       memcmp(h + 8, "WAVE", 4) != 0) {
      errno = EINVAL;
      return false;
   }
   uint64_t off = 12;
   for (;;) {
      uint8_t c[8];
      if (pread(e->fd, c, sizeof c, (off_t)off) != (ssize_t)sizeof c) {
         errno = EINVAL;
         return false;
      }
      uint32_t len = Get32(c + 4);
      if (memcmp(c, "data", 4) == 0) {
         e->readPos = off + 8;
         e->dataEnd = off + 8 + len;
         return true;
      }
      off += 8 + (uint64_t)len + (len & 1);
   }
}


bool
WavOpen(AudioEntry *e, const char *path)
{
   if (e->recording) {
      e->fd = open(path, O_RDONLY | O_CLOEXEC);
      return e->fd >= 0 && WavOpenForReading(e);
   }
   bool first = truncatedFiles.insert(path).second;
   e->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | (first ? O_TRUNC : 0), 0666);
   if (e->fd < 0) {
      return false;
   }
   struct stat st;
   if (fstat(e->fd, &st) != 0) {
      return false;
   }
   e->dataBytes = st.st_size > WAV_HEADER ? (uint64_t)st.st_size - WAV_HEADER : 0;
   return WavWriteHeader(e);
}


/* A WAV file sink is named by a path ending in ".wav". */
bool
SoundAudioIsWav(const char *path)
{
   size_t n = strlen(path);
   return n > 4 && strcasecmp(path + n - 4, ".wav") == 0;
}


int
WavIoctl(AudioEntry *e, unsigned long request, void *arg)
{
   int *value = static_cast<int *>(arg);
   AudioAdvance(e);
   switch (request) {
   case SNDCTL_DSP_RESET:
      e->level = 0;
      return 0;
   case SNDCTL_DSP_SPEED:
      if (*value <= 0) {
         errno = EINVAL;
         return -1;
      }
      e->rate = *value;
      return e->recording ? 0 : (WavWriteHeader(e) ? 0 : -1);
   case SNDCTL_DSP_STEREO:
      e->channels = *value ? 2 : 1;
      *value = e->channels - 1;
      return 0;
   case SNDCTL_DSP_GETBLKSIZE:
      *value = SOUND_AUDIO_FRAGMENT;
      return 0;
   case SNDCTL_DSP_SETFMT:
      if (*value == AFMT_U8 || *value == AFMT_S16_LE || *value == AFMT_U16_LE) {
         e->format = *value;
      }
      *value = e->format;
      return 0;
   case SNDCTL_DSP_GETOSPACE:
   case SNDCTL_DSP_GETISPACE: {
      SoundAudioSpace *s = static_cast<SoundAudioSpace *>(arg);
      uint64_t room = e->recording ? e->level : kCapacity - e->level;
      s->fragsize = SOUND_AUDIO_FRAGMENT;
      s->fragstotal = SOUND_AUDIO_FRAGMENTS;
      s->bytes = (int32_t)room;
      s->fragments = (int32_t)(room / SOUND_AUDIO_FRAGMENT);
      return 0;
   }
   case SNDCTL_DSP_NONBLOCK:
      return 0;
   default:
      break;
   }
   errno = EINVAL;
   return -1;
}


/* The levels of a sink of ours, which has no mixer of its own to follow;
 * -2 when the request is no mixer request. */
int
SoundAudioMixer(unsigned long request, int *value)
{
   unsigned dev = (unsigned)(request & 0xFF);
   if ((request & ~0xFFul) == SOUND_MIXER_READ_BASE && dev < MIXER_DEVICES) {
      *value = mixer[dev];
      return 0;
   }
   if ((request & ~0xFFul) == SOUND_MIXER_WRITE_BASE && dev < MIXER_DEVICES) {
      mixer[dev] = *value & 0xFFFF;
      return 0;
   }
   return -2;
}

} // namespace


void
SoundAudio_SetClock(uint64_t (*clock)(void))
{
   nowUs = clock != nullptr ? clock : HostNowUs;
}


int
SoundAudio_Open(const char *path, bool recording)
{
   int handle = 0;
   while (handle < SINK_HANDLES && entries[handle].used) {
      handle++;
   }
   if (handle == SINK_HANDLES) {
      errno = EMFILE;
      return -1;
   }
   AudioEntry *e = &entries[handle];
   *e = AudioEntry{};
   e->recording = recording;
   e->format = AFMT_U8;
   e->channels = 1;
   e->rate = 8000;
   e->lastUs = nowUs();
   if (!mixerSet) {
      for (int &m : mixer) {
         m = 75 | 75 << 8;
      }
      mixerSet = true;
   }
   struct stat st;
   if (SoundAlsa_Names(path)) {
      e->alsa = SoundAlsa_Open(path, recording);
      if (e->alsa == nullptr) {
         return -1;
      }
   } else if (!SoundAudioIsWav(path)) {
      /* Anything else must be an audio device: a missing one is never made
       * into a file of that name. */
      if (stat(path, &st) != 0) {
         return -1;
      }
      if (!S_ISCHR(st.st_mode)) {
         errno = ENODEV;
         return -1;
      }
      e->device = true;
      e->fd = open(path, (recording ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
      if (e->fd < 0) {
         return -1;
      }
   } else if (!WavOpen(e, path)) {
      int err = errno;
      if (e->fd >= 0) {
         close(e->fd);
      }
      errno = err;
      return -1;
   }
   e->used = true;
   return handle;
}


int
SoundAudio_Ioctl(int handle, unsigned long request, void *arg)
{
   AudioEntry *e = AudioEntryOf(handle);
   if (e == nullptr) {
      return -1;
   }
   if (e->device) {
      return ioctl(e->fd, request, arg);
   }
   int r = SoundAudioMixer(request, static_cast<int *>(arg));
   if (r != -2) {
      return r;
   }
   return e->alsa != nullptr ? SoundAlsa_Ioctl(e->alsa, request, arg) : WavIoctl(e, request, arg);
}


ssize_t
SoundAudio_Write(int handle, const void *buf, size_t count)
{
   AudioEntry *e = AudioEntryOf(handle);
   if (e == nullptr) {
      return -1;
   }
   if (e->device) {
      return write(e->fd, buf, count);
   }
   if (e->alsa != nullptr) {
      return SoundAlsa_Write(e->alsa, buf, count);
   }
   if (e->recording) {
      errno = EBADF;
      return -1;
   }
   AudioAdvance(e);
   uint64_t room = kCapacity - e->level;
   size_t n = count < room ? count : (size_t)room;
   if (n == 0) {
      errno = EAGAIN;
      return -1;
   }
   const uint8_t *p = static_cast<const uint8_t *>(buf);
   size_t done = 0;
   while (done < n) {
      ssize_t w = pwrite(e->fd, p + done, n - done, (off_t)(WAV_HEADER + e->dataBytes + done));
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w <= 0) {
         break;
      }
      done += (size_t)w;
   }
   if (done == 0) {
      return -1;
   }
   e->dataBytes += done;
   e->level += done;
   WavWriteHeader(e);
   return (ssize_t)done;
}


ssize_t
SoundAudio_Read(int handle, void *buf, size_t count)
{
   AudioEntry *e = AudioEntryOf(handle);
   if (e == nullptr) {
      return -1;
   }
   if (e->device) {
      return read(e->fd, buf, count);
   }
   if (e->alsa != nullptr) {
      return SoundAlsa_Read(e->alsa, buf, count);
   }
   if (!e->recording) {
      errno = EBADF;
      return -1;
   }
   AudioAdvance(e);
   size_t n = count < e->level ? count : (size_t)e->level;
   if (n == 0) {
      errno = EAGAIN;
      return -1;
   }
   /* Past the end of the recorded file the microphone is silent. */
   uint8_t silence = e->format == AFMT_U8 ? 0x80 : 0x00;
   size_t fromFile = 0;
   if (e->readPos < e->dataEnd) {
      size_t left = (size_t)(e->dataEnd - e->readPos);
      ssize_t r = pread(e->fd, buf, n < left ? n : left, (off_t)e->readPos);
      fromFile = r > 0 ? (size_t)r : 0;
      e->readPos += fromFile;
   }
   memset(static_cast<uint8_t *>(buf) + fromFile, silence, n - fromFile);
   e->level -= n;
   return (ssize_t)n;
}


int
SoundAudio_Close(int handle)
{
   AudioEntry *e = AudioEntryOf(handle);
   if (e == nullptr) {
      return -1;
   }
   int r = 0;
   if (e->alsa != nullptr) {
      SoundAlsa_Close(e->alsa);
      e->alsa = nullptr;
   } else {
      r = close(e->fd);
   }
   e->used = false;
   return r;
}
