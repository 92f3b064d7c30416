/*
 * HostRTC.cpp --
 *
 *    The host real-time clock device (see the header).
 */
#include "core/host/HostRTC.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/host/HostLinux.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"

namespace {

// Drives a periodic host timer whose descriptor fires at 256, 512 or 1024 Hz. RTC_PowerOn
// registers a closed device, RTC_Open connects or disconnects it, and RTC_SetRate does the actual
// opening and programming, so a rate asked for while disconnected is only remembered. The fd,
// currentRate and isConnected fields carry the state between these calls, while the failure flag,
// device path and update-time hook are shared by the whole process.
const char kUnit[] = "F(571)";

enum : unsigned long { RTC_IRQP_SET_REQ = 0x4004700C, RTC_PIE_ON_REQ = 0x7005 };

char devicePath[256] = "/dev/rtc";
// Set by the first failed probe in RTC_Open, so the hint is shown once per process and not at each
// reconnect.
bool openFailed;
void (*updateTimeHook)(int seconds);

void
SetUpdateTime(int seconds)
{
   if (updateTimeHook != nullptr) {
      updateTimeHook(seconds);
   }
}

int
OpenRtcNode(void *)
{
   return open(devicePath, O_RDONLY | O_CLOEXEC);
}

/* Opens the clock: the device node, or a timerfd where there is none. */
bool
RTCOpenDevice(RTCDevice *rtc)
{
   if (rtc->fd >= 0) {
      Warning("Opening rtc: already open at fd %d\n", rtc->fd);
      return true;
   }
   if (!rtc->isConnected) {
      return false;
   }
   int fd = Host_AsRoot(OpenRtcNode, nullptr);
   bool timer = false;
   // Only a missing node leads to the timerfd; a node that exists but is busy or forbidden is
   // reported as an error.
   if (fd < 0 && errno == ENOENT) {
      fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      timer = fd >= 0;
   }
   if (fd < 0) {
      int err = errno;
      Msg_Append("msg.rtc.openerror", "Cannot open /dev/rtc: %s\n", strerror(err));
      // Msg_Append may change errno, and RTC_Open still reads it for its hint.
      errno = err;
      return false;
   }
   rtc->fd = fd;
   rtc->isTimerFd = timer;
   // Zero matches no programmable rate, so RTC_SetRate cannot skip programming the new descriptor.
   rtc->currentRate = 0;
   return true;
}

int
ProgramRate(RTCDevice *rtc, int rate)
{
   if (rtc->isTimerFd) {
      struct itimerspec its = {};
      its.it_interval.tv_nsec = 1000000000L / rate;
      // A zero it_value would leave the timer disarmed. At 256 Hz both fields are 3906250 ns.
      its.it_value = its.it_interval;
      if (timerfd_settime(rtc->fd, 0, &its, nullptr) != 0) {
         Msg_Append("msg.hostlinux.setrtc1", "Could not set interrupt rate for /dev/rtc (%s)\n",
                    strerror(errno));
         return -1;
      }
      return 0;
   }
   if (ioctl(rtc->fd, RTC_IRQP_SET_REQ, (unsigned long)rate) != 0) {
      Msg_Append("msg.hostlinux.setrtc1", "Could not set interrupt rate for /dev/rtc (%s)\n",
                 strerror(errno));
      return -1;
   }
   if (ioctl(rtc->fd, RTC_PIE_ON_REQ, 0) != 0) {
      Msg_Append("msg.hostlinux.setrtc2", "Could not enable interrupts for /dev/rtc (%s)\n",
                 strerror(errno));
      return -1;
   }
   return 0;
}

void
RTCPowerOff(Device *dev)
{
   RTCDevice *rtc = reinterpret_cast<RTCDevice *>(dev);
   RTC_Close(rtc);
   // Clear the machine's pointer before the free, but only if it still names this device.
   if (dev->vm != nullptr && dev->vm->rtc == rtc) {
      dev->vm->rtc = nullptr;
   }
   free(rtc);
}

} // namespace


void
RTC_SetUpdateTimeHook(void (*fn)(int seconds))
{
   updateTimeHook = fn;
}


void
RTC_SetDevicePath(const char *path)
{
   Str_Strcpy(devicePath, path != nullptr ? path : "/dev/rtc", sizeof devicePath);
}


void
RTCResetOpenFailure(void)
{
   openFailed = false;
}


