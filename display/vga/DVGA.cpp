/*
 * DVGA.cpp --
 *
 *    The host-adapter back end of the VGA device: full-screen VGA puts
 *    the guest's adapter state onto the host's real VGA adapter while
 *    the program's virtual terminal is in front, and the host's back
 *    when it leaves.  A switch saves the outgoing registers, latches and
 *    planes and loads the incoming ones, always through a known register
 *    set in between, so the planes are read and written plane by plane
 *    whatever mode either side was in.
 */
#include "display/vga/DVGA.h"

#include "monitor/vmm/VgaPowerOnRegs.h"

#include <fcntl.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "display/MKS.h"
#include "display/vga/VGA.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

/* The adapter's ports. */
enum : uint16_t {
   // Read only to pass a little time; it lies outside the 0x3C0 to 0x3DF range, so
   // DVGAHostPortAccess asks for it on its own.
   PORT_DELAY = 0x80,
   PORT_AT_INDEX = 0x3C0, // index and data writes, index read
   PORT_AT_DATA_READ = 0x3C1,
   PORT_MISC_WRITE = 0x3C2, // read: input status 0
   PORT_STATUS0 = 0x3C2,
   PORT_VGA_ENABLE = 0x3C3,
   PORT_SEQ_INDEX = 0x3C4,
   PORT_SEQ_DATA = 0x3C5,
   PORT_PEL_MASK = 0x3C6,
   PORT_DAC_READ_INDEX = 0x3C7, // read: DAC state
   PORT_DAC_STATE = 0x3C7,
   PORT_DAC_WRITE_INDEX = 0x3C8,
   PORT_DAC_DATA = 0x3C9,
   PORT_FEATURE_READ = 0x3CA,
   PORT_MISC_READ = 0x3CC,
   PORT_GR_INDEX = 0x3CE,
   PORT_GR_DATA = 0x3CF,
   PORT_CRTC_INDEX = 0x3D4,
   PORT_CRTC_DATA = 0x3D5,
   PORT_STATUS1 = 0x3DA, // write: feature control; a read resets the attribute flip-flop
   PORT_FEATURE_WRITE = 0x3DA,
   PORT_ADAPTER_ENABLE = 0x46E8,
};

/* Register indexes and bits. */
enum : uint8_t {
   ADAPTER_ON = 9,       // the value both enable ports get while we work
   MISC_COLOR_IO = 0x01, // CRT controller at 0x3D4, status 1 at 0x3DA
   SEQ_RESET = 0,
   SEQ_CLOCKING = 1,
   SEQ_CLOCKING_SCREEN_OFF = 0x20,
   SEQ_MAP_MASK = 2,
   SEQ_MEMORY_MODE = 4,
   SEQ_MEMORY_CHAIN4 = 0x08,
   GR_COLOR_COMPARE = 2,
   GR_READ_MAP = 4,
   GR_MODE = 5,
   GR_MODE_KEEP = 0xF4,         // the mode register's bits that are not write and read mode
   GR_MODE_WRITE1_READ1 = 0x09, // write mode 1 (latches to memory), read mode 1 (compare)
   GR_COLOR_DONT_CARE = 7,
   CRTC_HBLANK_END = 3,
   CRTC_HBLANK_END_COMPAT = 0x80, // must be set for registers 0x10 and 0x11 to read back
   CRTC_VRETRACE_END = 0x11,
   CRTC_VRETRACE_PROTECT = 0x80, // registers 0 to 7 are write-protected
   CRTC_VRETRACE_INT_BITS = 0x30,
   CRTC_VRETRACE_INT_CLEAR_PENDING = 0x10,
   CRTC_UNDERLINE = 0x14,
   CRTC_UNDERLINE_DWORD = 0x40,
   CRTC_MODE = 0x17,
   CRTC_MODE_BYTE = 0x40, // clear: word mode
   CRTC_LATCH_READ = 0x22,
   AT_INDEX_MASK = 0x1F,
   AT_PAS = 0x20, // palette address source: the screen shows while set
   DAC_STATE_READ = 3,
};

// How the graphics latches can be read on this adapter. DVGALatchTest finds it out once, during
// the first switch, and DVGASaveLatch goes by it afterwards.
enum : int {
   LATCH_UNKNOWN = 0,
   LATCH_CRTC = 1,
   LATCH_WRITE_MODE1 = 2,
   LATCH_NONE = 3,
};

enum : uint32_t {
   HOST_STATE_ID = 1, // the block's hostAdapterState word while live
   // The two patterns differ in every plane's byte, so a mixed-up plane or a latch reloaded from
   // the wrong offset shows in the comparison.
   LATCH_PATTERN = 0x12345678,
   LATCH_PATTERN2 = 0x87654321,
   DAC_VALUES = 256 * 3,
};

