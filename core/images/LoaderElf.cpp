/*
 * LoaderElf.cpp --
 *
 *    Section headers of ELF32, ELF64 and PE files for the loader: the
 *    bounded reader of the monitor image, the unbounded look-up of one
 *    section of the program's own file, and the monitor layout.
 */
#include "core/images/Loader.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "lib/msg/Log.h"

namespace {

// Header fields are assembled from bytes, so neither host byte order nor alignment matters.
uint16_t
Le16(const uint8_t *p)
{
   return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t
Le32(const uint8_t *p)
{
   return Le16(p) | (uint32_t)Le16(p + 2) << 16;
}
uint64_t
Le64(const uint8_t *p)
{
   return Le32(p) | (uint64_t)Le32(p + 4) << 32;
}

// The bytes 7F 'E' 'L' 'F' as Le32 reads them.
enum : uint32_t { ELF_MAGIC = 0x464C457F };
enum { ELF32_EHDR = 52, ELF64_EHDR = 64, ELF32_SHDR = 40, ELF64_SHDR = 64 };

/* The fields of an ELF file header that the loader uses. */
struct ElfHeader {
   bool is64;
   uint64_t entry;
   // Relative to the start of the ELF image; a reader of an embedded image must add its base.
   uint64_t shoff;
   uint32_t shnum;
   uint32_t shstrndx;
};

// Checks nothing. The caller must have verified magic, class and byte order, and must supply 52
// bytes for the 32-bit class or 64 for the 64-bit one. Both callers zero the buffer before
// reading.
void
ElfParseHeader(const uint8_t *h, ElfHeader *eh)
{
   eh->is64 = h[4] == 2;
   if (eh->is64) {
      eh->entry = Le64(h + 24);
      eh->shoff = Le64(h + 40);
      eh->shnum = Le16(h + 60);
      eh->shstrndx = Le16(h + 62);
   } else {
      eh->entry = Le32(h + 24);
      eh->shoff = Le32(h + 32);
      eh->shnum = Le16(h + 48);
      eh->shstrndx = Le16(h + 50);
   }
}

/* One section header of either class. */
struct ElfShdr {
   // Offset into the section name table, not yet checked against its size.
   uint32_t name;
   uint64_t addr, offset, size, entsize;
};

// Expects 40 or 64 readable bytes, by class. 32-bit fields are widened, so later code needs no
// class distinction.
ElfShdr
ElfParseShdr(const uint8_t *s, bool is64)
{
   ElfShdr r;
   r.name = Le32(s);
   if (is64) {
      r.addr = Le64(s + 16);
      r.offset = Le64(s + 24);
      r.size = Le64(s + 32);
      r.entsize = Le64(s + 56);
   } else {
      r.addr = Le32(s + 12);
      r.offset = Le32(s + 16);
      r.size = Le32(s + 20);
      r.entsize = Le32(s + 36);
   }
   return r;
}

/* Reads exactly size bytes at offset; the number read or -1. */
int64_t
ReadAt(int fd, uint64_t offset, void *buf, size_t size)
{
   size_t done = 0;
   while (done < size) {
      // pread leaves the file position alone, so look-ups do not disturb other users of the
      // descriptor.
      ssize_t n = pread(fd, (uint8_t *)buf + done, size - done, (off_t)(offset + done));
      if (n < 0) {
         return -1;
      }
      // At end of file the short count is returned; callers detect truncation by comparing it with
      // the size they asked for.
      if (n == 0) {
         break;
      }
      done += (size_t)n;
   }
   return (int64_t)done;
}

// max bounds the source, which need not be terminated: an 8-byte PE name without a zero is copied
// as 8 characters. Longer names are cut to 31, and dst always ends in a zero.
void
CopyName(char *dst, const char *src, size_t max)
{
   size_t n = strnlen(src, max);
   if (n > LOADER_NAME_SIZE - 1) {
      n = LOADER_NAME_SIZE - 1;
   }
   memcpy(dst, src, n);
   dst[n] = '\0';
}

} // namespace

// Reads file header, section headers and name table in turn, moving the file position. base is
// where the ELF image starts within the file. LOADER_HDR_NOT_MINE means only that the magic
// differs; damage after that is an error. The entry may already be stored when an error follows,
// so use it only on LOADER_HDR_OK.
int
ElfLoadHeaders(int fd, uint64_t base, LoaderSection table[LOADER_MAX_SECTIONS], uint64_t *entry)
{
   memset(table, 0, sizeof(LoaderSection) * LOADER_MAX_SECTIONS);
   if (lseek(fd, (off_t)base, SEEK_SET) < 0) {
      Warning("Could not lseek to file header in ElfLoadHeaders\n");
      return LOADER_HDR_ERROR;
   }
   uint8_t h[ELF64_EHDR];
   memset(h, 0, sizeof h);
   ssize_t got = read(fd, h, sizeof h);
   // 52 bytes suffice for a 32-bit file, even one that ends there; the 64-bit class is held to its
   // full 64 below.
   if (got < ELF32_EHDR) {
      Warning("LoadHeaders:  Bad file header\n");
      return LOADER_HDR_ERROR;
   }
   if (Le32(h) != ELF_MAGIC) {
      return LOADER_HDR_NOT_MINE;
   }
   if ((h[4] != 1 && h[4] != 2) || h[5] != 1 || (h[4] == 2 && got < ELF64_EHDR)) {
      Warning("LoadHeaders:  Bad file header\n");
      return LOADER_HDR_ERROR;
   }
   ElfHeader eh;
   ElfParseHeader(h, &eh);
   // At most 63 sections pass, so the fixed tables hold them and the last entry of the result
   // stays empty.
   if (eh.shnum >= LOADER_MAX_SECTIONS) {
      Warning("Not enough section headers in Elf32LoadHeaders\n");
      return LOADER_HDR_ERROR;
   }
   *entry = eh.entry;

   size_t shSize = eh.is64 ? ELF64_SHDR : ELF32_SHDR;
   // Sized for the larger header class; 32-bit headers are packed at 40 bytes in the same buffer.
   uint8_t shdrs[LOADER_MAX_SECTIONS * ELF64_SHDR];
   if (lseek(fd, (off_t)(base + eh.shoff), SEEK_SET) < 0) {
      Warning("Could not lseek to section headers in ElfLoadHeaders\n");
      return LOADER_HDR_ERROR;
   }
   ssize_t n = read(fd, shdrs, eh.shnum * shSize);
   if (n < 0) {
      Warning("Could not read section headers in Elf32LoadHeaders\n");
      return LOADER_HDR_ERROR;
   }
   if ((size_t)n != eh.shnum * shSize) {
      Warning("Read too few section headers in Elf32LoadHeaders\n");
      return LOADER_HDR_ERROR;
   }

   // Also rejects a file with no sections, since any index is >= 0, before the index is used.
   if (eh.shstrndx >= eh.shnum) {
      Warning("String table too large in ElfLoadHeaders\n");
      return LOADER_HDR_ERROR;
   }
   ElfShdr strSec = ElfParseShdr(shdrs + eh.shstrndx * shSize, eh.is64);
   // At most 511 bytes pass, which leaves room for the terminator added after the read.
   if (strSec.size >= LOADER_STRTAB_MAX) {
      Warning("String table too large in ElfLoadHeaders\n");
      return LOADER_HDR_ERROR;
   }
   char strings[LOADER_STRTAB_MAX + 1];
   if (lseek(fd, (off_t)(base + strSec.offset), SEEK_SET) < 0) {
      Warning("Could not lseek to strings in ElfLoadHeaders\n");
      return LOADER_HDR_ERROR;
   }
   n = read(fd, strings, strSec.size);
   if (n < 0) {
      Warning("Could not reads strings in ElfLoadHeaders\n");
      return LOADER_HDR_ERROR;
   }
   if ((uint64_t)n != strSec.size) {
      Warning("Read too few strings in Elf32LoadHeaders\n");
      return LOADER_HDR_ERROR;
   }
   strings[strSec.size] = '\0';

   // Table positions equal the file's section numbers, including unnamed sections.
   for (uint32_t i = 0; i < eh.shnum; i++) {
      ElfShdr s = ElfParseShdr(shdrs + i * shSize, eh.is64);
      const char *name = s.name < strSec.size ? strings + s.name : "";
      CopyName(table[i].name, name, strSec.size - (name - strings));
      table[i].addr = s.addr;
      table[i].size = s.size;
      table[i].inflatedSize = s.entsize;
      table[i].fileOffset = base + s.offset;
   }
   return LOADER_HDR_OK;
}

// Reads from the current position, so the descriptor must be at the start of the file; after
// ElfLoadHeaders it has to be rewound. Sections go to the table in file order, followed by one
// ".bss" entry made from memory that has no file data.
int
LoadWinBinary(int fd, LoaderSection table[LOADER_MAX_SECTIONS], uint64_t *entry)
{
   memset(table, 0, sizeof(LoaderSection) * LOADER_MAX_SECTIONS);
   uint8_t dos[64];
   if (read(fd, dos, sizeof dos) != (ssize_t)sizeof dos) {
      Warning("LoadWinBinary:  Bad file DOS header\n");
      return LOADER_HDR_ERROR;
   }
   if (Le16(dos) != 0x5A4D) {
      return LOADER_HDR_NOT_MINE;
   }
   // The DOS header holds the file offset of the NT headers at byte 60.
   if (lseek(fd, (off_t)Le32(dos + 60), SEEK_SET) < 0) {
      Warning("Could not lseek to NT headers in ElfWinBinarys\n");
      return LOADER_HDR_ERROR;
   }
   // Signature, file header and 32-bit optional header: 4 + 20 + 224 = 248. The section headers
   // are read from the position right behind them.
   uint8_t nt[248];
   if (read(fd, nt, sizeof nt) != (ssize_t)sizeof nt || Le32(nt) != 0x4550 ||
       Le16(nt + 4) != 0x14C) {
      return LOADER_HDR_NOT_MINE;
   }
   uint32_t count = Le16(nt + 6);
   // One entry is reserved for the added ".bss", so at most 62 sections are accepted.
   if (count + 1 >= LOADER_MAX_SECTIONS) {
      Warning("Not enough section headers in LoadWinBinary\n");
      return LOADER_HDR_ERROR;
   }
   uint8_t shdrs[LOADER_MAX_SECTIONS * 40];
   if (read(fd, shdrs, count * 40) != (ssize_t)(count * 40)) {
      return LOADER_HDR_NOT_MINE;
   }
   uint32_t imageBase = Le32(nt + 52);
   *entry = (uint32_t)(imageBase + Le32(nt + 40));

   int used = 0;
   const uint8_t *tail = nullptr;
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *s = shdrs + i * 40;
      uint32_t virtSize = Le32(s + 8), rawSize = Le32(s + 16);
      uint32_t size;
      // With fewer bytes in the file than in memory, the rest must be zero-filled. Raw 0x1000 and
      // virtual 0x3000 give an entry of 0x1000 here and a ".bss" of 0x2000 later. A later section
      // of this sort replaces an earlier one as tail.
      if (rawSize < virtSize) {
         tail = s;
         // Nothing is stored, so the section gets no entry of its own and can appear only as
         // ".bss".
         if (rawSize == 0) {
            continue;
         }
         size = rawSize;
      } else {
         // Drops the file padding: raw 0x1000 with virtual 0xE34 gives 0xE34.
         size = virtSize;
      }
      // used falls behind i whenever a section is skipped, which keeps the table without gaps.
      LoaderSection *t = &table[used++];
      CopyName(t->name, (const char *)s, 8);
      t->addr = (uint32_t)(imageBase + Le32(s + 12));
      t->size = size;
      t->fileOffset = Le32(s + 20);
   }
   if (tail != nullptr) {
      LoaderSection *t = &table[used];
      strcpy(t->name, ".bss");
      // Starts where the file bytes of the tail section end in memory.
      t->addr = (uint32_t)(imageBase + Le32(tail + 12) + Le32(tail + 16));
      t->size = Le32(tail + 8) - Le32(tail + 16);
      t->fileOffset = 0;
   }
   return LOADER_HDR_OK;
}

