/*
 * displaybench.cpp --
 *
 *    The cost of one full update of the guest screen from VGA memory to
 *    the X server, through the VGA device's rendering and the X window
 *    back end, and of the SVGA adapter's screen through its back end,
 *    against the floor: putting an image of the same size with MIT-SHM
 *    and nothing else.  Runs on a private Xvfb; each repetition times a
 *    workload and its floor back to back, in turns ours first and the
 *    floor first.  A row gives both medians, the median of the
 *    repetitions' ratios, the middle half and the whole range of those
 *    ratios; the last line gives the machine's load, which a shared
 *    machine's figures depend on.
 *
 *    Usage: displaybench [repetitions]
 */
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "XvfbFixture.h"
#include "display/vga/VGA.h"
#include "display/vga/VGAInt.h"
#include "display/vga/VGAX.h"
#include "core/host/HostMem.h"
#include "display/GuiWindow.h"
#include "display/XInfo.h"
#include "display/svga/SVGAInt.h"
#include "display/svga/SVGAX.h"
#include "lib/config/Config.h"

namespace {

const VGABackend *const kWindowOnly[] = {&VGAX_Backend};
/* The first rounds of each row warm caches and the server; they are not counted. */
constexpr int kWarmUp = 5;

struct Workload {
   const char *name;
   void (*setup)(VGAShared *b, uint8_t *mem);
   void (*step)(VGAShared *b, uint8_t *mem, int i); // the guest's change before each update
   int (*color)(const VGAShared *b, const uint8_t *mem, int x, int y); // the DAC entry shown
   int width, height;
};

void
Palette(VGAShared *b)
{
   for (int i = 0; i < 16; i++) {
      b->at[i] = (uint8_t)(i < 8 ? i : i + 0x30);
   }
   for (int i = 0; i < 256; i++) {
      b->pel[i][0] = (uint8_t)(i & 63);
      b->pel[i][1] = (uint8_t)((i * 3) & 63);
      b->pel[i][2] = (uint8_t)((i * 7) & 63);
   }
}


void
Geometry(VGAShared *b, uint32_t bpc, uint32_t cw, uint32_t rh, uint32_t lo, uint32_t w, uint32_t h,
         uint32_t dw, uint32_t dh)
{
   b->bytesPerClock = bpc;
   b->clockWidth = cw;
   b->rowHeight = rh;
   b->lineOffset = lo;
   b->width = w;
   b->height = h;
   b->displayWidth = dw;
   b->displayHeight = dh;
}


/* 80 x 30 cells of 8 x 16: 640 x 480. */
void
TextSetup(VGAShared *b, uint8_t *mem)
{
   b->at[16] = 0x0C;
   b->crtc[9] = 15;
   b->crtc[10] = 14;
   b->crtc[11] = 15;
   b->cursorLocation = 0;
   for (uint32_t i = 0; i < 8192; i++) {
      mem[2 * VGA_PLANE_SIZE + i] = (uint8_t)(i * 37 >> 3);
   }
   for (int c = 0; c < 80 * 30; c++) {
      mem[2 * c] = (uint8_t)(c * 13);
      mem[VGA_PLANE_SIZE + 2 * c] = (uint8_t)(c * 7 + 1);
   }
   Geometry(b, 2, 8, 16, 160, 160, 30, 640, 480);
   b->fontChanged = 1;
}


void
TextStep(VGAShared *, uint8_t *mem, int i)
{
   for (int c = 0; c < 80 * 30; c++) {
      mem[2 * c] = (uint8_t)(c * 13 + i);
   }
}


/* A console scrolling by one line per update: everything moves up a row. */
void
ScrollStep(VGAShared *, uint8_t *mem, int i)
{
   for (int p = 0; p < 2; p++) {
      memmove(mem + p * VGA_PLANE_SIZE, mem + p * VGA_PLANE_SIZE + 160, 160 * 29);
   }
   for (int c = 0; c < 80; c++) {
      mem[160 * 29 + 2 * c] = (uint8_t)('A' + (c + i) % 26);
      mem[VGA_PLANE_SIZE + 160 * 29 + 2 * c] = 0x07;
   }
}


/* Mode 12h: 640 x 480, 16 colours in four planes. */
void
PlanarSetup(VGAShared *b, uint8_t *)
{
   b->at[16] = 0x01;
   Geometry(b, 1, 8, 1, 80, 80, 480, 640, 480);
}


void
PlanarStep(VGAShared *, uint8_t *mem, int i)
{
   for (int p = 0; p < 4; p++) {
      for (int a = 0; a < 80 * 480; a++) {
         mem[p * VGA_PLANE_SIZE + a] = (uint8_t)((a + i) * (p + 3));
      }
   }
}


/* Mode 13h doubled: 320 x 200 shown as 640 x 400. */
void
PackedSetup(VGAShared *b, uint8_t *)
{
   b->at[16] = 0x41;
   Geometry(b, 4, 8, 2, 320, 320, 200, 640, 400);
}


void
PackedStep(VGAShared *, uint8_t *mem, int i)
{
   for (int n = 0; n < 320 * 200; n++) {
      mem[(n & 3) * VGA_PLANE_SIZE + (n & ~3)] = (uint8_t)(n + i);
   }
}


/* What each mode shows at (x, y), as the DAC entry: the check of every run. */
int
AttrDac(const VGAShared *b, int i)
{
   return (b->at[i] & 63) | ((b->at[20] << 4) & 0xC0);
}


int
TextColor(const VGAShared *b, const uint8_t *mem, int x, int y)
{
   int col = x / 8, row = y / 16, line = y % 16;
   uint32_t a = (uint32_t)(row * 160 + col * 2);
   uint8_t ch = mem[a], attr = mem[VGA_PLANE_SIZE + a];
   bool on = (mem[2 * VGA_PLANE_SIZE + ch * 32 + line] >> (7 - x % 8)) & 1;
   if (col == 0 && row == 0 && line >= b->crtc[10] && line <= (b->crtc[11] & 31)) {
      on = !on; // the cursor
   }
   return AttrDac(b, on ? attr & 15 : (attr >> 4) & 7);
}


int
PlanarColor(const VGAShared *b, const uint8_t *mem, int x, int y)
{
   int a = y * 80 + x / 8, c = 0;
   for (int p = 0; p < 4; p++) {
      c |= ((mem[p * VGA_PLANE_SIZE + a] >> (7 - x % 8)) & 1) << p;
   }
   return AttrDac(b, c);
}


int
PackedColor(const VGAShared *, const uint8_t *mem, int x, int y)
{
   int n = (y / 2) * 320 + x / 2;
   return mem[(n & 3) * VGA_PLANE_SIZE + (n & ~3)];
}


uint32_t
Dac8(uint8_t v)
{
   return (uint32_t)((v & 63) << 2 | (v & 63) >> 4);
}


/* The window shows exactly the guest's screen. */
bool
WindowRight(const Workload &w, const VGAShared *b, const uint8_t *mem)
{
   XImage *im = XGetImage(XTestShell_Display(), XtWindow(XTestShell_VMWindow()), 0, 0,
                          (unsigned)w.width, (unsigned)w.height, AllPlanes, ZPixmap);
   if (im == nullptr) {
      return false;
   }
   bool right = true;
   for (int y = 0; y < w.height && right; y++) {
      for (int x = 0; x < w.width && right; x++) {
         int i = w.color(b, mem, x, y);
         uint32_t want = Dac8(b->pel[i][0]) << 16 | Dac8(b->pel[i][1]) << 8 | Dac8(b->pel[i][2]);
         right = ((uint32_t)XGetPixel(im, x, y) & 0xFFFFFF) == want;
      }
   }
   XDestroyImage(im);
   return right;
}


double
Now(void)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}


