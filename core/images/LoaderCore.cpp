/*
 * LoaderCore.cpp --
 *
 *    The monitor core file "ostrel-core": an ELF32 i386 core with the
 *    monitor's registers (from the task state of its context in the
 *    cross page) and its pages, readable by ordinary debuggers.
 */
#include "core/images/Loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/images/MonitorStart.h"
#include "core/boundary/SharedArea.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Sizes and offsets in bytes. The notes start right after the ELF header and two program headers,
// 52 + 2 * 32 = 116. The note descriptor sizes here are multiples of 4, so no padding arises
// between notes.
enum : uint32_t {
   CORE_PAGE = 4096,
   CORE_EHDR = 52,
   CORE_PHDR = 32,
   CORE_NOTES_AT = CORE_EHDR + 2 * CORE_PHDR, // 116
   CORE_PRSTATUS = 144,
   CORE_PRPSINFO = 128,
   CORE_TASK = 516,
   CORE_TASK_SMP = 528,
   CORE_FPREGS = 108,
   CORE_FAKE_ID = 4753,
   CORE_SEL_DATA = 0x27,
   CORE_SEL_CODE = 0x23,
};

// Stores low byte first, one byte at a time, so the file is little-endian on any host and p needs
// no alignment.
void
Put16(uint8_t *p, uint16_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
}
void
Put32(uint8_t *p, uint32_t v)
{
   Put16(p, (uint16_t)v);
   Put16(p + 2, (uint16_t)(v >> 16));
}
// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
// otherwise reach the sign bit of an int.
uint32_t
Get32(const uint8_t *p)
{
   return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t
Round4(uint32_t v)
{
   return (v + 3) & ~3u;
}

/* Appends one note: header, "CORE", descriptor. */
uint32_t
CoreNote(uint8_t *at, uint32_t type, const uint8_t *desc, uint32_t size)
{
   // The name length is 4, without a terminator, so the descriptor starts at 12 + 4 = 16 with no
   // padding after the name.
   Put32(at, 4);
   Put32(at + 4, size);
   Put32(at + 8, type);
   memcpy(at + 12, "CORE", 4);
   if (desc != nullptr) {
      memcpy(at + 16, desc, size);
   } else {
      memset(at + 16, 0, size);
   }
   // The result is the distance to the next note. The header keeps the unrounded size, and only
   // this step is rounded.
   return 16 + Round4(size);
}

// Continues after partial writes until everything is out. The step number only marks the failing
// place in the log: 1 for the headers and notes, 3 for a page, while the seek between them logs 2.
bool
CoreWrite(int fd, const void *buf, size_t size, int step)
{
   const uint8_t *p = (const uint8_t *)buf;
   while (size > 0) {
      ssize_t n = write(fd, p, size);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A return of 0 counts as failure too, or the loop would never end. It sets no errno, hence
      // the fixed text.
      if (n <= 0) {
         Warning("CoreDump error line %d, error %s\n", step,
                 n < 0 ? Msg_ErrString() : "short write");
         return false;
      }
      p += n;
      size -= (size_t)n;
   }
   return true;
}

} // namespace