/* One adapter state: registers, latch and planes (plane p at p * 64 KB). */
struct DVGAAdapterState {
   // The pointers are borrowed: the host's lead into DVGAState itself, the guest's into the shared
   // block and the guest's plane memory.
   VGAShared *regs;
   uint32_t *latch;
   uint8_t *memory;
};

struct DVGAState {
   VGAShared hostRegs;
   uint32_t hostLatch;
   uint8_t hostMemory[VGA_MEMORY_SIZE];
   DVGAAdapterState host, guest;
   // Sticky: it stays set over ticks until the guest's state is loaded or a switch into full
   // screen has loaded it anyway.
   bool guestStale;         // the block changed since the adapter was loaded from it
   uint32_t ticksSinceLoad; // update ticks in full screen since then
};

// The known register set loaded between two states. DVGA_Init fills it, so that has to run before
// a power-on or a switch.
VGAShared defaultRegs;
// The adapter's memory window, null while unmapped. It outlives a power-off and is unmapped in
// DVGA_Exit.
uint8_t *window;
int latchMethod;
// Null while the machine is off or full-screen VGA is not possible; the switch and the tick then
// do nothing.
DVGAState *state;


bool
DVGAHostPortAccess(void)
{
   /* The privilege raised at start covers every port; without it the
    * adapter's own ranges are asked for. */
   if (iopl(3) == 0) {
      return true;
   }
   return ioperm(PORT_DELAY, 1, 1) == 0 && ioperm(PORT_AT_INDEX, 0x20, 1) == 0 &&
          ioperm(PORT_ADAPTER_ENABLE, 1, 1) == 0;
}

int
DVGAHostOpenMem(void)
{
   // O_SYNC asks for an uncached mapping, which device memory needs: each access has to reach the
   // adapter.
   return open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
}

