/*
 * DGAHost.cpp --
 *
 *    The real direct-video and video-mode tables: the XFree86-DGA and
 *    XFree86-VidModeExtension client libraries, the frame buffer of DGA
 *    1.x mapped from /dev/mem, and the two accelerated requests this
 *    system adds to the DGA extension, sent as raw protocol.
 */
#include "display/DGAHost.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// clang-format off
#include <X11/Xlibint.h>
#include <X11/extensions/extutil.h>
#include <X11/extensions/Xxf86dga.h>
#include <X11/extensions/xf86dga1.h>
#include <X11/extensions/xf86vmode.h>
// clang-format on
#undef bool

namespace {

/* The two requests: copy area (minor 10) and fill rectangle (minor 11). */
enum : uint8_t {
   DGA_ACCEL_COPY_AREA = 10,
   DGA_ACCEL_FILL_RECT = 11,
};

// The field order is the wire layout, because DGAHostSend copies the struct whole into Xlib's
// request buffer. The first 16 bytes match those of DGAAccelFillReq.
struct DGAAccelCopyReq {
   uint8_t reqType; // the extension's major opcode
   uint8_t dgaReqType;
   uint16_t length; // in 4-byte units
   uint16_t screen;
   uint16_t pad;
   uint32_t drawable;
   uint32_t gc;
   int16_t srcX, srcY, dstX, dstY;
   uint16_t width, height;
};
// Compiler padding would shift what the server reads. 4 header bytes, 4 for screen and pad, 8 for
// the two ids, 8 for the coordinates and 4 for the size make 28, or 7 units of 4.
static_assert(sizeof(DGAAccelCopyReq) == 28, "copy-area request is 7 words");
static_assert(offsetof(DGAAccelCopyReq, drawable) == 8 && offsetof(DGAAccelCopyReq, srcX) == 16 &&
                 offsetof(DGAAccelCopyReq, width) == 24,
              "copy-area request layout");

// Its fields shared with DGAAccelCopyReq have the same names, which lets one DGAHostSend template
// fill either struct.
struct DGAAccelFillReq {
   uint8_t reqType;
   uint8_t dgaReqType;
   uint16_t length;
   uint16_t screen;
   uint16_t pad;
   uint32_t drawable;
   uint32_t gc;
   int16_t x, y;
   uint16_t width, height;
};
static_assert(sizeof(DGAAccelFillReq) == 24, "fill-rectangle request is 6 words");
static_assert(offsetof(DGAAccelFillReq, x) == 16 && offsetof(DGAAccelFillReq, width) == 20,
              "fill-rectangle request layout");

/* The extension's major opcode on d, looked up once per connection; 0
 * after Xlib reported the extension missing. */
int
DGAHostOpcode(Display *d)
{
   // The cache holds one connection; a call with another Display pointer replaces it. A missing
   // extension is remembered as opcode 0, so the server is not asked again.
   static Display *known;
   static int opcode;
   if (known != d) {
      int ev, err;
      known = d;
      opcode = 0;
      if (!XQueryExtension(d, "XFree86-DGA", &opcode, &ev, &err)) {
         opcode = 0;
      }
   }
   // Reached on each call while the opcode is 0, so Xlib's missing-extension report is repeated
   // for each request attempted.
   if (opcode == 0) {
      XMissingExtension(d, "XFree86-DGA");
   }
   return opcode;
}


bool
DGAHostQueryExtension(Display *d, int *eventBase, int *errorBase)
{
   return XDGAQueryExtension(d, eventBase, errorBase);
}


bool
DGAHostQueryVersion(Display *d, int *major, int *minor)
{
   return XDGAQueryVersion(d, major, minor);
}


// The XF86DGA calls are the client interface of DGA 1.x; the XDGA calls further down belong to
// 2.0.
bool
DGAHostQueryDirectVideo(Display *d, int screen, int *flags)
{
   return XF86DGAQueryDirectVideo(d, screen, flags);
}


bool
DGAHostGetVideo(Display *d, int screen, uint32_t *base, int *width, int *bankSize, int *memKB)
{
   unsigned int addr = 0;
   bool ok = XF86DGAGetVideoLL(d, screen, &addr, width, bankSize, memKB);
   *base = addr;
   return ok;
}


bool
DGAHostDirectVideo(Display *d, int screen, int enable)
{
   return XF86DGADirectVideoLL(d, screen, enable);
}


bool
DGAHostInstallColormap(Display *d, int screen, Colormap cmap)
{
   return XF86DGAInstallColormap(d, screen, cmap);
}


uint8_t *
DGAHostMapFrameBuffer(uint32_t base, uint32_t size, int *stage, int *error)
{
   int fd = open("/dev/mem", O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      *stage = 0;
      *error = errno;
      return nullptr;
   }
   // MAP_SHARED makes writes reach the frame buffer itself instead of a private copy. mmap needs
   // base to be a multiple of the page size; otherwise it fails and the caller sees stage 1.
   void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)base);
   // Saved before close, which may overwrite errno. The value has meaning only when mmap failed.
   int err = errno;
   // The mapping outlives the descriptor, so nothing but the address and size is needed to undo it
   // later.
   close(fd);
   if (p == MAP_FAILED) {
      *stage = 1;
      *error = err;
      return nullptr;
   }
   return static_cast<uint8_t *>(p);
}


