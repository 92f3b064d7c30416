/*
 * FuzzSeeds.cpp --
 *
 *    Writes the seed corpus of every fuzz target into one folder per
 *    target: valid files of each format, made by the same code that makes
 *    them for the user where there is such code.
 *
 *    fuzz_seeds <folder>
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FuzzSupport.h"
#include "core/checkpoint/Checkpoint.h"
#include "lib/disk/COWDisk.h"
#include "lzw.h"

namespace {

// Set by main before any generator runs, and absolute by the time Fuzz_Setup changes the working
// directory. A relative path would put the seeds inside the scratch directory, which is removed at
// exit.
std::string gTop;

// mkdir makes one level only, so gTop must exist already. Its result is ignored because the second
// seed of a target finds the folder there. A name used twice for one target overwrites the earlier
// seed.
void
Seed(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes)
{
   std::string dir = gTop + "/" + target;
   mkdir(dir.c_str(), 0700);
   std::ofstream(dir + "/" + name, std::ios::binary)
      .write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

void
SeedText(const std::string &target, const std::string &name, const std::string &text)
{
   Seed(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t>
Slurp(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Copies in the host's byte order, which matches the little-endian table fields on a little-endian
// host. memcpy is needed because the fields are unaligned: the first start field lies at 446 + 8 =
// 454.
void
Put32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, 4);
}

void
Partitions()
{
   std::vector<uint8_t> disk(8 * 512, 0);
   // A table begins at byte 446 of its sector and has 16-byte slots, so sector 4, slot 1 is
   // written at 2048 + 446 + 16 = 2510. The 55 AA signature is set again by each call, which lets
   // the slots be filled in any order.
   auto entry = [&](uint32_t sector, int slot, uint8_t type, uint32_t start, uint32_t count) {
      uint8_t *e = disk.data() + sector * 512 + 446 + slot * 16;
      e[4] = type;
      Put32(e + 8, start);
      Put32(e + 12, count);
      disk[sector * 512 + 510] = 0x55;
      disk[sector * 512 + 511] = 0xAA;
   };
   entry(0, 0, 0x83, 63, 2016);
   entry(0, 1, 0x05, 4, 8064); // extended from sector 4
   entry(4, 0, 0x83, 1, 1953); // first logical
   entry(4, 1, 0x05, 2, 100);  // next link, relative to the extended start
   // The link's 2 plus the extended start 4 gives sector 6, so the second table must be here. Its
   // own start of 1 counts from this sector, giving sector 7, the last one in the image.
   entry(6, 0, 0x82, 1, 50);
   Seed("fuzz_partition", "chain", disk);

   std::vector<uint8_t> bsd(4 * 512, 0);
   uint8_t *e = bsd.data() + 446;
   e[4] = 0xA5;
   Put32(e + 8, 1);
   Put32(e + 12, 1000);
   bsd[510] = 0x55;
   bsd[511] = 0xAA;
   // The label goes in the second sector of the partition, which starts at sector 1, hence sector
   // 2. Its magic is stored twice, at 0 and 132. The count at 138 says two partitions, but only
   // the first entry, at 148, is filled in.
   uint8_t *label = bsd.data() + 2 * 512;
   Put32(label, 0x82564557);
   Put32(label + 132, 0x82564557);
   label[138] = 2;
   Put32(label + 148, 100);
   Put32(label + 152, 10);
   label[148 + 12] = 7;
   Seed("fuzz_partition", "bsd", bsd);
}

void
CowDisks(const std::string &work)
{
   std::string root = work + "/seed-root.dsk", redo = work + "/seed-redo.dsk";
   Disk *r = COWDisk_Create(root.c_str(), TRUE, 40, 16, 63, nullptr, 0, "ide");
   if (r == nullptr || r == DISK_PROBE_FAILED) {
      fprintf(stderr, "fuzz_seeds: cannot create a copy-on-write disk\n");
      exit(1);
   }
   std::vector<uint8_t> sector(512 * 3, 0x6B);
   r->write(r, 100, 3, sector.data());
   r->write(r, 20000, 1, sector.data());
   // Once the redo log exists it owns the root, so r must not be closed separately. If creation
   // fails, r is still ours to close. Either way the files are read back only after the close.
   Disk *c = COWDisk_Create(redo.c_str(), FALSE, 0, 0, 0, r, 0, "redo");
   if (c != nullptr && c != DISK_PROBE_FAILED) {
      c->write(c, 7, 2, sector.data());
      c->close(c); // closes the root too
   } else {
      r->close(r);
   }
   Seed("fuzz_cow", "root", Slurp(root));
   Seed("fuzz_cow", "redo", Slurp(redo));
}

void
Descriptors()
{
   // The first byte picks the parser by its low bit: even for plain, odd for safe raw. It is built
   // as a counted string because a literal starting with a NUL would convert to an empty one. The
   // extents add up to the geometry, 64 + 1 = 65 sectors, and name files that the target creates.
   // Neither text may hold a '/', or the target skips it.
   SeedText("fuzz_descriptors", "plain",
            std::string(1, '\0') +
               "DRIVETYPE      ide\nCYLINDERS      1\nHEADS          1\nSECTORS       65\n"
               "ACCESS \"ext1.dat\" 0 64\nRDONLY ext2.dat 64 1\n");
   SeedText("fuzz_descriptors", "saferaw",
            std::string(1, '\1') + "DEVICE fuzzdev\n\n# Partition type: Linux\nACCESS 0 62\n"
                                   "# Extended partition hole\nNO_ACCESS 63 100\nRDONLY 101 -2\n");
}

bool
Collect(void *ctx, const uint8_t *p, size_t n)
{
   std::vector<uint8_t> *out = (std::vector<uint8_t> *)ctx;
   out->insert(out->end(), p, p + n);
   return true;
}

void
Tav()
{
   // The even first byte selects the decoder, and Collect appends the encoded bytes after it. If
   // lzw_init fails, the seed is this single byte.
   std::vector<uint8_t> stream(1, 0); // a compressed stream
   if (lzw_init()) {
      LzwEncoder *enc = lzw_encoder_new(16, Collect, &stream);
      std::string text;
      for (int i = 0; i < 200; i++) {
         // Only 17 different lines occur among the 200, so the encoder meets repeated strings.
         text += "line " + std::to_string(i % 17) + " of the archive\n";
      }
      lzw_encoder_feed(enc, (const uint8_t *)text.data(), text.size());
      lzw_encoder_finish(enc);
      lzw_encoder_free(enc);
   }
   Seed("fuzz_tav", "lzw", stream);
   // One odd selector byte, then a header block and the block after it, 4097 bytes in all.
   std::vector<uint8_t> header(1 + 2 * 2048, ' ');
   header[0] = 1;
   Seed("fuzz_tav", "header", header);
}

// Fields are big-endian, whatever the host: a len of 1024 becomes 00 00 04 00. The type fits in
// the last byte of its field, and the bytes left unset stay zero. A write, type 1, is followed by
// len bytes of payload.
void
Request(std::vector<uint8_t> *out, uint32_t type, uint64_t from, uint32_t len)
{
   uint8_t r[28] = {0x25, 0x60, 0x95, 0x13};
   r[7] = (uint8_t)type;
   memcpy(r + 8, "handle!!", 8);
   for (int i = 0; i < 8; i++) {
      r[16 + i] = (uint8_t)(from >> (56 - 8 * i));
   }
   for (int i = 0; i < 4; i++) {
      r[24 + i] = (uint8_t)(len >> (24 - 8 * i));
   }
   out->insert(out->end(), r, r + sizeof r);
   if (type == 1) {
      out->insert(out->end(), len, 0x3C);
   }
}

void
Nbd()
{
   std::vector<uint8_t> s(1, 0);
   Request(&s, 1, 512, 1024);
   Request(&s, 0, 0, 2048);
   // Offset 511 is off a sector boundary, and the next request's offset lies far past the target's
   // export of 256 - 63 - 8 = 185 sectors.
   Request(&s, 0, 511, 512);
   Request(&s, 0, 1u << 30, 512);
   Request(&s, 2, 0, 0);
   Seed("fuzz_nbd", "session", s);
}

void
Dict()
{
   SeedText("fuzz_dict", "config",
            "#!/usr/bin/ostrel\nconfig.version = \"2\"\nmemsize = \"64\"\n"
            "ide0:0.present = TRUE\nide0:0.fileName = \"disk.dsk\"  # the disk\n"
            "serial0.fileType = 'file'\nnumber = 0x40\nother = -12\n");
   // The target stores its input as fuzz.cfg, so this seed includes itself.
   SeedText("fuzz_dict", "include", "a = 1\ninclude \"fuzz.cfg\"\nb = 2\n");
}

/* A checkpoint of two groups, written as a save writes it. */
void
Checkpoint(const std::string &work)
{
   std::string base = work + "/seed";
   CheckpointState cs = {};
   CheckpointDumperAlloc(&cs);
   cs.mode = CPT_MODE_SAVE;
   if (!Dumper_BeginWrite(cs.dumper, 2, base.c_str(), false)) {
      fprintf(stderr, "fuzz_seeds: cannot write a checkpoint\n");
      exit(1);
   }
   uint8_t b8 = 7;
   uint16_t b16 = 0x3F8;
   uint32_t b32 = 123456;
   uint64_t b64 = 0x1122334455667788ull;
   bool flag = true;
   uint8_t block[600];
   memset(block, 0xA5, sizeof block);
   // Names, indexes, sizes and order repeat those of RestoreGroup in the checkpoint target, so
   // change both together. The target also opens these two groups by name.
   for (const char *group : {"CMOS", "serial0"}) {
      Dumper_BeginGroup(cs.dumper, group);
      CPT_Item8A(&cs, "IRQ", -1, -1, &b8);
      CPT_Item16A(&cs, "baseAddr", -1, -1, &b16);
      CPT_Item32A(&cs, "count", -1, -1, &b32);
      CPT_Item64A(&cs, "tsc", -1, -1, &b64);
      for (int32_t i = 0; i < 4; i++) {
         CPT_Item8A(&cs, "data", i, -1, &b8);
         CPT_Item32A(&cs, "reg", i, i + 1, &b32);
      }
      CPT_Item8C(&cs, "connected", -1, -1, &flag);
      CPT_Block(&cs, "ram", -1, -1, block, sizeof block, 0);
      CPT_Block(&cs, "small", -1, -1, block, 16, 0);
      Dumper_EndGroup(cs.dumper);
   }
   Dumper_End(cs.dumper, 2);
   Dumper_Free(&cs);
   // The dumper was given the base name without the extension. The file is read after Dumper_End
   // has finished it.
   Seed("fuzz_checkpoint", "two-groups", Slurp(base + ".cpt"));
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: fuzz_seeds <folder>\n");
      return 2;
   }
   gTop = argv[1];
   mkdir(gTop.c_str(), 0700);
   // The starting directory must be taken before Fuzz_Setup leaves it.
   char cwd[4096];
   if (getcwd(cwd, sizeof cwd) == nullptr) {
      return 1;
   }
   if (gTop[0] != '/') {
      gTop = std::string(cwd) + "/" + gTop;
   }
   Fuzz_Setup(); // the disks are made in the scratch directory
   char scratch[4096];
   if (getcwd(scratch, sizeof scratch) == nullptr) {
      return 1;
   }
   Dict();
   CowDisks(scratch);
   Partitions();
   Descriptors();
   Tav();
   Nbd();
   Checkpoint(scratch);
   return 0;
}