uint8_t *
DVGAHostMapWindow(int fd)
{
   void *p =
      mmap(nullptr, DVGA_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, DVGA_WINDOW_BASE);
   // MAP_FAILED is not null, so it is translated here for callers that test the pointer against
   // null.
   return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

void
DVGAHostCloseMem(int fd)
{
   close(fd);
}

void
DVGAHostUnmapWindow(uint8_t *w)
{
   munmap(w, DVGA_WINDOW_SIZE);
}

uint8_t
DVGAHostIn(uint16_t port)
{
   return inb(port);
}

void
DVGAHostOut(uint16_t port, uint8_t value)
{
   outb(value, port);
}

uint8_t
DVGAHostReadMem(uint8_t *w, uint32_t offset)
{
   // Volatile, because a read also loads the adapter's latches: the compiler must not drop one
   // whose value is unused, as the last read in DVGARestoreLatch is.
   return *(volatile uint8_t *)(w + offset);
}

void
DVGAHostWriteMem(uint8_t *w, uint32_t offset, uint8_t value)
{
   *(volatile uint8_t *)(w + offset) = value;
}

// The entries are matched to the fields of DVGAHostOps by position, so their order has to follow
// that declaration.
const DVGAHostOps kHostOps = {DVGAHostPortAccess, DVGAHostOpenMem,     DVGAHostMapWindow,
                              DVGAHostCloseMem,   DVGAHostUnmapWindow, DVGAHostIn,
                              DVGAHostOut,        DVGAHostReadMem,     DVGAHostWriteMem};

DVGAHostOps ops = kHostOps;


uint8_t
In(uint16_t port)
{
   return ops.in(port);
}

void
Out(uint16_t port, uint8_t value)
{
   ops.out(port, value);
}

// Works for the sequencer, graphics and CRT controllers, whose data port follows the index port.
// The index stays selected afterwards, so a caller that wants to keep the old index reads it
// first.
uint8_t
ReadIndexed(uint16_t indexPort, uint8_t index)
{
   Out(indexPort, index);
   return In(indexPort + 1);
}

void
WriteIndexed(uint16_t indexPort, uint8_t index, uint8_t value)
{
   Out(indexPort, index);
   Out(indexPort + 1, value);
}

// Changes some bits of a register by reading it back and writing it, leaving its other bits as
// they are.
void
SetBits(uint16_t indexPort, uint8_t index, uint8_t bits, bool on)
{
   uint8_t v = ReadIndexed(indexPort, index);
   WriteIndexed(indexPort, index, on ? (uint8_t)(v | bits) : (uint8_t)(v & ~bits));
}

/* The DAC wants a little time between its accesses. */
void
DACPause(void)
{
   In(PORT_STATUS1);
   In(PORT_STATUS1);
}

uint8_t
ReadMem(uint32_t offset)
{
   return ops.readMem(window, offset);
}

void
WriteMem(uint32_t offset, uint8_t value)
{
   ops.writeMem(window, offset, value);
}


// Reads the adapter's registers into r. It disturbs the adapter on the way (I/O address select,
// CRTC protection, attribute index, DAC index) and does not undo that, so a full DVGALoadRegs has
// to follow, as in DVGASwitchStates. The two enable ports are written without being read, so r's
// ema and eac keep what they held.
void
DVGASaveRegs(VGAShared *r)
{
   Out(PORT_VGA_ENABLE, ADAPTER_ON);
   Out(PORT_ADAPTER_ENABLE, ADAPTER_ON);
   r->mo = In(PORT_MISC_READ);
   // Moves the CRT controller and status 1 to the colour addresses used below, even if the mode
   // had them at the monochrome ones. The original value stays in r->mo.
   Out(PORT_MISC_WRITE, r->mo | MISC_COLOR_IO);
   r->pm = In(PORT_PEL_MASK);
   r->fc = In(PORT_FEATURE_READ);
   r->status0 = In(PORT_STATUS0);
   r->status1 = In(PORT_STATUS1);

   // The index is read before the loop overwrites it; the graphics and CRT controllers are handled
   // the same way below.
   r->seqAddress = In(PORT_SEQ_INDEX);
   for (uint8_t i = 0; i < VGA_SEQ_REGS; i++) {
      r->seq[i] = ReadIndexed(PORT_SEQ_INDEX, i);
   }
   r->grAddress = In(PORT_GR_INDEX);
   for (uint8_t i = 0; i < VGA_GR_REGS; i++) {
      r->gr[i] = ReadIndexed(PORT_GR_INDEX, i);
   }

   r->crtcAddress = In(PORT_CRTC_INDEX);
   // The two registers that gate the others come first: without the compatibility bit, registers
   // 0x10 and 0x11 would not read back. r gets both values as found, before the bits are changed
   // on the adapter, and the loop below skips them so that the changed values do not replace them.
   r->crtc[CRTC_HBLANK_END] = ReadIndexed(PORT_CRTC_INDEX, CRTC_HBLANK_END);
   if (!(r->crtc[CRTC_HBLANK_END] & CRTC_HBLANK_END_COMPAT)) {
      Out(PORT_CRTC_DATA, r->crtc[CRTC_HBLANK_END] | CRTC_HBLANK_END_COMPAT);
   }
   In(PORT_DELAY);
   r->crtc[CRTC_VRETRACE_END] = ReadIndexed(PORT_CRTC_INDEX, CRTC_VRETRACE_END);
   Out(PORT_CRTC_DATA, r->crtc[CRTC_VRETRACE_END] & ~CRTC_VRETRACE_PROTECT);
   for (uint8_t i = 0; i < VGA_CRTC_REGS; i++) {
      if (i != CRTC_HBLANK_END && i != CRTC_VRETRACE_END) {
         r->crtc[i] = ReadIndexed(PORT_CRTC_INDEX, i);
      }
   }

   uint8_t at = In(PORT_AT_INDEX);
   r->atAddress = at & AT_INDEX_MASK;
   r->atPELAccessDisable = (at & AT_PAS) ? 1 : 0;
   for (uint8_t i = 0; i < VGA_AT_REGS; i++) {
      // Reading status 1 resets the flip-flop, so the next write to the shared port is taken as an
      // index and not as data.
      In(PORT_STATUS1);
      Out(PORT_AT_INDEX, i);
      r->at[i] = In(PORT_AT_DATA_READ);
   }

   // The DAC's direction has to be read before the next line, which itself puts the DAC into read
   // mode.
   r->pelReadMode = (In(PORT_DAC_STATE) & 3) == DAC_STATE_READ ? 1 : 0;
   Out(PORT_DAC_READ_INDEX, 0);
   uint8_t *pel = &r->pel[0][0];
   // The DAC steps through the components and entries by itself, so one index write serves all 768
   // reads.
   for (uint32_t i = 0; i < DAC_VALUES; i++) {
      pel[i] = In(PORT_DAC_DATA);
      DACPause();
   }
}


// Loads the CRT controller while r may ask for write protection: protection is lifted first, and
// the register that can turn it on again is written last, after registers 0 to 7 are in place.
void
DVGALoadCRTC(const VGAShared *r)
{
   SetBits(PORT_CRTC_INDEX, CRTC_VRETRACE_END, CRTC_VRETRACE_PROTECT, false);
   SetBits(PORT_CRTC_INDEX, CRTC_HBLANK_END, CRTC_HBLANK_END_COMPAT, true);
   for (uint8_t i = 0; i < VGA_CRTC_REGS; i++) {
      if (i != CRTC_HBLANK_END && i != CRTC_VRETRACE_END) {
         WriteIndexed(PORT_CRTC_INDEX, i, r->crtc[i]);
      }
   }
   WriteIndexed(PORT_CRTC_INDEX, CRTC_HBLANK_END, r->crtc[CRTC_HBLANK_END]);
   /* A pending vertical-retrace interrupt with the interrupt enabled is
    * cleared rather than raised again on the way in. */
   uint8_t vre = r->crtc[CRTC_VRETRACE_END];
   // Only the pair of bits 01 is changed: 0x9E is loaded as 0x8E, while 0xBE, which has both bits
   // set, goes in as it is.
   if ((vre & CRTC_VRETRACE_INT_BITS) == CRTC_VRETRACE_INT_CLEAR_PENDING) {
      vre &= ~CRTC_VRETRACE_INT_CLEAR_PENDING;
   }
   WriteIndexed(PORT_CRTC_INDEX, CRTC_VRETRACE_END, vre);
   Out(PORT_CRTC_INDEX, r->crtcAddress);
}


// Loads the palette, then brings the DAC's address, direction and component position back to where
// r says the program had left them.
void
DVGALoadDAC(const VGAShared *r)
{
   Out(PORT_DAC_WRITE_INDEX, 0);
   const uint8_t *pel = &r->pel[0][0];
   for (uint32_t i = 0; i < DAC_VALUES; i++) {
      Out(PORT_DAC_DATA, pel[i]);
      DACPause();
   }
   // A position within an entry is 0 to 2; any other value counts as the start of the entry.
   uint8_t sub = r->pelSubaddress < 3 ? r->pelSubaddress : 0;
   if (r->pelReadMode) {
      Out(PORT_DAC_READ_INDEX, r->pelAddress);
      for (uint8_t i = 0; i < sub; i++) {
         DACPause();
         In(PORT_DAC_DATA);
      }
   } else {
      Out(PORT_DAC_WRITE_INDEX, r->pelAddress);
      // The position advances only by accesses, so the components already in the palette are
      // written once more. With address 5 and position 2, the first two components of entry 5 are
      // rewritten unchanged and the next write goes to its third.
      for (uint8_t i = 0; i < sub; i++) {
         DACPause();
         Out(PORT_DAC_DATA, r->pel[r->pelAddress][i]);
      }
   }
   DACPause();
}


// Loads a whole register set with the sequencer in reset and the screen off. The registers that
// could blank, move or disable the adapter while it is being programmed are written last. Display
// memory is not touched, so the latches keep what DVGARestoreLatch put there.
void
DVGALoadRegs(const VGAShared *r)
{
   Out(PORT_ADAPTER_ENABLE, ADAPTER_ON);
   Out(PORT_VGA_ENABLE, ADAPTER_ON);
   // The colour addresses are needed for the CRTC and status 1 accesses below, whatever r->mo
   // selects.
   Out(PORT_MISC_WRITE, MISC_COLOR_IO);
   WriteIndexed(PORT_SEQ_INDEX, SEQ_RESET, 0);
   SetBits(PORT_SEQ_INDEX, SEQ_CLOCKING, SEQ_CLOCKING_SCREEN_OFF, true);
   Out(PORT_PEL_MASK, r->pm);
   Out(PORT_FEATURE_WRITE, r->fc);
   // Starts at register 2: reset and clocking would end the reset and the blanking too early, so
   // they follow after the DAC.
   for (uint8_t i = SEQ_MAP_MASK; i < VGA_SEQ_REGS; i++) {
      WriteIndexed(PORT_SEQ_INDEX, i, r->seq[i]);
   }
   for (uint8_t i = 0; i < VGA_GR_REGS; i++) {
      WriteIndexed(PORT_GR_INDEX, i, r->gr[i]);
   }
   Out(PORT_GR_INDEX, r->grAddress);
   DVGALoadCRTC(r);

   // One reset of the flip-flop is enough, since the loop writes index and data in strict
   // alternation.
   In(PORT_STATUS1);
   for (uint8_t i = 0; i < VGA_AT_REGS; i++) {
      Out(PORT_AT_INDEX, i);
      Out(PORT_AT_INDEX, r->at[i]);
   }
   // Brings back the index together with the palette address source bit, which the index writes in
   // the loop had cleared.
   Out(PORT_AT_INDEX, (uint8_t)(r->atAddress | (r->atPELAccessDisable ? AT_PAS : 0)));
   if (r->atAddressMode) {
      In(PORT_STATUS1);
   }
   DVGALoadDAC(r);

   WriteIndexed(PORT_SEQ_INDEX, SEQ_CLOCKING, r->seq[SEQ_CLOCKING]);
   WriteIndexed(PORT_SEQ_INDEX, SEQ_RESET, r->seq[SEQ_RESET]);
   Out(PORT_SEQ_INDEX, r->seqAddress);
   // From here on the CRT controller may sit at the monochrome addresses, and the enable ports may
   // then switch the adapter off, so nothing else can be programmed after these three writes.
   Out(PORT_MISC_WRITE, r->mo);
   Out(PORT_ADAPTER_ENABLE, r->eac);
   Out(PORT_VGA_ENABLE, r->ema);
}


/* Chain-4 with doubleword addressing in word mode (the 256-colour mode
 * of 320 x 200): the adapter is put into that addressing to move the
 * bytes the way the guest's picture placed them. */
bool
DVGAIsChain4(const VGAShared *r)
{
   // The test is on the saved registers, not on the adapter, which holds the default set at this
   // time. The usual values of mode 0x13 pass: memory mode 0x0E, CRTC mode 0xA3, underline 0x40.
   return (r->seq[SEQ_MEMORY_MODE] & SEQ_MEMORY_CHAIN4) && !(r->crtc[CRTC_MODE] & CRTC_MODE_BYTE) &&
          (r->crtc[CRTC_UNDERLINE] & CRTC_UNDERLINE_DWORD);
}

void
DVGAChain4Addressing(bool on)
{
   if (on) {
      SetBits(PORT_SEQ_INDEX, SEQ_MEMORY_MODE, SEQ_MEMORY_CHAIN4, true);
      SetBits(PORT_CRTC_INDEX, CRTC_MODE, CRTC_MODE_BYTE, false);
      SetBits(PORT_CRTC_INDEX, CRTC_UNDERLINE, CRTC_UNDERLINE_DWORD, true);
   } else {
      // Going back sets fixed values, byte addressing without chain-4, and does not bring back
      // what was there before.
      SetBits(PORT_CRTC_INDEX, CRTC_UNDERLINE, CRTC_UNDERLINE_DWORD, false);
      SetBits(PORT_CRTC_INDEX, CRTC_MODE, CRTC_MODE_BYTE, true);
      SetBits(PORT_SEQ_INDEX, SEQ_MEMORY_MODE, SEQ_MEMORY_CHAIN4, false);
   }
}

// Copies the planes out, with the default registers loaded. Its reads overwrite the latches, so
// the latch has to be saved earlier.
void
DVGASaveMemory(const DVGAAdapterState *s)
{
   for (uint8_t p = 0; p < 4; p++) {
      WriteIndexed(PORT_GR_INDEX, GR_READ_MAP, p);
      uint8_t *plane = s->memory + p * VGA_PLANE_SIZE;
      for (uint32_t i = 0; i < VGA_PLANE_SIZE; i++) {
         plane[i] = ReadMem(i);
      }
   }
   if (!DVGAIsChain4(s->regs)) {
      return;
   }
   DVGAChain4Addressing(true);
   for (uint8_t p = 0; p < 4; p++) {
      WriteIndexed(PORT_GR_INDEX, GR_READ_MAP, p);
      uint8_t *plane = s->memory + p * VGA_PLANE_SIZE;
      // With chain-4 the low two address bits choose the plane: address 5 is plane 1, byte 4. This
      // pass replaces every fourth byte of the plain copy with what the chained addressing
      // delivers; the other bytes stay from the first pass.
      for (uint32_t i = p; i < VGA_PLANE_SIZE; i += 4) {
         plane[i & ~3u] = ReadMem(i);
      }
   }
   DVGAChain4Addressing(false);
}

// Writes the planes back, with the default registers loaded. It must not read display memory: the
// latches have been set by then and a read would replace them.
void
DVGARestoreMemory(const DVGAAdapterState *s)
{
   for (uint8_t p = 0; p < 4; p++) {
      WriteIndexed(PORT_SEQ_INDEX, SEQ_MAP_MASK, (uint8_t)(1 << p));
      const uint8_t *plane = s->memory + p * VGA_PLANE_SIZE;
      for (uint32_t i = 0; i < VGA_PLANE_SIZE; i++) {
         WriteMem(i, plane[i]);
      }
   }
   if (!DVGAIsChain4(s->regs)) {
      return;
   }
   // Every plane is enabled here, because with chain-4 the address picks the plane; the mask left
   // by the loop above would let through plane 3 only.
   WriteIndexed(PORT_SEQ_INDEX, SEQ_MAP_MASK, 0x0F);
   DVGAChain4Addressing(true);
   for (uint8_t p = 0; p < 4; p++) {
      const uint8_t *plane = s->memory + p * VGA_PLANE_SIZE;
      for (uint32_t i = p; i < VGA_PLANE_SIZE; i += 4) {
         WriteMem(i, plane[i & ~3u]);
      }
   }
   DVGAChain4Addressing(false);
}


/* The byte of each plane at a window offset, plane 0 in the low byte. */
uint32_t
DVGAReadPlanes(uint32_t offset)
{
   uint32_t v = 0;
   for (uint8_t p = 0; p < 4; p++) {
      WriteIndexed(PORT_GR_INDEX, GR_READ_MAP, p);
      v |= (uint32_t)ReadMem(offset) << (8 * p);
   }
   return v;
}

// Reads the latches through a CRTC register that shows the one of the selected read plane. Display
// memory is not accessed, so the latches survive.
uint32_t
DVGALatchByCRTC(void)
{
   uint32_t v = 0;
   for (uint8_t p = 0; p < 4; p++) {
      WriteIndexed(PORT_GR_INDEX, GR_READ_MAP, p);
      v |= (uint32_t)ReadIndexed(PORT_CRTC_INDEX, CRTC_LATCH_READ) << (8 * p);
   }
   return v;
}

// Finds a way to read the latches by loading them with a known pattern. It overwrites offsets 0 to
// 2 of all planes, so it may run only between saving and restoring the memory. If neither way
// gives the pattern back, latches are not saved at all.
void
DVGALatchTest(void)
{
   for (uint8_t p = 0; p < 4; p++) {
      WriteIndexed(PORT_SEQ_INDEX, SEQ_MAP_MASK, (uint8_t)(1 << p));
      WriteMem(0, (uint8_t)(LATCH_PATTERN >> (8 * p)));
      WriteMem(1, (uint8_t)(LATCH_PATTERN2 >> (8 * p)));
      // Filled with ones so that a latch write that never arrives cannot be taken for a success.
      WriteMem(2, 0xFF);
   }
   // Besides checking the planes, this leaves the latches loaded from offset 0, which both
   // attempts below depend on.
   uint32_t v = DVGAReadPlanes(0);
   if (v != LATCH_PATTERN) {
      Log("VGA latch test value 0x%08x != pattern 0x%08x\n", v, LATCH_PATTERN);
   } else if (DVGALatchByCRTC() == LATCH_PATTERN) {
      latchMethod = LATCH_CRTC;
      return;
   } else {
      uint8_t mode = ReadIndexed(PORT_GR_INDEX, GR_MODE);
      WriteIndexed(PORT_GR_INDEX, GR_MODE, (uint8_t)((mode & GR_MODE_KEEP) | GR_MODE_WRITE1_READ1));
      WriteIndexed(PORT_GR_INDEX, GR_COLOR_COMPARE, 0x0F);
      // Compare-mode reads at offset 1 are put in between on purpose. If they reload the latches,
      // offset 2 receives 0x87654321 and the method is refused, because DVGASaveLatch makes such
      // reads before it has stored the latches.
      for (uint8_t p = 0; p < 4; p++) {
         WriteIndexed(PORT_GR_INDEX, GR_COLOR_DONT_CARE, (uint8_t)(1 << p));
         ReadMem(1);
      }
      WriteIndexed(PORT_SEQ_INDEX, SEQ_MAP_MASK, 0x0F);
      // In write mode 1 the latches are stored and the value given is ignored.
      WriteMem(2, 0);
      WriteIndexed(PORT_GR_INDEX, GR_MODE, (uint8_t)(mode & GR_MODE_KEEP));
      if (DVGAReadPlanes(2) == LATCH_PATTERN) {
         latchMethod = LATCH_WRITE_MODE1;
         return;
      }
   }
   Log("VGA: Can't read the graphics processor latch on this VGA adaptor\n");
   latchMethod = LATCH_NONE;
}

// Stores the four latches as one word, plane 0 in the low byte. It has to run before any ordinary
// read of display memory. Without a usable method the word is left unchanged.
void
DVGASaveLatch(uint32_t *latch)
{
   if (latchMethod == LATCH_CRTC) {
      *latch = DVGALatchByCRTC();
   } else if (latchMethod == LATCH_WRITE_MODE1) {
      uint8_t kept[4];
      WriteIndexed(PORT_GR_INDEX, GR_MODE, GR_MODE_WRITE1_READ1);
      WriteIndexed(PORT_GR_INDEX, GR_COLOR_COMPARE, 0x0F);
      for (uint8_t p = 0; p < 4; p++) {
         WriteIndexed(PORT_GR_INDEX, GR_COLOR_DONT_CARE, (uint8_t)(1 << p));
         // Comparing only plane p against ones gives a 1 wherever that plane has a 1, so the
         // result is the plane's own byte. It is kept because the latches are about to be written
         // over offset 0.
         kept[p] = ReadMem(0);
      }
      WriteIndexed(PORT_SEQ_INDEX, SEQ_MAP_MASK, 0x0F);
      WriteMem(0, 0);
      WriteIndexed(PORT_GR_INDEX, GR_MODE, 0);
      *latch = 0;
      for (uint8_t p = 0; p < 4; p++) {
         WriteIndexed(PORT_GR_INDEX, GR_READ_MAP, p);
         *latch |= (uint32_t)ReadMem(0) << (8 * p);
         // Puts back the plane's own byte at once, so that DVGASaveMemory afterwards finds the
         // memory as it was.
         WriteIndexed(PORT_SEQ_INDEX, SEQ_MAP_MASK, (uint8_t)(1 << p));
         WriteMem(0, kept[p]);
      }
   }
}

// Latches can be loaded only by a read, so the word is spread over the planes at offset 0 and read
// back: 0x12345678 puts 0x78 in plane 0 and 0x12 in plane 3. This destroys offset 0, so
// DVGARestoreMemory has to come after it.
void
DVGARestoreLatch(uint32_t latch)
{
   for (uint8_t p = 0; p < 4; p++) {
      WriteIndexed(PORT_SEQ_INDEX, SEQ_MAP_MASK, (uint8_t)(1 << p));
      WriteMem(0, (uint8_t)(latch >> (8 * p)));
   }
   ReadMem(0);
}

/* The guest's state as the block holds it, onto the adapter. */
void
DVGALoadGuest(const DVGAAdapterState *guest)
{
   DVGALoadRegs(&defaultRegs);
   DVGARestoreLatch(*guest->latch);
   DVGARestoreMemory(guest);
   DVGALoadRegs(guest->regs);
   state->guestStale = false;
   state->ticksSinceLoad = 0;
}

// Saves one state and loads the other; the order is what makes it work. The registers are saved
// before the default set replaces them, the latch before the memory reads destroy it, and the
// incoming latch is set before the memory because it borrows offset 0.
void
DVGASwitchStates(const DVGAAdapterState *from, const DVGAAdapterState *to)
{
   DVGASaveRegs(from->regs);
   DVGALoadRegs(&defaultRegs);
   if (latchMethod != LATCH_UNKNOWN) {
      DVGASaveLatch(from->latch);
   }
   DVGASaveMemory(from);
   // Only now are the planes saved and free to be overwritten by the test. On this first switch
   // the outgoing latch word therefore stays as it was.
   if (latchMethod == LATCH_UNKNOWN) {
      DVGALatchTest();
   }
   DVGARestoreLatch(*to->latch);
   DVGARestoreMemory(to);
   DVGALoadRegs(to->regs);
}


bool
DVGAMapWindow(void)
{
   if (window != nullptr) {
      return true;
   }
   int fd = ops.openMem();
   if (fd < 0) {
      Msg_Append("msg.dvga.devMem", "Cannot open /dev/mem: %s.\n", strerror(errno));
      return false;
   }
   window = ops.mapWindow(fd);
   // Kept for the message below, since closing the descriptor may change errno. The mapping itself
   // stays valid after the close.
   int err = errno;
   ops.closeMem(fd);
   if (window == nullptr) {
      Msg_Append("msg.dvga.mmap", "Cannot map VGA physical frame buffer: %s.\n", strerror(err));
      return false;
   }
   return true;
}

bool
DVGAPortAccess(void)
{
   if (!ops.portAccess()) {
      Msg_Append("msg.dvga.ioPorts", "Cannot get access to the VGA adapter's I/O ports: %s.\n",
                 strerror(errno));
      return false;
   }
   return true;
}


bool
DVGA_Init(void)
{
   VgaLoadPowerOnRegs(reinterpret_cast<uint8_t *>(&defaultRegs));
   return true;
}

void
DVGA_Exit(void)
{
   if (window != nullptr) {
      ops.unmapWindow(window);
      window = nullptr;
   }
}

// Copies only the register file, from atAddress up to but not including startAddress; everything
// else in the block is left alone.
void
DVGACopyDefaults(VGAShared *b)
{
   static_assert(offsetof(VGAShared, atAddress) == VGA_REGFILE_FIRST &&
                    offsetof(VGAShared, startAddress) == VGA_REGFILE_END,
                 "the register file's bounds");
   memcpy(reinterpret_cast<uint8_t *>(b) + VGA_REGFILE_FIRST,
          reinterpret_cast<const uint8_t *>(&defaultRegs) + VGA_REGFILE_FIRST,
          VGA_REGFILE_END - VGA_REGFILE_FIRST);
}

/* Full-screen VGA is optional: whatever is missing, power-on goes on. */
bool
DVGA_PowerOn(VGAShared *b, VM *)
{
   // Done before the checks, so the guest starts with the power-on registers even when full screen
   // is not available.
   DVGACopyDefaults(b);
   b->fullScreenPossible = 0;
   if (MKS_PrepareFullScreenVGA() && DVGAPortAccess() && DVGAMapWindow()) {
      free(state);
      state = static_cast<DVGAState *>(calloc(1, sizeof *state));
      if (state == nullptr) {
         Msg_Append("msg.dvga.noMem", "Cannot allocate memory for full-screen VGA.\n");
      } else {
         // DVGASaveRegs never fills these two, and DVGALoadRegs writes them last: left at 0 from
         // calloc, they would be sent to the enable ports when the host's state returns.
         state->hostRegs.ema = ADAPTER_ON;
         state->hostRegs.eac = ADAPTER_ON;
         state->host = {&state->hostRegs, &state->hostLatch, state->hostMemory};
         // The guest's registers and latch are the shared block itself, so saving from the adapter
         // updates the block directly.
         state->guest = {b, &b->latch, reinterpret_cast<uint8_t *>((uintptr_t)b->memory)};
         b->hostAdapterState = HOST_STATE_ID;
         b->fullScreenPossible = 1;
         return true;
      }
   }
   if (Msg_Present()) {
      Msg_Post(MSG_WARNING, "msg.dvga.powerOnFailed", "Full-screen VGA will not be available.\n");
   }
   return true;
}

/* A machine powered off in full screen (the guest turned it off) gives
 * the host its adapter and terminal back before the state goes. */
void
DVGAPowerOff(VGAShared *b)
{
   if (b->fullScreenActive) {
      MKS_SetFullScreen(false, true);
   }
   // DVGA_Switch does nothing once state is null, so the host's adapter has to be back before
   // this.
   free(state);
   state = nullptr;
   b->hostAdapterState = 0;
   b->fullScreenPossible = 0;
}

} // namespace