void
DGAHostUnmapFrameBuffer(uint8_t *mapping, uint32_t size)
{
   munmap(mapping, size);
}


/* Sends one of the two requests, after the GC's changes: the header's
 * first four bytes come from Xlib, the fields both requests share from
 * the arguments, the rest from r. */
template <typename Req>
void
DGAHostSend(Display *d, GC gc, uint8_t type, int screen, Drawable root, unsigned width,
            unsigned height, Req r)
{
   // Looked up before the display is locked, since XQueryExtension takes that lock itself and may
   // wait for a reply.
   int opcode = DGAHostOpcode(d);
   if (opcode == 0) {
      return;
   }
   r.dgaReqType = type;
   r.screen = (uint16_t)screen;
   r.drawable = (uint32_t)root;
   r.width = (uint16_t)width;
   r.height = (uint16_t)height;
   LockDisplay(d);
   // Xlib keeps GC changes on the client until they are needed. Flushing may queue a request of
   // its own, so it must come before _XGetRequest reserves room for this one.
   FlushGC(d, gc);
   Req *req = static_cast<Req *>(_XGetRequest(d, (CARD8)opcode, sizeof(Req)));
   // _XGetRequest has already written the major opcode and the length into the buffer. Both are
   // taken into r first, because the whole-struct copy below would otherwise replace them with
   // zeros.
   r.reqType = req->reqType;
   r.length = req->length;
   // The server knows the GC by its resource id, not by the client's pointer.
   r.gc = (uint32_t)gc->gid;
   *req = r;
   UnlockDisplay(d);
   // Set when Xlib runs synchronously. It is called after the unlock because the handler may take
   // the display lock itself; without a handler the request stays queued until the next flush.
   if (d->synchandler != nullptr) {
      (*d->synchandler)(d);
   }
}


void
DGAHostAccelCopyArea(Display *d, int screen, Drawable root, GC gc, int srcX, int srcY,
                     unsigned width, unsigned height, int dstX, int dstY)
{
   // Zeroing clears the pad field as well; DGAHostSend sets the header, screen, ids and size.
   DGAAccelCopyReq r = {};
   r.srcX = (int16_t)srcX;
   r.srcY = (int16_t)srcY;
   r.dstX = (int16_t)dstX;
   r.dstY = (int16_t)dstY;
   DGAHostSend(d, gc, DGA_ACCEL_COPY_AREA, screen, root, width, height, r);
}