/* One update of the whole screen, until the server has done it; negative
 * when the rendering failed. */
double
OurUpdate(VGAShared *b)
{
   double t = Now();
   b->changedBox[0] = b->changedBox[1] = 0;
   b->changedBox[2] = (int32_t)b->width;
   b->changedBox[3] = (int32_t)b->height;
   if (!VGARenderBox(b)) {
      return -1;
   }
   if (!(b->at[16] & 0x01)) {
      VGAX_Backend.placeCursor(b, 1, 1);
      VGAX_Backend.placeCursor(b, 0, 0);
   }
   XSync(XTestShell_Display(), False);
   return Now() - t;
}


/* The floor puts into a window of its own, of the same size, so that
 * our window can be checked after both puts. */
struct Floor {
   XImage *image = nullptr;
   XShmSegmentInfo info{};
   GC gc{};
   Window window = None;
};


/* A window of w x h at x on the root and a shared-memory image of its size. */
bool
FloorOpen(Floor *f, int w, int h, int x)
{
   Display *d = XTestShell_Display();
   f->image = XShmCreateImage(d, xinfo.visual, (unsigned)xinfo.visualInfo.depth, ZPixmap, nullptr,
                              &f->info, (unsigned)w, (unsigned)h);
   if (f->image == nullptr) {
      return false;
   }
   f->info.shmid = shmget(IPC_PRIVATE, (size_t)f->image->bytes_per_line * h, IPC_CREAT | 0600);
   f->info.shmaddr = f->image->data = static_cast<char *>(shmat(f->info.shmid, nullptr, 0));
   f->info.readOnly = True;
   XShmAttach(d, &f->info);
   XSync(d, False);
   shmctl(f->info.shmid, IPC_RMID, nullptr);
   memset(f->image->data, 0x5A, (size_t)f->image->bytes_per_line * h);
   f->window =
      XCreateSimpleWindow(d, DefaultRootWindow(d), x, 0, (unsigned)w, (unsigned)h, 0, 0, 0);
   XMapWindow(d, f->window);
   f->gc = XCreateGC(d, f->window, 0, nullptr);
   XSync(d, False);
   return true;
}


