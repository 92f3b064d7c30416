/*
 * play16 -- plays a file of signed 16-bit little-endian mono samples at
 * 8000 Hz on /dev/dsp, the format the sound card's 16-bit channel takes as
 * it is.  Built for the end-to-end guest: gcc -m32 -static.
 *   play16 FILE
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: play16 FILE\n");
      return 2;
   }
   int in = open(argv[1], O_RDONLY);
   int dsp = open("/dev/dsp", O_WRONLY);
   if (in < 0 || dsp < 0) {
      perror("play16: open");
      return 1;
   }
   int fmt = AFMT_S16_LE, channels = 1, rate = 8000;
   if (ioctl(dsp, SNDCTL_DSP_SETFMT, &fmt) < 0 || fmt != AFMT_S16_LE ||
       ioctl(dsp, SNDCTL_DSP_CHANNELS, &channels) < 0 || channels != 1 ||
       ioctl(dsp, SNDCTL_DSP_SPEED, &rate) < 0 || rate != 8000) {
      fprintf(stderr, "play16: /dev/dsp refuses S16_LE mono at 8000 Hz\n");
      return 1;
   }
   char buf[4096];
   ssize_t n;
   while ((n = read(in, buf, sizeof buf)) > 0) {
      for (ssize_t done = 0; done < n;) {
         ssize_t w = write(dsp, buf + done, (size_t)(n - done));
         if (w <= 0) {
            perror("play16: write");
            return 1;
         }
         done += w;
      }
   }
   /* Closing waits until the card has played the last sample. */
   if (ioctl(dsp, SNDCTL_DSP_SYNC, 0) < 0 || close(dsp) < 0) {
      perror("play16: sync");
      return 1;
   }
   return 0;
}
