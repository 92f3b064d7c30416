/*
 * imgtool.cpp --
 *
 *    Build tool for the images that the program carries in its own file:
 *    compresses payloads, sets the entry-size field of embedded sections,
 *    writes the splash pictures and the default NVRAM file, turns the
 *    linked monitor into its "z" form and composes the firmware image.
 *
 *    imgtool compress IN OUT
 *    imgtool entsize FILE NAME=SIZE|NAME=@SIZEFILE...
 *    imgtool size FILE
 *    imgtool splash OUT COLOURS SEED
 *    imgtool nvram OUT
 *    imgtool vmmpack IN OUT
 *    imgtool bios SYSBIOS VGABIOS STUB OUT [APMROM]
 */
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

bool
ReadAll(const char *path, Bytes &out)
{
   FILE *f = fopen(path, "rb");
   if (f == nullptr) {
      fprintf(stderr, "imgtool: cannot open %s\n", path);
      return false;
   }
   out.clear();
   uint8_t buf[65536];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      out.insert(out.end(), buf, buf + n);
   }
   bool ok = !ferror(f);
   fclose(f);
   return ok;
}

bool
WriteAll(const char *path, const Bytes &data)
{
   FILE *f = fopen(path, "wb");
   if (f == nullptr) {
      fprintf(stderr, "imgtool: cannot create %s\n", path);
      return false;
   }
   bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
   ok = fclose(f) == 0 && ok;
   return ok;
}

uint16_t
Get16(const Bytes &b, size_t o)
{
   return (uint16_t)(b[o] | b[o + 1] << 8);
}
uint32_t
Get32(const Bytes &b, size_t o)
{
   return Get16(b, o) | (uint32_t)Get16(b, o + 2) << 16;
}
uint64_t
Get64(const Bytes &b, size_t o)
{
   return Get32(b, o) | (uint64_t)Get32(b, o + 4) << 32;
}
void
Put16(Bytes &b, size_t o, uint16_t v)
{
   b[o] = (uint8_t)v;
   b[o + 1] = (uint8_t)(v >> 8);
}
void
Put32(Bytes &b, size_t o, uint32_t v)
{
   Put16(b, o, (uint16_t)v);
   Put16(b, o + 2, (uint16_t)(v >> 16));
}
void
Put64(Bytes &b, size_t o, uint64_t v)
{
   Put32(b, o, (uint32_t)v);
   Put32(b, o + 4, (uint32_t)(v >> 32));
}

bool
Compress(const Bytes &in, Bytes &out)
{
   uLongf len = compressBound(in.size());
   out.resize(len);
   if (compress2(out.data(), &len, in.data(), in.size(), 9) != Z_OK) {
      return false;
   }
   out.resize(len);
   return true;
}

/* Section headers of an ELF64 little-endian file. */
struct Elf64Section {
   std::string name;
   uint32_t type;
   uint64_t flags, addr, offset, size, entsize;
   size_t hdr; // file offset of the header
};

bool
Elf64Sections(const Bytes &f, std::vector<Elf64Section> &out)
{
   if (f.size() < 64 || memcmp(f.data(),
                               "\x7f"
                               "ELF\x02\x01",
                               6) != 0) {
      fprintf(stderr, "imgtool: not an ELF64 little-endian file\n");
      return false;
   }
   uint64_t shoff = Get64(f, 0x28);
   uint16_t shentsize = Get16(f, 0x3A), shnum = Get16(f, 0x3C), shstrndx = Get16(f, 0x3E);
   if (shentsize != 64 || shoff + (uint64_t)shnum * 64 > f.size() || shstrndx >= shnum) {
      fprintf(stderr, "imgtool: bad section headers\n");
      return false;
   }
   uint64_t strOff = Get64(f, shoff + shstrndx * 64 + 24);
   uint64_t strSize = Get64(f, shoff + shstrndx * 64 + 32);
   if (strOff + strSize > f.size()) {
      return false;
   }
   out.clear();
   for (unsigned i = 0; i < shnum; i++) {
      size_t h = shoff + i * 64;
      Elf64Section s;
      uint32_t n = Get32(f, h);
      for (uint64_t p = strOff + n; p < strOff + strSize && f[p] != 0; p++) {
         s.name.push_back((char)f[p]);
      }
      s.type = Get32(f, h + 4);
      s.flags = Get64(f, h + 8);
      s.addr = Get64(f, h + 16);
      s.offset = Get64(f, h + 24);
      s.size = Get64(f, h + 32);
      s.entsize = Get64(f, h + 56);
      s.hdr = h;
      out.push_back(s);
   }
   return true;
}