const VGABackend VGAHostAdapter_Backend = {
   DVGA_Init,    // 0
   DVGA_Exit,    // 1
   DVGA_PowerOn, // 2
   DVGAPowerOff, // 3
   nullptr,      // 4
   nullptr,      // 5
   nullptr,      // 6
   nullptr,      // 7
   nullptr,      // 8
   nullptr,      // 9
   nullptr,      // 10
   nullptr,      // 11
   nullptr,      // 12
   nullptr,      // 13
   nullptr,      // 14
};


// Replaces the host access functions, or brings back the real ones for null. The window and the
// latch method belong to the previous functions, so they are forgotten and found again through the
// new ones.
void
DVGA_SetOps(const DVGAHostOps *o)
{
   ops = o != nullptr ? *o : kHostOps;
   window = nullptr;
   latchMethod = LATCH_UNKNOWN;
}


// Exchanges host and guest on the adapter. fullScreenActive still has to hold the old value here:
// 0 means the guest is coming in, anything else that it is leaving.
void
DVGA_Switch(VGAShared *b)
{
   if (state == nullptr || window == nullptr) {
      return;
   }
   // Taken from the block anew each time, so a change of the memory address since power-on is
   // followed.
   state->guest.memory = reinterpret_cast<uint8_t *>((uintptr_t)b->memory);
   if (b->fullScreenActive == 0) {
      DVGASwitchStates(&state->host, &state->guest);
      state->guestStale = false;
      state->ticksSinceLoad = 0;
   } else {
      /* What the guest did since the last load is in the block only: the
       * adapter gets it first, so saving from the adapter loses nothing. */
      if (state->guestStale) {
         DVGALoadGuest(&state->guest);
      }
      DVGASwitchStates(&state->guest, &state->host);
   }
}


// Brings the block's changes to the adapter during full screen, at most once in maxChangeTick
// ticks, as each load rewrites all registers and planes. With maxChangeTick 3, a change one tick
// after a load waits until the third tick; after a longer quiet time it is loaded in the same
// tick.
void
DVGA_FullScreenTick(VGAShared *b)
{
   if (state == nullptr || window == nullptr || !b->fullScreenActive) {
      return;
   }
   if (b->changedThisTick) {
      b->changedThisTick = 0;
      state->guestStale = true;
   }
   state->ticksSinceLoad++;
   if (state->guestStale && state->ticksSinceLoad >= b->maxChangeTick) {
      state->guest.memory = reinterpret_cast<uint8_t *>((uintptr_t)b->memory);
      DVGALoadGuest(&state->guest);
   }
}


// One of the LATCH_ values; 0 until the first switch has run the test, and again after
// DVGA_SetOps.
int
DVGA_LatchMethod(void)
{
   return latchMethod;
}