double
FloorPut(Floor *f, int w, int h)
{
   Display *d = XTestShell_Display();
   double t = Now();
   XShmPutImage(d, f->window, f->gc, f->image, 0, 0, 0, 0, (unsigned)w, (unsigned)h, False);
   XSync(d, False);
   return Now() - t;
}


double
Median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v[v.size() / 2];
}


/* The runs of one row: our times, the floor's, and each repetition's ratio. */
struct Figures {
   std::vector<double> ours, base, ratios;
   void
   Add(double a, double f)
   {
      ours.push_back(a);
      base.push_back(f);
      ratios.push_back(a / f);
   }
   /* Medians, the median ratio and its spread: the middle half, then all of it. */
   void
   Print(const char *name) const
   {
      std::vector<double> r = ratios;
      std::sort(r.begin(), r.end());
      printf("%-30s %10.3f %10.3f %7.2f %6.2f-%-6.2f %6.2f-%-7.2f %6.1f\n", name,
             Median(ours) * 1e3, Median(base) * 1e3, Median(ratios), r[r.size() / 4],
             r[r.size() * 3 / 4], r.front(), r.back(), 1.5);
   }
};


/* The ours-first and floor-first halves of the repetitions alternate, so
 * that neither side always finds the caches and the server as the other
 * left them. */
bool
OursFirst(int i)
{
   return i % 2 == 0;
}

/* The SVGA adapter's screen in 1024 x 768 at the server's 32-bit pixels:
 * the back end's shared-memory frame buffer, as the device sets it up. */
constexpr int SVGA_W = 1024, SVGA_H = 768;

uint32_t *
SVGARow(SVGAShared *b, int y)
{
   return reinterpret_cast<uint32_t *>((uintptr_t)b->guestFB +
                                       (uint64_t)y * b->reg[SVGA_REG_BYTES_PER_LINE]);
}


/* The window shows exactly the frame buffer. */
bool
SVGAWindowRight(SVGAShared *b)
{
   XImage *im = XGetImage(XTestShell_Display(), XtWindow(XTestShell_VMWindow()), 0, 0, SVGA_W,
                          SVGA_H, AllPlanes, ZPixmap);
   if (im == nullptr) {
      return false;
   }
   bool right = true;
   for (int y = 0; y < SVGA_H && right; y++) {
      const uint32_t *row = SVGARow(b, y);
      for (int x = 0; x < SVGA_W && right; x++) {
         right = ((uint32_t)XGetPixel(im, x, y) & 0xFFFFFF) == (row[x] & 0xFFFFFF);
      }
   }
   XDestroyImage(im);
   return right;
}


/* Every pixel of the screen changes, then one update puts it; negative
 * when the put failed. */
