/*
 * FakeDGA.h --
 *
 *    Direct video and video modes for tests, on a private Xvfb that has
 *    neither: a frame buffer of plain anonymous memory in which "the
 *    hardware" shows the server's screen at an offset of its choosing
 *    while direct graphics is on (DGA 1), or in which the DGA 2 calls
 *    draw; the two accelerated requests drawn there with the GC's
 *    function and foreground; mode lines that only record the switches.
 *    Every entry can be made to fail.
 */
#ifndef TESTS_FULLSCREEN_FAKEDGA_H
#define TESTS_FULLSCREEN_FAKEDGA_H

#include <cstdint>
#include <string>
#include <vector>

#include "display/DGAHost.h"

struct FakeDGA {
   /* What the server offers. */
   bool present = true;
   int major = 1, minor = 1;
   int flags = DGA1_DIRECT_PRESENT | DGA1_ACCEL_REQUESTS;
   uint32_t physBase = 0xE0000000u;
   int widthPixels = 0; // 0: the root window's width
   uint32_t memSize = 8u << 20;
   uint32_t screenOffset = 3 * 4096 + 256; // where the visible screen starts
   std::vector<DGAHostMode> modes;         // DGA 2
   std::vector<XInfoModeLine> lines;       // VidMode

   /* Failures to play. */
   bool failMap = false;
   bool failDirectOn = false;
   bool failSetMode = false;
   bool failSwitch = false;

   /* What happened. */
   std::vector<std::string> calls;
   uint8_t *memory = nullptr; // the frame buffer where it was made
   bool directOn = false;
   int modeEntered = 0;
   std::vector<int> switches; // VidMode line indices switched to
   int viewX = -1, viewY = -1;
   int colormapsInstalled = 0;

   bool Called(const std::string &what) const;
   /* The frame buffer where it is now (the display code moves it into
    * the machine's low window). */
   uint8_t *Base() const;
};

/* The tables working on fake; Install puts them in force, Remove puts
 * the real ones back and frees the memory. */
extern FakeDGA fakeDGA;
void FakeDGA_Install(void);
void FakeDGA_Remove(void);

#endif // TESTS_FULLSCREEN_FAKEDGA_H
