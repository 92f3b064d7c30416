/*
 * FakeDGA.cpp --
 *
 *    The fake direct-video and video-mode tables of the full-screen tests.
 */
#include "FakeDGA.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "display/XInfo.h"
#include "display/svga/SVGARender.h"

// Answers the display code's direct-video and mode-line calls from one shared record, in which
// tests set what is offered and what fails. Drawing requests go through SVGARender into anonymous
// memory that plays the frame buffer, starting at the screen offset. Many entries also append to
// the record's call list, so tests can check what ran and in which order. FakeDGA_Install resets
// the record, so settings belong after it, and FakeDGA_Remove withdraws the tables before it frees
// the memory.
FakeDGA fakeDGA;

namespace {

/* The geometry drawing works with: the DGA 1 screen or the DGA 2 mode. */
uint32_t
FakePitch(void)
{
   // An entered mode's own line length wins. Without one the pitch follows from the width in
   // pixels: 1024 at 32 bits gives 1024 * 32 / 8 = 4096 bytes.
   for (const DGAHostMode &m : fakeDGA.modes) {
      if (m.num == fakeDGA.modeEntered) {
         return (uint32_t)m.bytesPerScanline;
      }
   }
   int w = fakeDGA.widthPixels != 0 ? fakeDGA.widthPixels : xinfo.rootAttributes.width;
   return (uint32_t)w * (uint32_t)xinfo.bitsPerPixel / 8;
}


/* The server draws with the GC's function, whose numbers are the
 * adapter's raster operations. */
SVGAFrameBuffer
FakeScreen(void)
{
   // Base and size shift together, so (0, 0) is the visible corner and the size still ends where
   // the memory does: 8388608 - 12544 leaves 8376064 bytes with the defaults.
   return SVGAFrameBuffer{fakeDGA.Base() + fakeDGA.screenOffset,
                          fakeDGA.memSize - fakeDGA.screenOffset, FakePitch(),
                          (uint32_t)xinfo.bitsPerPixel};
}


void
FakeFill(int function, uint32_t color, int x, int y, unsigned w, unsigned h)
{
   SVGAFrameBuffer fb = FakeScreen();
   SVGARender_Fill(&fb, color, (uint32_t)function, x, y, w, h);
}


void
FakeCopy(int function, int sx, int sy, unsigned w, unsigned h, int dx, int dy)
{
   SVGAFrameBuffer fb = FakeScreen();
   SVGARender_Copy(&fb, (uint32_t)function, sx, sy, dx, dy, w, h);
}


uint8_t *
FakeMemory(void)
{
   // Mapped on first use and then reused, so pixels survive a later map or mode call. memSize must
   // not change after this, because FakeDGA_Remove unmaps by it.
   if (fakeDGA.memory == nullptr) {
      void *p =
         mmap(nullptr, fakeDGA.memSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      fakeDGA.memory = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
   }
   return fakeDGA.memory;
}


/* The hardware shows the server's screen: the root window's pixels, row
 * by row, at the screen offset. */
void
FakeScanOut(Display *d)
{
   XImage *im = XGetImage(d, xinfo.root, 0, 0, (unsigned)xinfo.rootAttributes.width,
                          (unsigned)xinfo.rootAttributes.height, AllPlanes, ZPixmap);
   if (im == nullptr) {
      return;
   }
   uint32_t pitch = FakePitch();
   // The two line lengths can differ; copying the shorter keeps each row inside both its source
   // and its destination line.
   uint32_t n = std::min<uint32_t>(pitch, (uint32_t)im->bytes_per_line);
   for (int y = 0; y < im->height; y++) {
      memcpy(fakeDGA.Base() + fakeDGA.screenOffset + (uint64_t)y * pitch,
             im->data + (size_t)y * im->bytes_per_line, n);
   }
   XDestroyImage(im);
}


bool
FakeQueryExtension(Display *, int *ev, int *err)
{
   fakeDGA.calls.push_back("queryExtension");
   *ev = 90;
   *err = 170;
   return fakeDGA.present;
}


bool
FakeQueryVersion(Display *, int *major, int *minor)
{
   *major = fakeDGA.major;
   *minor = fakeDGA.minor;
   return true;
}


bool
FakeQueryDirectVideo(Display *, int, int *flags)
{
   fakeDGA.calls.push_back("queryDirectVideo");
   *flags = fakeDGA.flags | (fakeDGA.directOn ? DGA1_DIRECT_GRAPHICS : 0);
   return true;
}


// The width is in pixels, and the memory is given twice, as one bank in bytes and in kilobytes: 8
// MiB is reported as 8192.
bool
FakeGetVideo(Display *, int, uint32_t *base, int *width, int *bank, int *memKB)
{
   *base = fakeDGA.physBase;
   *width = fakeDGA.widthPixels != 0 ? fakeDGA.widthPixels : xinfo.rootAttributes.width;
   *bank = (int)fakeDGA.memSize;
   *memKB = (int)(fakeDGA.memSize / 1024);
   return true;
}


bool
FakeDirectVideo(Display *d, int, int enable)
{
   fakeDGA.calls.push_back("directVideo " + std::to_string(enable));
   // Only turning on can be refused; a call with 0 still succeeds.
   if (enable != 0 && fakeDGA.failDirectOn) {
      return false;
   }
   // Other bits may come along: 14 contains bit 2 and so turns direct graphics on just as 2 does.
   fakeDGA.directOn = (enable & DGA1_DIRECT_GRAPHICS) != 0;
   // The picture is taken once, at the switch; what the server draws in its window later does not
   // reach this memory.
   if (fakeDGA.directOn) {
      FakeScanOut(d);
   }
   return true;
}


bool
FakeInstallColormap(Display *, int, Colormap)
{
   fakeDGA.colormapsInstalled++;
   return true;
}


uint8_t *
FakeMapFrameBuffer(uint32_t base, uint32_t size, int *stage, int *error)
{
   fakeDGA.calls.push_back("map");
   // A mapping must start at the advertised physical base and fit in the memory; anything else
   // fails the same way as failMap.
   if (fakeDGA.failMap || base != fakeDGA.physBase || size > fakeDGA.memSize) {
      *stage = 1;
      *error = ENOMEM;
      return nullptr;
   }
   return FakeMemory();
}


void
FakeUnmapFrameBuffer(uint8_t *, uint32_t)
{
   // The memory stays mapped here; FakeDGA_Remove releases it.
   fakeDGA.calls.push_back("unmap");
}


int
FakeFunction(Display *d, GC gc, uint32_t *fg)
{
   XGCValues v;
   XGetGCValues(d, gc, GCFunction | GCForeground, &v);
   *fg = (uint32_t)v.foreground;
   return v.function;
}


void
FakeAccelCopy(Display *d, int, Drawable, GC gc, int sx, int sy, unsigned w, unsigned h, int dx,
              int dy)
{
   fakeDGA.calls.push_back("accelCopyArea");
   uint32_t fg;
   FakeCopy(FakeFunction(d, gc, &fg), sx, sy, w, h, dx, dy);
}


void
FakeAccelFill(Display *d, int, Drawable, GC gc, int x, int y, unsigned w, unsigned h)
{
   fakeDGA.calls.push_back("accelFillRect");
   uint32_t fg;
   int f = FakeFunction(d, gc, &fg);
   FakeFill(f, fg, x, y, w, h);
}


int
FakeQueryModes(Display *, int, DGAHostMode *modes, int max)
{
   // Clamped to the caller's array, so surplus modes are dropped from the end.
   int n = std::min<int>(max, (int)fakeDGA.modes.size());
   std::copy(fakeDGA.modes.begin(), fakeDGA.modes.begin() + n, modes);
   return n;
}


bool
FakeOpenFramebuffer(Display *, int)
{
   fakeDGA.calls.push_back("openFramebuffer");
   return FakeMemory() != nullptr;
}


void
FakeCloseFramebuffer(Display *, int)
{
   fakeDGA.calls.push_back("closeFramebuffer");
}


bool
FakeSetMode(Display *, int, int num, uint8_t **memory)
{
   fakeDGA.calls.push_back("setMode " + std::to_string(num));
   *memory = nullptr;
   // Mode 0 leaves direct video and is exempt from the played failure. A refused mode gives a null
   // pointer and keeps the mode entered before.
   if (num != 0 && fakeDGA.failSetMode) {
      return false;
   }
   fakeDGA.modeEntered = num;
   fakeDGA.directOn = num != 0;
   if (num != 0) {
      *memory = FakeMemory();
   }
   return true;
}


void
FakeInstallModeColormap(Display *, int)
{
   fakeDGA.colormapsInstalled++;
}


void
FakeInstallColormap2(Display *, int, Colormap)
{
   fakeDGA.colormapsInstalled++;
}


void
FakeSetViewport(Display *, int, int x, int y, int)
{
   fakeDGA.viewX = x;
   fakeDGA.viewY = y;
}


void
FakeSelectInput(Display *, int, long)
{}


void
FakeFillRectangle(Display *, int, int x, int y, unsigned w, unsigned h, unsigned long color)
{
   fakeDGA.calls.push_back("fillRectangle");
   // This request carries a colour but no GC, so the function is fixed to plain copy.
   FakeFill(GXcopy, (uint32_t)color, x, y, w, h);
}


void
FakeCopyArea(Display *, int, int sx, int sy, unsigned w, unsigned h, int dx, int dy)
{
   fakeDGA.calls.push_back("copyArea");
   FakeCopy(GXcopy, sx, sy, w, h, dx, dy);
}


void
FakeSync(Display *, int)
{}


bool
FakeVidModeVersion(Display *, int *major, int *minor)
{
   *major = 0;
   *minor = 8;
   // An empty list of mode lines plays a server without the extension.
   return !fakeDGA.lines.empty();
}


int
FakeModeLines(Display *, int, XInfoModeLine *lines, int max)
{
   int n = std::min<int>(max, (int)fakeDGA.lines.size());
   std::copy(fakeDGA.lines.begin(), fakeDGA.lines.begin() + n, lines);
   // Having no lines to give is reported as -1, not 0.
   return n > 0 ? n : -1;
}


bool
FakeSwitchToMode(Display *, int, int index)
{
   if (fakeDGA.failSwitch) {
      return false;
   }
   // Recorded after the refusal check, so the list holds successful switches only.
   fakeDGA.switches.push_back(index);
   return true;
}


bool
FakeSetViewPort(Display *, int, int x, int y)
{
   // The same fields serve FakeSetViewport, so they show the latest position from either
   // interface.
   fakeDGA.viewX = x;
   fakeDGA.viewY = y;
   return true;
}

// Initialised by position: an entry added or moved in DGAHostOps needs the same change here.
const DGAHostOps kFakeOps = {
   FakeQueryExtension,   FakeQueryVersion,     FakeQueryDirectVideo,
   FakeGetVideo,         FakeDirectVideo,      FakeInstallColormap,
   FakeMapFrameBuffer,   FakeUnmapFrameBuffer, FakeAccelCopy,
   FakeAccelFill,        FakeQueryModes,       FakeOpenFramebuffer,
   FakeCloseFramebuffer, FakeSetMode,          FakeInstallModeColormap,
   FakeInstallColormap2, FakeSetViewport,      FakeSelectInput,
   FakeFillRectangle,    FakeCopyArea,         FakeSync,
};

const VidModeHostOps kFakeVidMode = {FakeVidModeVersion, FakeModeLines, FakeSwitchToMode,
                                     FakeSetViewPort};

} // namespace


bool
FakeDGA::Called(const std::string &what) const
{
   return std::find(calls.begin(), calls.end(), what) != calls.end();
}


uint8_t *
FakeDGA::Base() const
{
   // Looked up anew at each use, because the frame buffer's address changes once the display code
   // has mapped it elsewhere.
   return xinfo.fbMapping != nullptr ? xinfo.fbMapping : memory;
}


void
FakeDGA_Install(void)
{
   fakeDGA = FakeDGA{};
   DGAHost_Set(&kFakeOps, &kFakeVidMode);
}


void
FakeDGA_Remove(void)
{
   DGAHost_Set(nullptr, nullptr);
   if (fakeDGA.memory != nullptr) {
      munmap(fakeDGA.memory, fakeDGA.memSize); // the display code gave it back by now
   }
   // Also clears the freed pointer, so a second FakeDGA_Remove, as when a test calls it before its
   // tear-down does, unmaps nothing.
   fakeDGA = FakeDGA{};
}