bool
RTC_PowerOn(VM *vm)
{
   RTCDevice *rtc = static_cast<RTCDevice *>(calloc(1, sizeof *rtc));
   if (rtc == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   // calloc left 0 here, which is a valid descriptor number that RTC_Close would close.
   rtc->fd = -1;
   rtc->profileIdle = Config_GetBool(FALSE, "profileIdle");
   rtc->hdr.name = "RTC";
   rtc->hdr.powerOff = RTCPowerOff;
   // Without the connect handler isConnected stays false unless RTC_Open is called directly, and
   // RTC_SetRate then just records rates.
   if (Config_GetBool(TRUE, "host.useFastclock")) {
      rtc->hdr.connect = RTC_Open;
   }
   vm->rtc = rtc;
   Device_Add(vm, &rtc->hdr);
   return true;
}


bool
RTC_Open(Device *dev, bool on)
{
   RTCDevice *rtc = reinterpret_cast<RTCDevice *>(dev);
   rtc->isConnected = on;
   dev->connected = on ? 1 : 0;
   if (!on) {
      RTC_Close(rtc);
      return true;
   }
   if (!openFailed) {
      bool wasOpen = rtc->fd >= 0;
      if (!RTCOpenDevice(rtc)) {
         openFailed = true;
         int err = errno;
         Msg_Reset();
         Msg_Hint(TRUE, "hint.hostlinux.rtcopen", MSG_HINT_OK,
                  "The high resolution timer is not currently available\n(/dev/rtc: %s).  It is "
                  "possible that another virtual machine is using it.  Without the timer, "
                  "Windows 98 will not keep time correctly and animated menus will appear "
                  "sluggish.  However, other guest OSes will not be affected.\n",
                  strerror(err));
         rtc->isConnected = false;
         dev->connected = 0;
         return false;
      }
      // The open above was only a probe; RTC_SetRate opens the clock again when a rate needs it.
      if (!wasOpen) {
         RTC_Close(rtc);
      }
   }
   if (rtc->wantedRate != rtc->currentRate && RTC_SetRate(rtc, rtc->wantedRate) != 0) {
      rtc->isConnected = false;
      dev->connected = 0;
      return false;
   }
   // Still closed means the wanted rate was 128 or less, for example the initial 0. Connecting
   // then starts the clock at 256 Hz, which also replaces wantedRate.
   if (rtc->fd < 0 && RTC_SetRate(rtc, 256) != 0) {
      rtc->isConnected = false;
      dev->connected = 0;
      return false;
   }
   return true;
}


// Rounds the rate up to a supported step: 200 gives 256, 300 gives 512 and 600 gives 1024. Rates
// of 128 or less close the clock, unless profileIdle forces 1024. Returns 0 on success or when
// disconnected, -1 on failure.
int
RTC_SetRate(RTCDevice *rtc, int rate)
{
   rtc->wantedRate = rate;
   if (!rtc->isConnected) {
      return 0;
   }
   int program;
   if (rate > 512 || rtc->profileIdle) {
      program = 1024;
      if (rtc->profileIdle) {
         Warning("High-res profiling.\n");
      }
   } else if (rate > 256) {
      program = 512;
   } else if (rate > 128) {
      program = 256;
   } else {
      RTC_Close(rtc);
      SetUpdateTime(0);
      return 0;
   }
   if (rtc->fd < 0 && !RTCOpenDevice(rtc)) {
      Msg_Reset();
      SetUpdateTime(60);
      return -1;
   }
   if (program == rtc->currentRate) {
      return 0;
   }
   if (ProgramRate(rtc, program) != 0) {
      return -1;
   }
   rtc->currentRate = program;
   // Whole microseconds, rounded down: 1024 Hz gives 976 and 256 Hz gives 3906.
   rtc->period = 1000000u / (uint64_t)program;
   return 0;
}


int
RTC_GetFd(const RTCDevice *rtc)
{
   return rtc != nullptr ? rtc->fd : -1;
}


uint64_t
RTC_GetPeriod(const RTCDevice *rtc)
{
   return rtc != nullptr ? rtc->period : 0;
}


void
RTC_Close(RTCDevice *rtc)
{
   if (rtc->fd >= 0) {
      close(rtc->fd);
      rtc->fd = -1;
   }
   // wantedRate is kept, so a later RTC_Open can restore the rate.
   rtc->currentRate = 0;
}