int
CmdCompress(int argc, char **argv)
{
   Bytes in, out;
   if (argc != 2 || !ReadAll(argv[0], in) || !Compress(in, out) || !WriteAll(argv[1], out)) {
      return 1;
   }
   return 0;
}

int
CmdEntsize(int argc, char **argv)
{
   Bytes f;
   std::vector<Elf64Section> secs;
   if (argc < 1 || !ReadAll(argv[0], f) || !Elf64Sections(f, secs)) {
      return 1;
   }
   for (int i = 1; i < argc; i++) {
      const char *eq = strchr(argv[i], '=');
      if (eq == nullptr) {
         return 1;
      }
      std::string name(argv[i], eq - argv[i]);
      uint64_t size;
      if (eq[1] == '@') {
         /* The size is the first number in the named file. */
         FILE *sf = fopen(eq + 2, "r");
         unsigned long long v = 0;
         if (sf == nullptr || fscanf(sf, "%llu", &v) != 1) {
            fprintf(stderr, "imgtool: cannot read a size from %s\n", eq + 2);
            if (sf != nullptr) {
               fclose(sf);
            }
            return 1;
         }
         fclose(sf);
         size = v;
      } else {
         size = strtoull(eq + 1, nullptr, 0);
      }
      bool found = false;
      for (const Elf64Section &s : secs) {
         if (s.name == name) {
            Put64(f, s.hdr + 56, size);
            found = true;
         }
      }
      if (!found) {
         fprintf(stderr, "imgtool: no section %s\n", name.c_str());
         return 1;
      }
   }
   return WriteAll(argv[0], f) ? 0 : 1;
}

/* Size in bytes of a payload file, for the entry-size field. */
int
CmdSize(int argc, char **argv)
{
   Bytes f;
   if (argc != 1 || !ReadAll(argv[0], f)) {
      return 1;
   }
   printf("%zu\n", f.size());
   return 0;
}

/*
 * Splash picture: a 600 x 400 XPM with one character per pixel.  The
 * artwork is a set of soft diagonal bands over a dark frame; the seed
 * varies the band direction so the four pictures differ.
 */
int
CmdSplash(int argc, char **argv)
{
   if (argc != 3) {
      return 1;
   }
   int colours = atoi(argv[1]);
   int seed = atoi(argv[2]);
   static const char kChars[] =
      " .+@#$%&*=-;>,')!~{]^/(_:<[}|1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
   if (colours < 2 || colours > (int)sizeof kChars - 1) {
      return 1;
   }
   std::string out = "/* XPM */\nstatic char *splash[] = {\n";
   char line[128];
   snprintf(line, sizeof line, "\"600 400 %d 1\",\n", colours);
   out += line;
   for (int c = 0; c < colours; c++) {
      int t = c * 255 / (colours - 1);
      int r = (t * (2 + seed % 3)) / 4 % 256, g = t * 3 / 4, b = 64 + t * 3 / 4;
      snprintf(line, sizeof line, "\"%c c #%02X%02X%02X\",\n", kChars[c], r & 255, g & 255,
               b & 255);
      out += line;
   }
   for (int y = 0; y < 400; y++) {
      out += '"';
      for (int x = 0; x < 600; x++) {
         int c;
         if (x < 8 || y < 8 || x >= 592 || y >= 392) {
            c = 0;
         } else {
            int v = (seed & 1) ? x + y : x + (400 - y);
            c = 1 + (v / 7 + seed * 5) % (colours - 1);
         }
         out += kChars[c];
      }
      out += y == 399 ? "\"\n" : "\",\n";
   }
   out += "};\n";
   return WriteAll(argv[0], Bytes(out.begin(), out.end())) ? 0 : 1;
}