// Takes the first section whose full name matches. The buffers grow with the file's own counts,
// unlike the fixed ones of ElfLoadHeaders. out is written only when the result is true.
bool
LoaderFindSection(int fd, const char *name, LoaderSection *out)
{
   uint8_t h[ELF64_EHDR];
   memset(h, 0, sizeof h);
   if (ReadAt(fd, 0, h, sizeof h) < ELF32_EHDR || Le32(h) != ELF_MAGIC ||
       (h[4] != 1 && h[4] != 2) || h[5] != 1) {
      return false;
   }
   ElfHeader eh;
   ElfParseHeader(h, &eh);
   size_t shSize = eh.is64 ? ELF64_SHDR : ELF32_SHDR;
   if (eh.shnum == 0 || eh.shstrndx >= eh.shnum) {
      return false;
   }
   std::vector<uint8_t> shdrs(eh.shnum * shSize);
   if (ReadAt(fd, eh.shoff, shdrs.data(), shdrs.size()) != (int64_t)shdrs.size()) {
      return false;
   }
   ElfShdr strSec = ElfParseShdr(&shdrs[eh.shstrndx * shSize], eh.is64);
   // Checked before the allocation, so a damaged size field cannot ask for more than 64 MB.
   if (strSec.size == 0 || strSec.size > (64u << 20)) {
      return false;
   }
   // The extra zero byte stops strcmp when the last name has no terminator.
   std::vector<char> strings(strSec.size + 1, '\0');
   if (ReadAt(fd, strSec.offset, strings.data(), strSec.size) != (int64_t)strSec.size) {
      return false;
   }
   for (uint32_t i = 0; i < eh.shnum; i++) {
      ElfShdr s = ElfParseShdr(&shdrs[i * shSize], eh.is64);
      if (s.name < strSec.size && strcmp(&strings[s.name], name) == 0) {
         memset(out, 0, sizeof *out);
         CopyName(out->name, name, LOADER_NAME_SIZE);
         out->addr = s.addr;
         out->size = s.size;
         out->inflatedSize = s.entsize;
         out->fileOffset = s.offset;
         return true;
      }
   }
   return false;
}