void
DGAHostAccelFillRect(Display *d, int screen, Drawable root, GC gc, int x, int y, unsigned width,
                     unsigned height)
{
   DGAAccelFillReq r = {};
   r.x = (int16_t)x;
   r.y = (int16_t)y;
   DGAHostSend(d, gc, DGA_ACCEL_FILL_RECT, screen, root, width, height, r);
}


int
DGAHostQueryModes(Display *d, int screen, DGAHostMode *modes, int max)
{
   int n = 0;
   XDGAMode *list = XDGAQueryModes(d, screen, &n);
   if (list == nullptr) {
      return -1;
   }
   // With 70 modes listed and a max of 64, the first 64 are copied and 64 is returned.
   int count = n < max ? n : max;
   for (int i = 0; i < count; i++) {
      const XDGAMode &m = list[i];
      modes[i] = DGAHostMode{m.num,          (uint32_t)m.flags,  m.imageWidth,
                             m.imageHeight,  m.bytesPerScanline, m.depth,
                             m.bitsPerPixel, m.viewportWidth,    m.viewportHeight};
   }
   // Only numbers were copied out, so no entry in modes points into the freed list.
   XFree(list);
   return count;
}


bool
DGAHostOpenFramebuffer(Display *d, int screen)
{
   return XDGAOpenFramebuffer(d, screen);
}


void
DGAHostCloseFramebuffer(Display *d, int screen)
{
   XDGACloseFramebuffer(d, screen);
}


// The device record of the last XDGASetMode, owned here until the next DGAHostSetMode frees it.
// DGAHostInstallModeColormap needs it to create a colormap for that mode.
XDGADevice *lastDevice;

bool
DGAHostSetMode(Display *d, int screen, int num, uint8_t **memory)
{
   if (lastDevice != nullptr) {
      XFree(lastDevice);
      lastDevice = nullptr;
   }
   *memory = nullptr;
   lastDevice = XDGASetMode(d, screen, num);
   if (num == 0) {
      return true; // leaving gives no device
   }
   if (lastDevice == nullptr) {
      return false;
   }
   *memory = lastDevice->data;
   // A device without mapped memory counts as a failure, yet its record stays in lastDevice.
   return *memory != nullptr;
}


void
DGAHostInstallModeColormap(Display *d, int screen)
{
   // There is no device before the first mode, after leaving with mode 0 or after a refused mode;
   // the call then does nothing.
   if (lastDevice != nullptr) {
      Colormap cmap = XDGACreateColormap(d, screen, lastDevice, AllocNone);
      XDGAInstallColormap(d, screen, cmap);
   }
}


void
DGAHostInstallColormap2(Display *d, int screen, Colormap cmap)
{
   XDGAInstallColormap(d, screen, cmap);
}


void
DGAHostSetViewport(Display *d, int screen, int x, int y, int flags)
{
   XDGASetViewport(d, screen, x, y, flags);
}


void
DGAHostSelectInput(Display *d, int screen, long mask)
{
   XDGASelectInput(d, screen, mask);
}


void
DGAHostFillRectangle(Display *d, int screen, int x, int y, unsigned width, unsigned height,
                     unsigned long color)
{
   XDGAFillRectangle(d, screen, x, y, width, height, color);
}


void
DGAHostCopyArea(Display *d, int screen, int srcX, int srcY, unsigned width, unsigned height,
                int dstX, int dstY)
{
   XDGACopyArea(d, screen, srcX, srcY, width, height, dstX, dstY);
}


void
DGAHostSync(Display *d, int screen)
{
   XDGASync(d, screen);
}


bool
VidModeHostQueryVersion(Display *d, int *major, int *minor)
{
   /* Asked first, so that a server without it gets no report from Xlib. */
   int op, ev, err;
   return XQueryExtension(d, "XFree86-VidModeExtension", &op, &ev, &err) &&
          XF86VidModeQueryVersion(d, major, minor);
}