/* The default NVRAM file: "CMOStimA", "CMOS" and "ESCD", all zero. */
int
CmdNvram(int argc, char **argv)
{
   if (argc != 1) {
      return 1;
   }
   Bytes f = {'M', 'R', 'V', 'N', 1, 0, 0, 0};
   struct {
      const char *name;
      uint32_t size;
   } recs[] = {
      {"CMOStimA", 4},
      {"CMOS", 256},
      {"ESCD", 8192},
   };
   for (const auto &r : recs) {
      size_t o = f.size();
      f.resize(o + 12 + r.size);
      memcpy(&f[o], r.name, strnlen(r.name, 8));
      Put32(f, o + 8, r.size);
   }
   return WriteAll(argv[0], f) ? 0 : 1;
}

/*
 * Monitor packing: the linked ELF64 monitor becomes an ELF64 file with
 * the sections ".ztext", ".zrodata", ".zdata" (zlib, entry size = the
 * inflated size) and ".bss", no program headers, entry kept.
 */
int
CmdVmmPack(int argc, char **argv)
{
   Bytes in;
   std::vector<Elf64Section> secs;
   if (argc != 2 || !ReadAll(argv[0], in) || !Elf64Sections(in, secs)) {
      return 1;
   }
   struct OutSec {
      std::string name;
      uint32_t type;
      uint64_t flags, addr, size, entsize;
      Bytes data;
   };
   std::vector<OutSec> outs;
   for (const Elf64Section &s : secs) {
      if (s.name != ".text" && s.name != ".rodata" && s.name != ".data" && s.name != ".bss") {
         continue;
      }
      if (s.size == 0) {
         continue;
      }
      OutSec o;
      o.type = s.type;
      o.flags = s.flags;
      o.addr = s.addr;
      if (s.name == ".bss") {
         o.name = ".bss";
         o.size = s.size;
         o.entsize = 0;
      } else {
         if (s.offset + s.size > in.size()) {
            return 1;
         }
         Bytes raw(in.begin() + s.offset, in.begin() + s.offset + s.size);
         if (!Compress(raw, o.data)) {
            return 1;
         }
         o.name = ".z" + s.name.substr(1);
         o.size = o.data.size();
         o.entsize = s.size;
      }
      outs.push_back(o);
   }
   std::string strtab(1, '\0');
   std::vector<uint32_t> nameOff;
   for (const OutSec &o : outs) {
      nameOff.push_back((uint32_t)strtab.size());
      strtab += o.name + '\0';
   }
   uint32_t shstrName = (uint32_t)strtab.size();
   strtab += std::string(".shstrtab") + '\0';

   Bytes f(64, 0);
   std::vector<uint64_t> offs;
   for (const OutSec &o : outs) {
      offs.push_back(f.size());
      f.insert(f.end(), o.data.begin(), o.data.end());
   }
   uint64_t strOff = f.size();
   f.insert(f.end(), strtab.begin(), strtab.end());
   while (f.size() % 8) {
      f.push_back(0);
   }
   uint64_t shoff = f.size();
   unsigned shnum = (unsigned)outs.size() + 2;
   f.resize(shoff + shnum * 64, 0);
   for (size_t i = 0; i < outs.size(); i++) {
      size_t h = shoff + (i + 1) * 64;
      Put32(f, h, nameOff[i]);
      Put32(f, h + 4, outs[i].type);
      Put64(f, h + 8, outs[i].flags);
      Put64(f, h + 16, outs[i].addr);
      Put64(f, h + 24, offs[i]);
      Put64(f, h + 32, outs[i].size);
      Put64(f, h + 48, 4096);
      Put64(f, h + 56, outs[i].entsize);
   }
   size_t h = shoff + (shnum - 1) * 64;
   Put32(f, h, shstrName);
   Put32(f, h + 4, 3); // SHT_STRTAB
   Put64(f, h + 24, strOff);
   Put64(f, h + 32, strtab.size());
   Put64(f, h + 48, 1);

   memcpy(&f[0],
          "\x7f"
          "ELF\x02\x01\x01",
          7);
   Put16(f, 16, 2);             // ET_EXEC
   Put16(f, 18, Get16(in, 18)); // machine of the linked image
   Put32(f, 20, 1);
   Put64(f, 24, Get64(in, 24)); // entry
   Put64(f, 40, shoff);
   Put16(f, 52, 64);
   Put16(f, 58, 64);
   Put16(f, 60, (uint16_t)shnum);
   Put16(f, 62, (uint16_t)(shnum - 1));
   return WriteAll(argv[1], f) ? 0 : 1;
}

