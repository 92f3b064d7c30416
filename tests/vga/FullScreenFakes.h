/*
 * FullScreenFakes.h --
 *
 *    The host facilities of full-screen VGA as tests see them: a Linux
 *    console with twelve virtual terminals whose process-controlled
 *    switching sends the release and acquire signals the kernel would,
 *    and a VGA adapter that keeps its registers, DAC, latches and four
 *    planes the way the hardware does and records every port write.
 *    Nothing here touches a real terminal or port.
 */
#ifndef TESTS_VGA_FULLSCREENFAKES_H
#define TESTS_VGA_FULLSCREENFAKES_H

#include <linux/vt.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum { FAKE_VT_COUNT = 12, FAKE_CONSOLE_FD = 100, FAKE_VT_FD_BASE = 200 };

struct FakeTerminal {
   bool opened = false;
   int kdMode = 0;           // KD_TEXT
   struct vt_mode vtMode {}; // VT_AUTO
   int kbMode = 1;           // K_XLATE
   uint8_t leds = 0;
   bool termiosRaw = false;
   std::string input; // bytes the raw keyboard has for the program
};

struct FakeConsole {
   int active = 7; // the X server's terminal
   int freeVT = 8;
   int serverVT = 7; // what the X server's property says; -1: none
   bool consoleOpens = true;
   bool consoleOpened = false;
   bool activateFails = false;
   int kmsgVT = -1;
   int tone = -1;                              // the last KIOCSOUND count
   int mkTones = 0;                            // KDMKTONE requests
   int stops = 0;                              // the process was stopped
   int stoppedKdMode = -1, stoppedKbMode = -1; // the program's terminal while stopped
   int pendingSwitch = -1;                     // a switch waiting for the release answer
   std::vector<int> relDisp;
   FakeTerminal vt[FAKE_VT_COUNT + 1];

   /* The user presses Alt-Fn on the console: the kernel switches, asking
    * a process-controlled terminal first. */
   void UserSwitch(int n);
};

extern FakeConsole fakeConsole;
/* Installs the fake console (fresh) in the terminal module. */
void FakeConsole_Install(void);

/* The registers of the fake adapter that a save and load carry. */
struct FakeVGARegs {
   uint8_t at[21], atIndex; // atIndex with the palette source bit
   bool atData;             // the next write to 0x3C0 is data
   uint8_t seq[5], seqIndex, gr[9], grIndex, crtc[25], crtcIndex;
   uint8_t mo, pm, fc, ema, eac;
   uint8_t dac[256][3];
   bool dacReading;
   uint8_t dacWriteIndex, dacSub;
   /* The registers that differ, named; empty when none. */
   std::string Diff(const FakeVGARegs &o) const;
};

struct FakeVGA {
   FakeVGARegs r;
   uint8_t crtcExtra[0x40];
   uint8_t dacReadIndex;
   uint8_t planes[4][0x10000];
   uint32_t latch;
   std::vector<std::pair<uint16_t, uint8_t>> writes;
   bool portAccess = true;
   bool memOpens = true;

   void Fill(uint32_t seed); // a host picture: every register and byte set
};

extern FakeVGA *fakeVGA;
/* Installs a fresh fake adapter in the host-adapter back end. */
void FakeVGA_Install(void);
void FakeVGA_Remove(void);

#endif // TESTS_VGA_FULLSCREENFAKES_H