double
SVGAFullUpdate(SVGAShared *b, int i)
{
   for (int y = 0; y < SVGA_H; y++) {
      uint32_t *row = SVGARow(b, y);
      for (int x = 0; x < SVGA_W; x++) {
         row[x] = (uint32_t)((x + i) * 0x010203 ^ y * 0x030201);
      }
   }
   double t = Now();
   if (!SVGAX_Backend.putRect(b, 0, 0, SVGA_W, SVGA_H)) {
      return -1;
   }
   XSync(XTestShell_Display(), False);
   return Now() - t;
}


/* A console scroll of 8 lines as the FIFO runs it: the window's copy and
 * the frame buffer's, with a new band drawn at the bottom beforehand;
 * negative when a put or the copy failed. */
double
SVGAAccelCopy(SVGAShared *b, int i)
{
   for (int y = SVGA_H - 8; y < SVGA_H; y++) {
      uint32_t *row = SVGARow(b, y);
      for (int x = 0; x < SVGA_W; x++) {
         row[x] = (uint32_t)(x * 7 + y * 13 + i * 0x10101);
      }
   }
   if (!SVGAX_Backend.putRect(b, 0, SVGA_H - 8, SVGA_W, SVGA_H)) {
      return -1;
   }
   XSync(XTestShell_Display(), False);
   double t = Now();
   if (!SVGAX_Backend.copy(b, 0, 8, 0, 0, SVGA_W, SVGA_H - 8)) {
      return -1;
   }
   SVGAEmulate_RectCopy(b, false, 0, 8, 0, 0, SVGA_W, SVGA_H - 8);
   XSync(XTestShell_Display(), False);
   return Now() - t;
}


/* The SVGA rows, after the VGA back end is off; false when a run failed. */
bool
SVGARows(int reps)
{
   void *low = mmap(nullptr, sizeof(SVGAShared), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
   if (low == MAP_FAILED) {
      perror("displaybench: mmap");
      return false;
   }
   SVGAShared *b = static_cast<SVGAShared *>(low);
   b->reg[SVGA_REG_MAX_WIDTH] = SVGA_DEFAULT_MAX_WIDTH;
   b->reg[SVGA_REG_MAX_HEIGHT] = SVGA_DEFAULT_MAX_HEIGHT;
   if (!SVGAX_Backend.init() || !SVGAX_Backend.powerOn(b, nullptr) || !SVGAX_UsesSharedMemory() ||
       b->reg[SVGA_REG_BITS_PER_PIXEL] != 32) {
      fprintf(stderr,
              "displaybench: the SVGA back end did not start with MIT-SHM at 32 bits per pixel\n");
      return false;
   }
   b->reg[SVGA_REG_ENABLE] = 1;
   b->reg[SVGA_REG_WIDTH] = SVGA_W;
   b->reg[SVGA_REG_HEIGHT] = SVGA_H;
   SVGAX_Show(b, true);
   SVGAX_Backend.modeChange(b);
   XtVaSetValues(GuiWindow().getTopShell(), XtNwidth, (Dimension)SVGA_W, XtNheight,
                 (Dimension)SVGA_H, nullptr);
   XTestShell_Pump();
   Floor floor;
   if (!FloorOpen(&floor, SVGA_W, SVGA_H, SVGA_W + 40)) {
      fprintf(stderr, "displaybench: no shared-memory image for the SVGA floor\n");
      return false;
   }
   struct {
      const char *name;
      double (*run)(SVGAShared *, int);
   } const loads[] = {
      {"SVGA 1024x768 full update", SVGAFullUpdate},
      {"SVGA 1024x768 accel. copy", SVGAAccelCopy},
   };
   SVGAFullUpdate(b, 0);
   for (const auto &w : loads) {
      Figures fig;
      for (int i = 0; i < reps + kWarmUp; i++) {
         double f = OursFirst(i) ? 0 : FloorPut(&floor, SVGA_W, SVGA_H);
         double a = w.run(b, i);
         if (OursFirst(i)) {
            f = FloorPut(&floor, SVGA_W, SVGA_H);
         }
         if (a < 0 || !SVGAWindowRight(b)) {
            fprintf(stderr, "displaybench: %s: run %d did not show the frame buffer\n", w.name, i);
            return false;
         }
         if (i >= kWarmUp) {
            fig.Add(a, f);
         }
      }
      fig.Print(w.name);
   }
   SVGAX_Backend.powerOff(b);
   return true;
}

} // namespace


