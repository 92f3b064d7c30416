/*
 * HostRTC.h --
 *
 *    The host real-time clock device "RTC": periodic interrupts at 256,
 *    512 or 1024 Hz that wake the main loop more often than the normal
 *    host tick.  It uses "/dev/rtc" where the host has it and a timerfd
 *    at the same rate where it does not.
 */
#ifndef CORE_HOSTRTC_H
#define CORE_HOSTRTC_H

#include <cstdint>

#include "core/Device.h"
#include "core/VM.h"

struct RTCDevice {
   Device hdr;
   int fd;          // -1 while closed
   bool isTimerFd;  // fd is a timerfd standing in for /dev/rtc
   uint64_t period; // µs between interrupts at the current rate
   int currentRate; // Hz, 0 while closed
   int wantedRate;  // the last rate asked for
   bool profileIdle;
   bool isConnected;
};

bool RTC_PowerOn(VM *vm);
bool RTC_Open(Device *dev, bool on);
int RTC_SetRate(RTCDevice *rtc, int rate);
int RTC_GetFd(const RTCDevice *rtc);
uint64_t RTC_GetPeriod(const RTCDevice *rtc);
void RTC_Close(RTCDevice *rtc);

/* Power management's status update interval (APM_SetUpdateTime); null: none. */
void RTC_SetUpdateTimeHook(void (*fn)(int seconds));
/* The clock device path (tests point it at a missing or busy node). */
void RTC_SetDevicePath(const char *path);
/* Forgets an earlier failed open (tests; a new process starts clean). */
void RTCResetOpenFailure(void);

#endif // CORE_HOSTRTC_H