/*
 * Firmware: a 512 KB flash image whose last 512 KB of the first
 * megabyte hold the VGA BIOS at 0xC0000, the system BIOS at 0xE0000 and
 * the start-up stub at 0xFC000, entered by the reset vector's far jump.
 */
enum : uint32_t {
   FLASH_SIZE = 0x80000,
   FLASH_BASE = 0x100000 - FLASH_SIZE,
   SYSBIOS_ADDR = 0xE0000,
   VGABIOS_ADDR = 0xC0000,
   APMROM_ADDR = 0xD8000,
   APMROM_SIZE = 2048,
   VBEROM_SIZE = 2048,
   OPTROM_GRID = 2048, // the option ROM scan looks every 2 KB
   STUB_ADDR = 0xFC000,
   STUB_LIMIT = 0xFCC00, // the free gap ends here
   ESCD_ADDR = 0xFA000,
   ESCD_END = 0xFC000,
   RESET_ADDR = 0xFFFF0,
};

/* An option ROM's bytes sum to zero: the last byte balances them. */
void
PlaceOptionRom(uint8_t *rom, const Bytes &image, uint32_t size)
{
   memcpy(rom, image.data(), image.size());
   uint8_t sum = 0;
   for (uint32_t i = 0; i < size - 1; i++) {
      sum = (uint8_t)(sum + rom[i]);
   }
   rom[size - 1] = (uint8_t)(0 - sum);
}


