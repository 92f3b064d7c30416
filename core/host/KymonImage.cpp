/*
 * KymonImage.cpp --
 *
 *    Enters the monitor image that the program carries (see the header):
 *    the header check at request 201, the pages mapped at the monitor's
 *    linear addresses and the entry called at the first request 202 or
 *    203, the mapping released with the machine's descriptor.
 */
#include "core/host/KymonImage.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "core/host/HostMem.h"
#include "core/host/Kymon.h"
#include "core/images/Loader.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/SharedArea.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kMagic[8] = {'O', 'S', 'T', 'R', 'E', 'L', 'M', 'N'};

typedef const MonitorEntryOps *(*ImageEntryFn)(void);

/* One machine at a time, like the stand-in's monitor. */
struct ImageState {
   bool armed;   // 201 passed: the window is reserved
   bool entered; // the image answered its table
   bool failed;  // entering failed: 202 and 203 answer -1
   uint32_t record[STARTUP_WORDS];
   KymonServices services;
   uint32_t base;      // linear base of the window
   uintptr_t mapStart; // base + 0x10000
   size_t mapLen;      // up to the image's end
   const MonitorEntryOps *table;
};
ImageState img;

const char kNoImage[] =
   "The virtual machine monitor is not available: the monitor image cannot be used (%s).\n";

/* Inside request 201 the caller posts what was appended; later requests
 * have no caller that reports, so the error is posted at once. */
void
NoImage(const char *why, bool post = false)
{
   if (post) {
      Msg_Post(MSG_ERROR, "msg.kymon.noMonitor", kNoImage, why);
   } else {
      Msg_Append("msg.kymon.noMonitor", kNoImage, why);
   }
}

/* The first bytes of the image's entry section, read through the loader. */
bool
ReadCarriedHeader(KymonImageHeader *h, const char **why)
{
   LoaderLayout layout;
   LoaderImage *li = Loader_OpenMonitor(VM_Current(), &layout);
   if (li == nullptr) {
      *why = "no monitor image";
      return false;
   }
   const LoaderLayoutEntry *e = nullptr;
   for (int i = 0; i < layout.count; i++) {
      const LoaderLayoutEntry &c = layout.entries[i];
      if (!c.zeroFill && layout.entry >= c.addr &&
          (uint64_t)layout.entry + sizeof *h <= (uint64_t)c.addr + c.memSize) {
         e = &c;
      }
   }
   bool ok = false;
   *why = "the image has no entry header";
   if (e != nullptr && e->storedSize == 0) {
      ok = LoaderSeek(li, e->fileOffset + (layout.entry - e->addr)) &&
           LoaderRead(li, h, sizeof *h) == (int64_t)sizeof *h;
   } else if (e != nullptr) {
      /* Inflate only as far as the header. */
      uint8_t *in = static_cast<uint8_t *>(malloc(e->storedSize));
      uint32_t need = layout.entry - e->addr + sizeof *h;
      uint8_t *out = static_cast<uint8_t *>(malloc(need));
      if (in != nullptr && out != nullptr && LoaderSeek(li, e->fileOffset) &&
          LoaderRead(li, in, e->storedSize) == (int64_t)e->storedSize) {
         z_stream zs;
         memset(&zs, 0, sizeof zs);
         if (inflateInit(&zs) == Z_OK) {
            zs.next_in = in;
            zs.avail_in = e->storedSize;
            zs.next_out = out;
            zs.avail_out = need;
            int rc = inflate(&zs, Z_SYNC_FLUSH);
            ok = (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) && zs.avail_out == 0;
            inflateEnd(&zs);
         }
      }
      if (ok) {
         memcpy(h, out + (layout.entry - e->addr), sizeof *h);
      }
      free(in);
      free(out);
   }
   LoaderClose(li);
   if (ok && layout.entry != KYMON_IMAGE_OFFSET) {
      *why = "the image's entry is not at 0x10000 of the window";
      ok = false;
   }
   return ok;
}