// Builds headers and notes in memory, writes them, then seeks to a page boundary and writes the
// pages. The descriptor must be seekable and at offset 0, and stays open for the caller. A failure
// returns at once and leaves a partial file.
bool
Loader_WriteCore(int fd, const LoaderCoreInfo *info)
{
   uint8_t prstatus[CORE_PRSTATUS] = {};
   Put32(prstatus, 11);
   Put16(prstatus + 12, 11);
   Put32(prstatus + 24, CORE_FAKE_ID);
   const uint32_t regs[15] = {
      info->ebx, info->ecx,     info->edx,     info->esi, info->edi, info->ebp,
      info->eax, CORE_SEL_DATA, CORE_SEL_DATA, 0,         info->eip, CORE_SEL_CODE,
      0,         info->esp,     CORE_SEL_DATA,
   };
   for (int i = 0; i < 15; i++) {
      Put32(prstatus + 72 + 4 * i, regs[i]);
   }
   uint8_t prpsinfo[CORE_PRPSINFO] = {};
   prpsinfo[1] = 'R';
   Put32(prpsinfo + 8, CORE_FAKE_ID);
   Put32(prpsinfo + 12, CORE_FAKE_ID);
   Put32(prpsinfo + 16, CORE_FAKE_ID);
   // Both strings are copied without their terminator; the zeroed array supplies it.
   memcpy(prpsinfo + 32, "vmm", 3);
   memcpy(prpsinfo + 48, "vmm dummyArg", 12);

   // Sized for the larger task note, so either variant fits: 116 + 64 + 144 + 128 + 528 + 108 =
   // 1088.
   uint8_t head[CORE_NOTES_AT + 4 * 16 + CORE_PRSTATUS + CORE_PRPSINFO + CORE_TASK_SMP +
                CORE_FPREGS] = {};
   // Serves as buffer index and file offset alike, because head is written at offset 0. Without
   // smp it runs 116, 276, 420, 952, 1076.
   uint32_t notes = CORE_NOTES_AT;
   notes += CoreNote(head + notes, 1, prstatus, CORE_PRSTATUS);
   notes += CoreNote(head + notes, 3, prpsinfo, CORE_PRPSINFO);
   notes += CoreNote(head + notes, 4, nullptr, info->smp ? CORE_TASK_SMP : CORE_TASK);
   notes += CoreNote(head + notes, 2, nullptr, CORE_FPREGS);
   uint32_t notesSize = notes - CORE_NOTES_AT;
   // Rounds the end of the notes up to a page: 1076 and 1088 both give 4096.
   uint32_t loadAt = (notes + CORE_PAGE - 1) & ~(CORE_PAGE - 1);

   static const uint8_t kIdent[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
   memcpy(head, kIdent, sizeof kIdent);
   Put16(head + 16, 4); // ET_CORE
   Put16(head + 18, 3); // EM_386
   Put32(head + 20, 1);
   Put32(head + 28, CORE_EHDR); // program headers
   Put16(head + 40, CORE_EHDR);
   Put16(head + 42, CORE_PHDR);
   Put16(head + 44, 2);
   uint8_t *ph = head + CORE_EHDR;
   Put32(ph, 4); // PT_NOTE
   Put32(ph + 4, CORE_NOTES_AT);
   Put32(ph + 16, notesSize);
   ph += CORE_PHDR;
   Put32(ph, 1); // PT_LOAD
   Put32(ph + 4, loadAt);
   // File size and memory size are equal because unmapped pages are written out as zeros. The
   // address field stays 0, so page i appears at i * 4096. The product is 32 bits wide, so
   // pageCount must stay below 1048576.
   Put32(ph + 16, info->pageCount * CORE_PAGE);
   Put32(ph + 20, info->pageCount * CORE_PAGE);
   Put32(ph + 24, 7);
   Put32(ph + 28, CORE_PAGE);

   if (!CoreWrite(fd, head, notes, 1)) {
      return false;
   }
   // The gap between the notes and the first page is skipped, not written, and reads back as
   // zeros.
   if (lseek(fd, loadAt, SEEK_SET) < 0) {
      Warning("CoreDump error line %d, error %s\n", 2, Msg_ErrString());
      return false;
   }
   static const uint8_t kZero[CORE_PAGE] = {};
   for (uint32_t i = 0; i < info->pageCount; i++) {
      // A missing page still takes its 4096 bytes, which keeps page i at loadAt + i * 4096.
      const uint8_t *page = info->pages[i] != nullptr ? info->pages[i] : kZero;
      if (!CoreWrite(fd, page, CORE_PAGE, 3)) {
         return false;
      }
   }
   return true;
}

void
Loader_MonitorCoreDump(VM *vm)
{
   if (vm == nullptr || vm->loader == nullptr ||
       (vm->loader->kind != LOADER_KIND_ELF && vm->loader->kind != LOADER_KIND_PE) ||
       vm->vmm == nullptr || vm->vmm->crossPage == nullptr || vm->misc == nullptr) {
      Warning("No coredump -- unknown file format\n");
      return;
   }
   // The file is created as the real user. The flag records whether the switch took place, so that
   // the old effective user is restored only then.
   uid_t euid = geteuid();
   bool changed = euid != getuid() && seteuid(getuid()) == 0;
   Warning("Writing monitor corefile 'ostrel-core'\n");
   if (geteuid() == 0) {
      Warning("CoreDump: dumping core with superuser privileges\n");
   }
   int fd = open("ostrel-core", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
   if (fd < 0) {
      // No return here: the effective user must still be restored below.
      Warning("CoreDump: could not create core file %s: %s\n", "ostrel-core", Msg_ErrString());
   } else {
      const VMMDevice *vmm = vm->vmm;
      const uint8_t *tss = vmm->crossPage + CROSS_MONITOR_CONTEXT + SWITCH_TSS;
      LoaderCoreInfo info = {};
      // The task state keeps the registers in the order eax, ecx, edx, ebx, esp, ebp, esi, edi,
      // which differs from the field order of LoaderCoreInfo.
      info.eax = Get32(tss + TSS_EAX);
      info.ecx = Get32(tss + TSS_EAX + 4);
      info.edx = Get32(tss + TSS_EAX + 8);
      info.ebx = Get32(tss + TSS_EAX + 12);
      info.esp = Get32(tss + TSS_EAX + 16);
      info.ebp = Get32(tss + TSS_EAX + 20);
      info.esi = Get32(tss + TSS_EAX + 24);
      info.edi = Get32(tss + TSS_EAX + 28);
      // The instruction pointer comes from the context's entry field, not from the task state.
      info.eip = Get32(vmm->crossPage + CROSS_MONITOR_CONTEXT + SWITCH_ENTRY);
      info.smp = (vm->misc->words[MISC_HOST_APIC_MODE] & 0x1000) != 0;
      // An offset at or past the slot count gives 0 pages instead of wrapping, and the core then
      // holds only its notes.
      uint32_t first = vm->misc->words[MISC_MONITOR_PAGE_OFFSET];
      info.pageCount = first < MONITOR_PT_SLOTS ? MONITOR_PT_SLOTS - first : 0;
      info.pages = vmm->slotAddr;
      Loader_WriteCore(fd, &info);
      close(fd);
   }
   if (changed && seteuid(euid) != 0) {
      Warning("CoreDump: could not restore the effective user\n");
   }
}