/* The server's last mode list: switching names a line of it. */
XF86VidModeModeInfo **vidModes;
// Kept at 0 whenever vidModes is null, so the range check in VidModeHostSwitchToMode also guards
// against a missing list.
int vidModeCount;

int
VidModeHostGetAllModeLines(Display *d, int screen, XInfoModeLine *lines, int max)
{
   // Indexes obtained from an earlier list are checked and used against the new one from here on.
   if (vidModes != nullptr) {
      XFree(vidModes);
      vidModes = nullptr;
      vidModeCount = 0;
   }
   if (!XF86VidModeGetAllModeLines(d, screen, &vidModeCount, &vidModes)) {
      vidModes = nullptr;
      vidModeCount = 0;
      return -1;
   }
   // Only the copy is limited: with 80 lines and a max of 64 the caller gets 64, while
   // vidModeCount stays 80 and bounds later switches.
   int count = vidModeCount < max ? vidModeCount : max;
   for (int i = 0; i < count; i++) {
      lines[i] = XInfoModeLine{vidModes[i]->hdisplay, vidModes[i]->vdisplay, vidModes[i]->flags};
   }
   return count;
}


bool
VidModeHostSwitchToMode(Display *d, int screen, int index)
{
   if (index < 0 || index >= vidModeCount) {
      return false;
   }
   // The switch needs the server's full mode line with its timings, which XInfoModeLine does not
   // carry; hence the list is kept.
   return XF86VidModeSwitchToMode(d, screen, vidModes[index]);
}


bool
VidModeHostSetViewPort(Display *d, int screen, int x, int y)
{
   return XF86VidModeSetViewPort(d, screen, x, y);
}


/* The tables in force: the real ones until a test installs its own. */
DGAHostOps dgaCopy;
VidModeHostOps vidModeCopy;
const DGAHostOps *dgaOps = &DGAHost_Real;
const VidModeHostOps *vidModeOps = &VidModeHost_Real;

} // namespace


// The entries are matched to DGAHostOps by position. Several share a signature, such as
// queryExtension and queryVersion, so swapping those two would still compile.
const DGAHostOps DGAHost_Real = {
   DGAHostQueryExtension,   DGAHostQueryVersion,     DGAHostQueryDirectVideo,
   DGAHostGetVideo,         DGAHostDirectVideo,      DGAHostInstallColormap,
   DGAHostMapFrameBuffer,   DGAHostUnmapFrameBuffer, DGAHostAccelCopyArea,
   DGAHostAccelFillRect,    DGAHostQueryModes,       DGAHostOpenFramebuffer,
   DGAHostCloseFramebuffer, DGAHostSetMode,          DGAHostInstallModeColormap,
   DGAHostInstallColormap2, DGAHostSetViewport,      DGAHostSelectInput,
   DGAHostFillRectangle,    DGAHostCopyArea,         DGAHostSync,
};

const VidModeHostOps VidModeHost_Real = {
   VidModeHostQueryVersion,
   VidModeHostGetAllModeLines,
   VidModeHostSwitchToMode,
   VidModeHostSetViewPort,
};


void
DGAHost_Set(const DGAHostOps *dga, const VidModeHostOps *vidMode)
{
   // Both tables go back to the real ones first, so installing only one also removes an earlier
   // replacement of the other.
   dgaOps = &DGAHost_Real;
   vidModeOps = &VidModeHost_Real;
   if (dga != nullptr) {
      dgaCopy = *dga;
      dgaOps = &dgaCopy;
   }
   if (vidMode != nullptr) {
      vidModeCopy = *vidMode;
      vidModeOps = &vidModeCopy;
   }
}


const DGAHostOps &
DGAHost(void)
{
   // The reference names either the real table or dgaCopy; one to dgaCopy sees its contents change
   // when DGAHost_Set installs another table.
   return *dgaOps;
}


const VidModeHostOps &
VidModeHost(void)
{
   return *vidModeOps;
}