/* The page a machine page number names, or null. */
uint8_t *
PageOf(uint32_t pte)
{
   if ((pte & 1) == 0) {
      return nullptr;
   }
   return static_cast<uint8_t *>(KymonStandIn_PageAddress(pte >> 12));
}

/*
 * The monitor's page table, found as the driver would: the page
 * directory named by the monitor context's CR3 and its entry for the
 * window.
 */
const uint32_t *
MonitorPageTable(const CrossPage *cp, uint32_t base)
{
   const uint32_t *dir = reinterpret_cast<const uint32_t *>(PageOf(cp->monitorContext.tss.cr3 | 1));
   if (dir == nullptr) {
      return nullptr;
   }
   return reinterpret_cast<const uint32_t *>(PageOf(dir[base >> 22]));
}

/* One placed page at its linear address: shared with the placed copy. */
bool
MapPage(uint8_t *page, uintptr_t linear, bool writable)
{
   void *at = reinterpret_cast<void *>(linear);
   void *p = mremap(page, 0, HOST_PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, at);
   if (p != at) {
      return false;
   }
   int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ | PROT_EXEC;
   if (mprotect(at, HOST_PAGE_SIZE, prot) == 0) {
      return true;
   }
   if (writable) {
      return false;
   }
   /* A file system that forbids running code from the ram file: the
    * read-only page runs from a private copy. */
   void *copy = mmap(at, HOST_PAGE_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
   if (copy != at) {
      return false;
   }
   memcpy(copy, page, HOST_PAGE_SIZE);
   return mprotect(copy, HOST_PAGE_SIZE, PROT_READ | PROT_EXEC) == 0;
}

void
Unmap(void)
{
   if (img.mapLen != 0) {
      munmap(reinterpret_cast<void *>(img.mapStart), img.mapLen);
   }
   img.mapStart = 0;
   img.mapLen = 0;
}

void
Forget(void)
{
   Unmap();
   memset(&img, 0, sizeof img);
}

/* Maps every image page from the monitor's page table; false with a reason. */
bool
MapImage(const char **why)
{
   const CrossPage *cp = reinterpret_cast<const CrossPage *>((uintptr_t)img.record[4]);
   const uint32_t *pt = MonitorPageTable(cp, img.base);
   if (pt == nullptr) {
      *why = "the monitor's page table cannot be found";
      return false;
   }
   uint32_t first = (img.base >> 12) & 0x3FF;
   uint32_t slots = (uint32_t)(img.mapLen / HOST_PAGE_SIZE);
   for (uint32_t i = 0; i < slots; i++) {
      uint32_t slot = KYMON_IMAGE_OFFSET / HOST_PAGE_SIZE + i;
      if (first + slot >= 1024) {
         *why = "the image does not fit the monitor's page table";
         return false;
      }
      uint32_t pte = pt[first + slot];
      uint8_t *page = PageOf(pte);
      if (page == nullptr) {
         *why = "the image is not placed";
         return false;
      }
      if (!MapPage(page, img.mapStart + (uintptr_t)i * HOST_PAGE_SIZE, (pte & 2) != 0)) {
         *why = "its pages cannot be mapped at the monitor's addresses";
         return false;
      }
   }
   const KymonImageHeader *h = reinterpret_cast<const KymonImageHeader *>(img.mapStart);
   *why = KymonImage_CheckHeader(h, img.base, (uint32_t)(img.mapLen + KYMON_IMAGE_OFFSET));
   return *why == nullptr;
}

/* The first 202 or 203: map, enter, run the monitor's own 201 step. */
bool
Enter(void)
{
   if (img.entered || img.failed) {
      return img.entered;
   }
   const char *why = nullptr;
   if (!img.armed) {
      why = "request 201 did not prepare it";
   } else if (MapImage(&why)) {
      ImageEntryFn entry = reinterpret_cast<ImageEntryFn>(img.mapStart);
      img.table = entry();
      if (img.table == nullptr || img.table->initVM == nullptr || img.table->runVM == nullptr) {
         why = "the image has no entry table";
      } else if (img.table->initVM(img.record, &img.services) != 0) {
         why = "the monitor refused to start";
      } else {
         img.entered = true;
         Log("KYMON: monitor image entered at 0x%x\n", (unsigned)img.mapStart);
         return true;
      }
   }
   NoImage(why, true);
   img.failed = true;
   img.table = nullptr;
   Unmap();
   return false;
}

int32_t
ImageInitVM(uint32_t *record, const KymonServices *services)
{
   Forget();
   const CrossPage *cp = reinterpret_cast<const CrossPage *>((uintptr_t)record[4]);
   const SharedAreaLayout *sa = reinterpret_cast<const SharedAreaLayout *>((uintptr_t)record[3]);
   if (cp == nullptr || sa == nullptr) {
      NoImage("the start-up record names no cross page or shared area");
      return -1;
   }
   uint32_t base = cp->monitorLinearBase;
   uint32_t size = sa->misc.words[MISC_MONITOR_SIZE_MASK] + 1;
   KymonImageHeader h;
   const char *why = nullptr;
   if (!ReadCarriedHeader(&h, &why) || (why = KymonImage_CheckHeader(&h, base, size)) != nullptr) {
      NoImage(why);
      return -1;
   }
   img.base = base;
   img.mapStart = (uintptr_t)h.windowBase + KYMON_IMAGE_OFFSET;
   size_t len = h.imageEnd - KYMON_IMAGE_OFFSET;
   /* Hold the linear addresses from now on; nothing of ours may be there. */
   void *at = reinterpret_cast<void *>(img.mapStart);
   void *p = mmap(at, len, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
   if (p != at) {
      if (p != MAP_FAILED) {
         munmap(p, len); // a kernel that ignores the flag placed it elsewhere
      }
      img.mapStart = 0;
      NoImage("the monitor's addresses are in use in this process");
      return -1;
   }
   img.mapLen = len;
   memcpy(img.record, record, sizeof img.record);
   img.services = *services;
   img.armed = true;
   return 0;
}

int32_t
ImageLateInit(void)
{
   if (!Enter()) {
      return -1;
   }
   return img.table->lateInit != nullptr ? img.table->lateInit() : 0;
}

int32_t
ImageRunVM(void)
{
   if (!Enter()) {
      return -1;
   }
   return img.table->runVM();
}

void
ImageRelease(void)
{
   if (img.entered && img.table->release != nullptr) {
      img.table->release();
   }
   Forget();
}

const MonitorEntryOps kImageOps = {ImageInitVM, ImageLateInit, ImageRunVM, ImageRelease};

} // namespace


const char *
KymonImage_CheckHeader(const KymonImageHeader *h, uint32_t windowBase, uint32_t windowSize)
{
   if (memcmp(h->magic, kMagic, sizeof kMagic) != 0) {
      return "it is not a monitor image";
   }
   if (h->version != KYMON_IMAGE_HEADER_VERSION || h->headerSize != KYMON_IMAGE_HEADER_SIZE) {
      return "its header version is not known";
   }
   /* The image runs at the addresses it is linked for, whatever window
    * the start-up chose; it must fit the window's page-table slots. */
   (void)windowBase;
   if (h->windowBase % HOST_PAGE_SIZE != 0 || h->imageEnd <= KYMON_IMAGE_OFFSET ||
       h->imageEnd > windowSize || h->imageEnd % HOST_PAGE_SIZE != 0 ||
       (uint64_t)h->windowBase + h->imageEnd > 0x100000000ull) {
      return "it does not fit the monitor window";
   }
   return nullptr;
}


const MonitorEntryOps *
KymonImage_Ops(void)
{
   return &kImageOps;
}


void
KymonImage_Install(void)
{
   KymonStandIn_SetMonitor(&kImageOps);
}


bool
KymonImage_Mapped(void)
{
   return img.mapLen != 0;
}