int
main(int argc, char **argv)
{
   int reps = argc > 1 ? atoi(argv[1]) : 200;
   /* The machine's low window first, where the SVGA frame buffer goes;
    * no hint waits for an answer. */
   if (!HostWindow_Reserve()) {
      fprintf(stderr, "displaybench: the address window is taken\n");
      return 1;
   }
   Config_SetBool(TRUE, "hints.hideAll");
   XvfbServer server;
   std::string why;
   if (!server.Start("2200x1000x24", "", &why) || !XTestShell_Open(server.name.c_str(), &why)) {
      fprintf(stderr, "displaybench: %s\n", why.c_str());
      server.Stop();
      return 77;
   }
   XInfo_InitDisplay();
   XInfo_Init();
   if (!xinfo.shm) {
      fprintf(stderr, "displaybench: the server has no MIT-SHM\n");
      return 77;
   }
   /* The VGA block and memory where the block's 32-bit address word reaches them. */
   void *low = mmap(nullptr, sizeof(VGAShared) + VGA_MEMORY_SIZE, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
   if (low == MAP_FAILED) {
      perror("displaybench: mmap");
      return 1;
   }
   uint8_t *mem = static_cast<uint8_t *>(low);
   VGAShared *b = reinterpret_cast<VGAShared *>(mem + VGA_MEMORY_SIZE);
   b->memory = (uint32_t)(uintptr_t)mem;
   VGA_SetBackends(kWindowOnly, 1);
   if (!VGAX_Backend.powerOn(b, nullptr) || !VGAX_UsesSharedMemory()) {
      fprintf(stderr, "displaybench: the window back end did not start with MIT-SHM\n");
      return 1;
   }
   Floor floor;
   if (!FloorOpen(&floor, VGAX_WIDTH, VGAX_HEIGHT, VGAX_WIDTH + 20)) {
      fprintf(stderr, "displaybench: no shared-memory image for the floor\n");
      return 1;
   }
   const Workload loads[] = {
      {"text 80x30 (640x480)", TextSetup, TextStep, TextColor, 640, 480},
      {"scrolling text console", TextSetup, ScrollStep, TextColor, 640, 480},
      {"16-colour planar 640x480", PlanarSetup, PlanarStep, PlanarColor, 640, 480},
      {"256-colour 320x200 (640x400)", PackedSetup, PackedStep, PackedColor, 640, 400},
   };
   double loadBefore[1] = {-1};
   getloadavg(loadBefore, 1);
   printf("%-30s %10s %10s %7s %13s %14s %6s\n", "update", "ours ms", "floor ms", "ratio",
          "middle half", "all runs", "target");
   for (const Workload &w : loads) {
      Palette(b);
      w.setup(b, mem);
      VGAX_Backend.modeChanged(b);
      VGAX_StoreColors(b);
      XTestShell_Pump();
      Figures fig;
      for (int i = 0; i < reps + kWarmUp; i++) {
         w.step(b, mem, i);
         double f = OursFirst(i) ? 0 : FloorPut(&floor, w.width, w.height);
         double a = OurUpdate(b);
         if (OursFirst(i)) {
            f = FloorPut(&floor, w.width, w.height);
         }
         if (a < 0 || !WindowRight(w, b, mem)) {
            fprintf(stderr, "displaybench: %s: update %d did not show the guest's screen\n", w.name,
                    i);
            return 1;
         }
         if (i >= kWarmUp) {
            fig.Add(a, f);
         }
      }
      fig.Print(w.name);
   }
   VGAX_Backend.powerOff(b);
   XDestroyWindow(XTestShell_Display(), floor.window); // it would lie over the SVGA window
   bool svgaRight = SVGARows(reps);
   double loadAfter[1] = {-1};
   getloadavg(loadAfter, 1);
   printf("%d repetitions of each; load average %.2f before, %.2f after, on %ld processors\n", reps,
          loadBefore[0], loadAfter[0], sysconf(_SC_NPROCESSORS_ONLN));
   XInfo_Exit();
   XTestShell_Close();
   server.Stop();
   return svgaRight ? 0 : 1;
}