// Keeps the known sections in table order, at most seven, and ignores further ones. Low and high
// grow with each entry; overlaps are tested once all are collected.
void
LoaderComputeLayout(const LoaderSection table[LOADER_MAX_SECTIONS], uint64_t entry,
                    LoaderLayout *layout)
{
   static const char *const kKept[] = {
      ".text", ".ztext", ".rodata", ".zrodata", ".data", ".zdata", ".rdata", ".zrdata", ".bss",
   };
   memset(layout, 0, sizeof *layout);
   uint64_t low = UINT64_MAX, high = 0;
   for (int i = 0; i < LOADER_MAX_SECTIONS && layout->count < LOADER_MAX_LAYOUT; i++) {
      const LoaderSection *s = &table[i];
      bool kept = false;
      for (const char *k : kKept) {
         // Whole names must match, so the empty names of unused table entries drop out.
         kept = kept || strcmp(s->name, k) == 0;
      }
      if (!kept) {
         continue;
      }
      // Enough to spot a compressed section, because only names from the list get this far.
      bool z = s->name[1] == 'z';
      LoaderLayoutEntry *e = &layout->entries[layout->count++];
      strcpy(e->name, s->name);
      e->addr = (uint32_t)s->addr;
      // A ".ztext" with 0x1200 stored bytes and entry size 0x3000 gets memSize 0x3000 and
      // storedSize 0x1200; a plain ".text" gets storedSize 0.
      e->memSize = (uint32_t)(z ? s->inflatedSize : s->size);
      e->storedSize = z ? (uint32_t)s->size : 0;
      e->fileOffset = s->fileOffset;
      e->zeroFill = strcmp(s->name, ".bss") == 0;
      e->writable = e->zeroFill || strcmp(s->name, ".data") == 0 || strcmp(s->name, ".zdata") == 0;
      if (e->addr < low) {
         low = e->addr;
      }
      // Added in 64 bits, so a section ending at 4 GB does not wrap to a small end address.
      if ((uint64_t)e->addr + e->memSize > high) {
         high = (uint64_t)e->addr + e->memSize;
      }
   }
   for (int i = 0; i < layout->count; i++) {
      for (int j = 0; j < layout->count; j++) {
         const LoaderLayoutEntry *a = &layout->entries[i], *b = &layout->entries[j];
         // Tests whether a starts inside b. Each pair is visited both ways round, so either order
         // is caught. Touching is allowed: b at 0x1000 with size 0x1000 and a at 0x2000 pass.
         if (i != j && a->addr >= b->addr && a->addr < (uint64_t)b->addr + b->memSize) {
            Warning("Update monitor.ld\n");
            Panic("Monitor. Section overlap %s %s \n", a->name, b->name);
         }
      }
   }
   layout->entry = (uint32_t)entry;
   // Without kept sections both bounds stay 0 rather than taking the start value of low.
   if (layout->count > 0) {
      // For example, 0x1234 becomes 0x1000 as low, and an end of 0x5001 becomes 0x6000 as high.
      layout->low = (uint32_t)(low & ~(uint64_t)4095);
      layout->high = (uint32_t)((high + 4095) & ~(uint64_t)4095);
   }
}