int
CmdBios(int argc, char **argv)
{
   Bytes sys, vga, stub, apm, vbe;
   if (argc < 4 || argc > 6 || !ReadAll(argv[0], sys) || !ReadAll(argv[1], vga) ||
       !ReadAll(argv[2], stub) || (argc >= 5 && !ReadAll(argv[4], apm)) ||
       (argc == 6 && !ReadAll(argv[5], vbe))) {
      return 1;
   }
   if (apm.size() + 1 > APMROM_SIZE || (!apm.empty() && (apm[0] != 0x55 || apm[1] != 0xAA))) {
      fprintf(stderr, "imgtool: power management ROM is not an option ROM of at most %d bytes\n",
              APMROM_SIZE - 1);
      return 1;
   }
   /* The VBE ROM follows the VGA BIOS on the scan's 2 KB grid, inside the
    * VGA BIOS's segment (its data area is named by an offset there). */
   uint32_t vbeAddr =
      VGABIOS_ADDR + (((uint32_t)vga.size() + OPTROM_GRID - 1) & ~(OPTROM_GRID - 1));
   if (vbe.size() + 1 > VBEROM_SIZE || (!vbe.empty() && (vbe[0] != 0x55 || vbe[1] != 0xAA)) ||
       (!vbe.empty() && vbeAddr + VBEROM_SIZE > VGABIOS_ADDR + 0x10000)) {
      fprintf(stderr,
              "imgtool: VBE ROM is not an option ROM of at most %d bytes that fits "
              "after the VGA BIOS\n",
              VBEROM_SIZE - 1);
      return 1;
   }
   if (sys.size() != 0x20000) {
      fprintf(stderr, "imgtool: system BIOS is %zu bytes, not 128 KB\n", sys.size());
      return 1;
   }
   if (vga.size() > SYSBIOS_ADDR - VGABIOS_ADDR) {
      fprintf(stderr, "imgtool: VGA BIOS too large\n");
      return 1;
   }
   if (stub.size() + 1 > STUB_LIMIT - STUB_ADDR) {
      fprintf(stderr, "imgtool: start-up stub too large (%zu bytes)\n", stub.size());
      return 1;
   }
   for (uint32_t a = ESCD_ADDR; a < STUB_ADDR + stub.size() + 1; a++) {
      if (sys[a - SYSBIOS_ADDR] != 0) {
         fprintf(stderr, "imgtool: system BIOS uses 0x%X, in the ESCD block or the stub's gap\n",
                 a);
         return 1;
      }
   }
   const uint8_t *rv = &sys[RESET_ADDR - SYSBIOS_ADDR];
   if (rv[0] != 0xEA || rv[1] != 0x5B || rv[2] != 0xE0 || rv[3] != 0x00 || rv[4] != 0xF0) {
      fprintf(stderr, "imgtool: reset vector is not the expected far jump to F000:E05B\n");
      return 1;
   }
   Bytes f(FLASH_SIZE, 0);
   memcpy(&f[VGABIOS_ADDR - FLASH_BASE], vga.data(), vga.size());
   memcpy(&f[SYSBIOS_ADDR - FLASH_BASE], sys.data(), sys.size());
   memcpy(&f[STUB_ADDR - FLASH_BASE], stub.data(), stub.size());
   Put16(f, RESET_ADDR - FLASH_BASE + 1, (uint16_t)(STUB_ADDR - 0xF0000));
   if (!apm.empty()) {
      PlaceOptionRom(&f[APMROM_ADDR - FLASH_BASE], apm, APMROM_SIZE);
   }
   if (!vbe.empty()) {
      PlaceOptionRom(&f[vbeAddr - FLASH_BASE], vbe, VBEROM_SIZE);
   }
   /* The upper 64 KB keep the byte sum they had: one byte after the stub balances it. */
   uint8_t before = 0, after = 0;
   for (uint32_t a = 0xF0000; a < 0x100000; a++) {
      before = (uint8_t)(before + sys[a - SYSBIOS_ADDR]);
      after = (uint8_t)(after + f[a - FLASH_BASE]);
   }
   f[STUB_ADDR + stub.size() - FLASH_BASE] = (uint8_t)(before - after);
   return WriteAll(argv[3], f) ? 0 : 1;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc < 2) {
      fprintf(stderr, "usage: imgtool compress|entsize|size|splash|nvram|vmmpack|bios ...\n");
      return 2;
   }
   std::string cmd = argv[1];
   argc -= 2;
   argv += 2;
   if (cmd == "compress")
      return CmdCompress(argc, argv);
   if (cmd == "entsize")
      return CmdEntsize(argc, argv);
   if (cmd == "size")
      return CmdSize(argc, argv);
   if (cmd == "splash")
      return CmdSplash(argc, argv);
   if (cmd == "nvram")
      return CmdNvram(argc, argv);
   if (cmd == "vmmpack")
      return CmdVmmPack(argc, argv);
   if (cmd == "bios")
      return CmdBios(argc, argv);
   fprintf(stderr, "imgtool: unknown command %s\n", cmd.c_str());
   return 2;
}
