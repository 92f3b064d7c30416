// The loader: embedded sections of the test program's own file, firmware
// overrides and their size rules, monitor images of each kind, header
// limits, the layout and the monitor core file.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ImagesTestSupport.h"
#include "core/images/Loader.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

class LoaderTest : public ImagesTest {};

// An ELF32 i386 executable with the given sections (name, address, data,
// entry size) after a null section; the name table comes last.
struct Sec32 {
   std::string name;
   uint32_t addr;
   std::vector<uint8_t> data;
   // The inflated size when the data is a zlib stream, as in DamagedStreamIsADecompressionFailure;
   // 0 for plain data.
   uint32_t entsize;
};

// The file is laid out as a 52-byte ELF header, the section contents, the name table, padding to 4
// bytes, then 40-byte section headers. Offsets are noted while the contents are appended and
// written into the headers afterwards. padNames only lengthens the name table, which lets a test
// hit an exact table size.
std::vector<uint8_t>
MakeElf32(const std::vector<Sec32> &secs, uint32_t entry = 0x10000, size_t padNames = 0)
{
   // Offset 0 must hold an empty string, because the null section's header names itself with
   // offset 0.
   std::string strtab(1, '\0');
   std::vector<uint32_t> nameOff;
   for (const Sec32 &s : secs) {
      nameOff.push_back((uint32_t)strtab.size());
      strtab += s.name + '\0';
   }
   uint32_t strName = (uint32_t)strtab.size();
   strtab += std::string(".shstrtab") + '\0';
   strtab.append(padNames, 'x');
   std::vector<uint8_t> f(52, 0);
   std::vector<uint32_t> offs;
   for (const Sec32 &s : secs) {
      offs.push_back((uint32_t)f.size());
      f.insert(f.end(), s.data.begin(), s.data.end());
   }
   uint32_t strOff = (uint32_t)f.size();
   f.insert(f.end(), strtab.begin(), strtab.end());
   while (f.size() % 4)
      f.push_back(0);
   uint32_t shoff = (uint32_t)f.size();
   // The two extra headers are the null section in front and the name table at the end.
   uint32_t shnum = (uint32_t)secs.size() + 2;
   f.resize(shoff + shnum * 40, 0);
   for (size_t i = 0; i < secs.size(); i++) {
      // Header 0 stays all zero as the null section, so section i is described by header i + 1.
      size_t h = shoff + (i + 1) * 40;
      Put32(f, h, nameOff[i]);
      // Type 1 is a section with contents in the file; the name table below gets type 3, a string
      // table.
      Put32(f, h + 4, 1);
      Put32(f, h + 12, secs[i].addr);
      Put32(f, h + 16, offs[i]);
      Put32(f, h + 20, (uint32_t)secs[i].data.size());
      Put32(f, h + 36, secs[i].entsize);
   }
   size_t h = shoff + (shnum - 1) * 40;
   Put32(f, h, strName);
   Put32(f, h + 4, 3);
   Put32(f, h + 16, strOff);
   Put32(f, h + 20, (uint32_t)strtab.size());
   // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be taken
   // into the escape. The seven bytes are the magic, 32-bit class, little-endian data and format
   // version 1.
   memcpy(&f[0],
          "\x7f"
          "ELF\x01\x01\x01",
          7);
   // Type 2 is an executable and machine 3 is i386.
   Put16(f, 16, 2);
   Put16(f, 18, 3);
   Put32(f, 20, 1);
   Put32(f, 24, entry);
   Put32(f, 32, shoff);
   Put16(f, 40, 52);
   Put16(f, 46, 40);
   Put16(f, 48, (uint16_t)shnum);
   // The index of the name table's own header, without which no section can be found by name.
   Put16(f, 50, (uint16_t)(shnum - 1));
   return f;
}

std::vector<uint8_t>
Deflate(const std::vector<uint8_t> &in)
{
   // compressBound gives the worst-case size for the buffer; compress then replaces len with the
   // real length, and the vector is cut to that so no trailing bytes end up in a section.
   uLongf len = compressBound(in.size());
   std::vector<uint8_t> out(len);
   compress(out.data(), &len, in.data(), in.size());
   out.resize(len);
   return out;
}

// A 32-bit i386 PE image: .text (raw 0x200, virtual 0x180), .data (raw
// 0x200, virtual 0x1000: a zero-filled tail), image base 0x400000.
std::vector<uint8_t>
MakePE(uint16_t machine = 0x14C)
{
   // 0x200 bytes of headers, then two raw sections of 0x200 bytes each, make 0x600.
   std::vector<uint8_t> f(0x600, 0);
   f[0] = 'M';
   f[1] = 'Z';
   // Offset 60 of the DOS header says where the PE header starts. The value written there, 0x4550,
   // is "PE" followed by two zero bytes.
   Put32(f, 60, 0x80);
   Put32(f, 0x80, 0x4550);
   Put16(f, 0x84, machine);
   Put16(f, 0x86, 2);
   Put16(f, 0x94, 224);
   Put32(f, 0x80 + 40, 0x1000);   // entry point address
   Put32(f, 0x80 + 52, 0x400000); // image base
   // The section table follows the 4-byte signature, the 20-byte file header and the 224-byte
   // optional header: 4 + 20 + 224 = 248.
   size_t s = 0x80 + 248;
   memcpy(&f[s], ".text", 5);
   Put32(f, s + 8, 0x180);
   Put32(f, s + 12, 0x1000);
   Put32(f, s + 16, 0x200);
   Put32(f, s + 20, 0x200);
   s += 40;
   memcpy(&f[s], ".data", 5);
   Put32(f, s + 8, 0x1000);
   Put32(f, s + 12, 0x2000);
   Put32(f, s + 16, 0x200);
   Put32(f, s + 20, 0x400);
   return f;
}

TEST_F(LoaderTest, EmbeddedSectionsInflateToTheirEntrySizes)
{
   struct Case {
      int id;
      uint32_t size;      // 0: any
      const char *starts; // text the contents begin with
   } cases[] = {
      {LOADER_SECTION_BIOS, 524288, nullptr},   {LOADER_SECTION_NVRAM, 8496, "MRVN"},
      {LOADER_SECTION_SPLASH, 0, "/* XPM */"},  {LOADER_SECTION_SPLASH2, 0, "/* XPM */"},
      {LOADER_SECTION_SPLASH3, 0, "/* XPM */"}, {LOADER_SECTION_SPLASH4, 0, "/* XPM */"},
   };
   // The headers are read through a descriptor of the running program, and Loader_ReadSection is
   // then checked against them by section id, so the two ways of reaching a section have to agree.
   int fd = open("/proc/self/exe", O_RDONLY);
   ASSERT_GE(fd, 0);
   for (const Case &c : cases) {
      SCOPED_TRACE(Loader_SectionName(c.id));
      LoaderSection sec;
      ASSERT_TRUE(LoaderFindSection(fd, Loader_SectionName(c.id), &sec));
      EXPECT_EQ(sec.addr, 0u);
      uint8_t *buf = nullptr;
      uint32_t size = 0;
      ASSERT_TRUE(Loader_ReadSection(c.id, &buf, &size));
      EXPECT_EQ(size, sec.inflatedSize);
      if (c.size != 0) {
         EXPECT_EQ(size, c.size);
      }
      // The buffer holds one byte more than the reported size, set to zero, so text sections can
      // be used as C strings.
      EXPECT_EQ(buf[size], 0);
      if (c.starts != nullptr) {
         EXPECT_EQ(memcmp(buf, c.starts, strlen(c.starts)), 0);
      }
      free(buf);
   }
   close(fd);
}

TEST_F(LoaderTest, SplashPicturesAre600By400WithTheirColourCounts)
{
   struct Case {
      int id;
      int colours;
   } cases[] = {
      {LOADER_SECTION_SPLASH, 49},
      {LOADER_SECTION_SPLASH2, 31},
      {LOADER_SECTION_SPLASH3, 31},
      {LOADER_SECTION_SPLASH4, 31},
   };
   for (const Case &c : cases) {
      uint8_t *buf;
      uint32_t size;
      ASSERT_TRUE(Loader_ReadSection(c.id, &buf, &size));
      std::string text((char *)buf, size);
      free(buf);
      // The XPM values string gives width, height, colour count and characters per pixel. The
      // final 1 is what makes a row of 600 pixels exactly 600 characters long.
      EXPECT_NE(text.find("\"600 400 " + std::to_string(c.colours) + " 1\""), std::string::npos);
      // One line per pixel row: a quote, 600 pixel characters, a quote.
      size_t rows = 0, start = 0;
      while (start < text.size()) {
         size_t end = text.find('\n', start);
         if (end == std::string::npos)
            end = text.size();
         std::string line = text.substr(start, end - start);
         // With the opening quote at 0 and the pixels at 1 to 600, the closing quote falls at 601.
         // Longer lines are accepted because a comma may follow the quote, and shorter ones, such
         // as the colour definitions, are not counted.
         if (line.size() >= 602 && line[0] == '"' && line[601] == '"')
            rows++;
         start = end + 1;
      }
      EXPECT_EQ(rows, 400u);
   }
}

TEST_F(LoaderTest, AbsentSectionsAreReportedByName)
{
   for (int id : {LOADER_SECTION_TCLRPC, LOADER_SECTION_VMM2}) {
      // Without the reset, text left pending by the first section would still be there when the
      // second is checked.
      Msg_Reset();
      // A pointer that is not null going in shows that a failed read clears it, so a caller never
      // sees a stale buffer.
      uint8_t *buf = (uint8_t *)1;
      uint32_t size = 7;
      EXPECT_FALSE(Loader_ReadSection(id, &buf, &size));
      EXPECT_EQ(buf, nullptr);
      std::string pending = Msg_GetPending();
      EXPECT_NE(pending.find(std::string("Cannot find section ") + Loader_SectionName(id)),
                std::string::npos);
   }
   // The temporary-file route depends on the same lookup and reports an absent section with a null
   // name.
   EXPECT_EQ(Loader_SectionToTempFile(LOADER_SECTION_TCLRPC), nullptr);
}

TEST_F(LoaderTest, ProgramFileThatCannotBeOpened)
{
   Loader_SetProgramFile(Path("missing-program").c_str());
   uint8_t *buf;
   uint32_t size;
   EXPECT_FALSE(Loader_ReadSection(LOADER_SECTION_NVRAM, &buf, &size));
   EXPECT_NE(std::string(Msg_GetPending()).find("Cannot open ostrel executable file."),
             std::string::npos);
   // The program file setting outlives the test, and other tests read sections of the running
   // program, so the override is dropped here.
   Loader_SetProgramFile(nullptr);
}

TEST_F(LoaderTest, DamagedStreamIsADecompressionFailure)
{
   std::vector<uint8_t> good = Deflate(std::vector<uint8_t>(100, 'a'));
   std::vector<uint8_t> bad = good;
   bad[bad.size() / 2] ^= 0xFF;
   // The entry size states how many bytes the stream must inflate to. The first section has the
   // right size, 100, but a flipped byte in its stream; the second has an intact stream of 100
   // bytes that claims 101.
   WriteFile(Path("prog"), MakeElf32({{".nvram", 0, bad, 100}, {".splash", 0, good, 101}}));
   Loader_SetProgramFile(Path("prog").c_str());
   uint8_t *buf;
   uint32_t size;
   EXPECT_FALSE(Loader_ReadSection(LOADER_SECTION_NVRAM, &buf, &size));
   EXPECT_TRUE(Posted("msg.loader.biosio", "decompression failed"));
   // An entry size that does not match what the stream holds is refused too.
   EXPECT_FALSE(Loader_ReadSection(LOADER_SECTION_SPLASH, &buf, &size));
   // Emptied so that the next check can only be met by a message from the temporary-file call,
   // which posts under the same key as the failed read.
   posts.clear();
   EXPECT_EQ(Loader_SectionToTempFile(LOADER_SECTION_NVRAM), nullptr);
   EXPECT_TRUE(Posted("msg.loader.biosio", "write error to temp file"));
   Loader_SetProgramFile(nullptr);
}

TEST_F(LoaderTest, SectionToTempFileHoldsTheInflatedBytes)
{
   char *name = Loader_SectionToTempFile(LOADER_SECTION_NVRAM);
   ASSERT_NE(name, nullptr);
   std::vector<uint8_t> data = ReadFile(name);
   uint8_t *buf;
   uint32_t size;
   ASSERT_TRUE(Loader_ReadSection(LOADER_SECTION_NVRAM, &buf, &size));
   EXPECT_EQ(data, std::vector<uint8_t>(buf, buf + size));
   EXPECT_NE(std::string(name).find("/nvram"), std::string::npos);
   free(buf);
   // The caller owns both the file on disk and the name string, and has to dispose of each.
   unlink(name);
   free(name);
}

// A file smaller than the region lands at its end: 0x40000 bytes in a 0x80000 region start at
// 0x80000 - 0x40000 = 0x40000. That keeps the processor's reset entry 16 bytes below the top.
// Files of 0x1000 bytes, or larger than the region, are refused under one key; 0x60000, which
// would fit but is not an accepted size, is refused under another.
TEST_F(LoaderTest, FirmwareOverrideSizes)
{
   struct Case {
      uint32_t fileSize;
      uint32_t maxSize;
      bool ok;
      const char *key;
      uint32_t at; // where the image lands in the region
   } cases[] = {
      {0x40000, 0x80000, true, nullptr, 0x40000},
      {0x80000, 0x80000, true, nullptr, 0},
      {0x40000, 0x40000, true, nullptr, 0},
      {0x60000, 0x80000, false, "msg.loader.biossz2", 0},
      {0x1000, 0x80000, false, "msg.loader.biossz", 0},
      {0x80000, 0x40000, false, "msg.loader.biossz", 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.fileSize);
      posts.clear();
      std::vector<uint8_t> image(c.fileSize);
      for (size_t i = 0; i < image.size(); i++)
         image[i] = (uint8_t)(i * 7 + 1);
      WriteFile(Path("bios.rom"), image);
      Config_SetString(Path("bios.rom").c_str(), "old.bios");
      // The 0xEE fill makes a stray write below the image visible: the byte at c.at - 1 must still
      // hold it.
      std::vector<uint8_t> region(c.maxSize, 0xEE);
      // A nonzero start value shows that a refusal sets the size to 0 instead of leaving it alone.
      uint32_t out = 99;
      EXPECT_EQ(Loader_LoadBIOS(nullptr, region.data(), c.maxSize, &out), c.ok);
      if (c.ok) {
         EXPECT_EQ(out, c.fileSize);
         EXPECT_EQ(memcmp(region.data() + c.at, image.data(), c.fileSize), 0);
         if (c.at != 0) {
            EXPECT_EQ(region[c.at - 1], 0xEE);
         }
      } else {
         EXPECT_EQ(out, 0u);
         EXPECT_TRUE(Posted(c.key, Path("bios.rom")));
         if (c.fileSize == 0x60000) {
            EXPECT_TRUE(Posted(c.key, "unexpected file size 0x60000."));
         }
      }
   }
}

TEST_F(LoaderTest, FirmwareFallsBackToTheLibraryDirectory)
{
   // A file that is named but cannot be opened makes the load fail; the embedded image is not used
   // in its place.
   Config_SetString(Path("none.rom").c_str(), "old.bios");
   std::vector<uint8_t> region(0x80000);
   uint32_t out;
   EXPECT_FALSE(Loader_LoadBIOS(nullptr, region.data(), 0x80000, &out));
   EXPECT_TRUE(Posted("msg.loader.biosfd", "none.rom"));
   // The embedded option ROM, then a file named by "old.sbios" in its place.
   std::vector<uint8_t> rom(0x8000);
   ASSERT_TRUE(Loader_LoadSCSIBIOS(nullptr, rom.data(), 0x8000, &out));
   // 0x55 0xAA is the signature that opens a PC option ROM.
   EXPECT_EQ(rom[0], 0x55);
   EXPECT_EQ(rom[1], 0xAA);
   EXPECT_GT(out, 512u);
   WriteFile(Path("scsi.rom"), std::vector<uint8_t>(6304, 0x5A));
   Config_SetString(Path("scsi.rom").c_str(), "old.sbios");
   // Clearing the earlier ROM lets the last check prove that loading stops at the file's end. The
   // option ROM goes to the start of the region, unlike the main firmware, so byte 6304 is the
   // first one past it.
   std::fill(rom.begin(), rom.end(), 0);
   EXPECT_TRUE(Loader_LoadSCSIBIOS(nullptr, rom.data(), 0x8000, &out));
   EXPECT_EQ(out, 6304u);
   EXPECT_EQ(rom[0], 0x5A);
   EXPECT_EQ(rom[6304], 0);
}

TEST_F(LoaderTest, EmbeddedFirmwareFillsTheRegion)
{
   std::vector<uint8_t> region(0x80000, 0xEE);
   uint32_t out;
   ASSERT_TRUE(Loader_LoadBIOS(nullptr, region.data(), 0x80000, &out));
   EXPECT_EQ(out, 0x80000u);
   // 0x7FFF0 is 16 bytes below the end of the region, where the processor begins after a reset,
   // and 0xEA is the opcode of a far jump.
   EXPECT_EQ(region[0x7FFF0], 0xEA);
   // The 512 KB image does not fit a 256 KB region: refused, nothing written past it.
   std::vector<uint8_t> small(0x40000);
   EXPECT_FALSE(Loader_LoadBIOS(nullptr, small.data(), 0x40000, &out));
   EXPECT_TRUE(Posted("msg.loader.biosio", "decompression failed"));
}

TEST_F(LoaderTest, EmbeddedMonitorImageLayout)
{
   VM *vm = NewVM();
   ASSERT_TRUE(Loader_PowerOn(vm));
   LoaderLayout layout;
   LoaderImage *img = Loader_OpenMonitor(vm, &layout);
   ASSERT_NE(img, nullptr);
   EXPECT_EQ(vm->loader->kind, LOADER_KIND_ELF);
   EXPECT_EQ(layout.entry, 0x10000u);
   EXPECT_EQ(layout.low, 0x10000u);
   ASSERT_GE(layout.count, 3);
   EXPECT_STREQ(layout.entries[0].name, ".ztext");
   EXPECT_EQ(layout.entries[0].addr, 0x10000u);
   // A nonzero stored size marks a section kept compressed in the file; its size in memory is held
   // separately.
   EXPECT_NE(layout.entries[0].storedSize, 0u);
   EXPECT_FALSE(layout.entries[0].writable);
   // Each flag becomes true only when the section is present and has the expected attributes, so
   // an absent section fails the test as well as a wrong one.
   bool sawData = false, sawBss = false;
   for (int i = 0; i < layout.count; i++) {
      const LoaderLayoutEntry &e = layout.entries[i];
      if (strcmp(e.name, ".zdata") == 0)
         sawData = e.writable && !e.zeroFill;
      if (strcmp(e.name, ".bss") == 0)
         sawBss = e.writable && e.zeroFill && e.storedSize == 0;
      EXPECT_LE((uint64_t)e.addr + e.memSize, layout.high);
   }
   EXPECT_TRUE(sawData);
   EXPECT_TRUE(sawBss);
   EXPECT_EQ(layout.high % 4096, 0u);
   LoaderClose(img);
}

TEST_F(LoaderTest, SeparateMonitorFiles)
{
   struct Case {
      const char *name;
      std::vector<uint8_t> data;
      int kind; // 0: refused with "msg.loader.noexec"
   } cases[] = {
      {"pe", MakePE(), LOADER_KIND_PE},
      {"pe-amd64", MakePE(0x8664), 0},
      {"text", std::vector<uint8_t>(200, 'x'), 0},
      {"elf", MakeElf32({{".text", 0x10000, std::vector<uint8_t>(64, 0x90), 0}}), LOADER_KIND_ELF},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      posts.clear();
      // The image kind is kept in the machine's loader state, so a new machine per case stops one
      // result from showing up in the next.
      VM *vm = NewVM();
      ASSERT_TRUE(Loader_PowerOn(vm));
      WriteFile(Path(c.name), c.data);
      Config_SetString(Path(c.name).c_str(), "old.monitorfile");
      LoaderLayout layout;
      LoaderImage *img = Loader_OpenMonitor(vm, &layout);
      if (c.kind == 0) {
         EXPECT_EQ(img, nullptr);
         EXPECT_TRUE(Posted("msg.loader.noexec", "Wrong file format"));
         // A refused file leaves no kind behind, the state in which Loader_MonitorCoreDump writes
         // nothing.
         EXPECT_EQ(vm->loader->kind, LOADER_KIND_NONE);
         continue;
      }
      ASSERT_NE(img, nullptr);
      EXPECT_EQ(vm->loader->kind, c.kind);
      LoaderClose(img);
   }
   // A file that cannot be opened is reported under a different key from one that opens but has
   // the wrong format.
   Config_SetString(Path("absent").c_str(), "old.monitorfile");
   LoaderLayout layout;
   EXPECT_EQ(Loader_OpenMonitor(NewVM(), &layout), nullptr);
   EXPECT_TRUE(Posted("msg.loader.monopen", "absent"));
}

TEST_F(LoaderTest, PESectionsAndZeroFilledTail)
{
   std::vector<uint8_t> pe = MakePE();
   WriteFile(Path("pe"), pe);
   int fd = open(Path("pe").c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   LoaderSection table[LOADER_MAX_SECTIONS];
   uint64_t entry = 0;
   ASSERT_EQ(LoadWinBinary(fd, table, &entry), LOADER_HDR_OK);
   close(fd);
   // Addresses in the PE headers are relative to the image base: 0x400000 + 0x1000.
   EXPECT_EQ(entry, 0x401000u);
   EXPECT_STREQ(table[0].name, ".text");
   EXPECT_EQ(table[0].addr, 0x401000u);
   EXPECT_EQ(table[0].size, 0x180u); // the smaller of raw and virtual size
   EXPECT_EQ(table[0].fileOffset, 0x200u);
   EXPECT_STREQ(table[1].name, ".data");
   EXPECT_EQ(table[1].size, 0x200u);
   // The file has no .bss header; this row stands for the part of .data without raw bytes. It
   // starts at 0x402000 + 0x200 = 0x402200 and is 0x1000 - 0x200 = 0xE00 long. .text yields no
   // such row because its raw size exceeds its virtual size.
   EXPECT_STREQ(table[2].name, ".bss");
   EXPECT_EQ(table[2].addr, 0x402200u);
   EXPECT_EQ(table[2].size, 0xE00u);
   EXPECT_EQ(table[2].fileOffset, 0u);
   LoaderLayout layout;
   LoaderComputeLayout(table, entry, &layout);
   EXPECT_EQ(layout.count, 3);
   EXPECT_EQ(layout.low, 0x401000u);
   // The end of the zero-filled tail, 0x402200 + 0xE00, which is already on a page boundary.
   EXPECT_EQ(layout.high, 0x403000u);
}

// MakeElf32 adds a null section and a name table, so 61 sections give 63 headers, which pass, and
// 62 give 64, which do not. With one section the name table takes 1 + 4 + 10 = 15 bytes: the
// leading zero, ".s0" and ".shstrtab" with their terminators. Padding by 511 - 15 therefore meets
// the limit exactly. A file too short for the header is an error, while a long enough one without
// the ELF magic merely belongs to another format.
TEST_F(LoaderTest, MonitorHeaderLimits)
{
   auto sections = [](int n) {
      std::vector<Sec32> s;
      for (int i = 0; i < n; i++)
         s.push_back({".s" + std::to_string(i), 0, {1, 2, 3, 4}, 0});
      return s;
   };
   struct Case {
      const char *what;
      std::vector<uint8_t> file;
      int result;
   } cases[] = {
      {"63 sections", MakeElf32(sections(61)), LOADER_HDR_OK},
      {"64 sections", MakeElf32(sections(62)), LOADER_HDR_ERROR},
      {"name table of 511 bytes", MakeElf32(sections(1), 0x10000, 511 - 15), LOADER_HDR_OK},
      {"name table of 512 bytes", MakeElf32(sections(1), 0x10000, 512 - 15), LOADER_HDR_ERROR},
      {"short header", std::vector<uint8_t>(20, 0x7F), LOADER_HDR_ERROR},
      {"not ELF", std::vector<uint8_t>(100, 'x'), LOADER_HDR_NOT_MINE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> file(37, 0xAB); // the image sits at an offset
      file.insert(file.end(), c.file.begin(), c.file.end());
      WriteFile(Path("img"), file);
      int fd = open(Path("img").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      LoaderSection table[LOADER_MAX_SECTIONS];
      uint64_t entry = 0;
      EXPECT_EQ(ElfLoadHeaders(fd, 37, table, &entry), c.result);
      if (c.result == LOADER_HDR_OK) {
         EXPECT_EQ(entry, 0x10000u);
         EXPECT_STREQ(table[1].name, ".s0");
         // Section offsets come back relative to the whole file: 37 bytes in front of the image
         // plus the 52-byte header.
         EXPECT_EQ(table[1].fileOffset, 37u + 52u);
      }
      close(fd);
   }
   // The program's own file is not bound by these limits.
   WriteFile(Path("prog"), MakeElf32(sections(100)));
   int fd = open(Path("prog").c_str(), O_RDONLY);
   LoaderSection sec;
   // The names run from .s0 to .s99, so the last one must be found and the next number must not.
   EXPECT_TRUE(LoaderFindSection(fd, ".s99", &sec));
   EXPECT_FALSE(LoaderFindSection(fd, ".s100", &sec));
   close(fd);
   // A separate monitor file with more than 63 sections is refused.
   WriteFile(Path("many"), MakeElf32(sections(70)));
   Config_SetString(Path("many").c_str(), "old.monitorfile");
   LoaderLayout layout;
   EXPECT_EQ(Loader_OpenMonitor(NewVM(), &layout), nullptr);
   EXPECT_TRUE(Posted("msg.loader.noexec"));
}

TEST_F(LoaderTest, LayoutKeepsOnlyImageSections)
{
   // LoaderComputeLayout is given no row count, so the rows left zero here must add nothing to the
   // layout.
   LoaderSection table[LOADER_MAX_SECTIONS] = {};
   struct {
      const char *name;
      uint64_t addr, size, inflated;
   } rows[] = {
      {".ztext", 0x10000, 100, 0x1800}, {".comment", 0, 30, 0},
      {".zrodata", 0x12000, 10, 0x20},  {".rdata", 0x13000, 0x10, 0},
      {".zdata", 0x14000, 8, 0x10},     {".bss", 0x14010, 0x3000, 0},
   };
   int i = 0;
   for (const auto &r : rows) {
      strcpy(table[i].name, r.name);
      table[i].addr = r.addr;
      table[i].size = r.size;
      table[i].inflatedSize = r.inflated;
      table[i].fileOffset = 1000 + i;
      i++;
   }
   LoaderLayout l;
   LoaderComputeLayout(table, 0x10000, &l);
   // Six rows go in and five come out: .comment has address 0 and is dropped. Later rows move up
   // by one, so .rdata, row 3 of the table, becomes entry 2 but keeps its file offset of 1003.
   ASSERT_EQ(l.count, 5);
   // With an inflated size, memory use comes from that and the row's size becomes the stored size.
   // Without one, as for .rdata, the row's size is the memory size and the stored size is 0.
   EXPECT_EQ(l.entries[0].memSize, 0x1800u);
   EXPECT_EQ(l.entries[0].storedSize, 100u);
   EXPECT_STREQ(l.entries[2].name, ".rdata");
   EXPECT_EQ(l.entries[2].memSize, 0x10u);
   EXPECT_EQ(l.entries[2].storedSize, 0u);
   EXPECT_EQ(l.entries[2].fileOffset, 1003u);
   EXPECT_TRUE(l.entries[3].writable);
   EXPECT_FALSE(l.entries[2].writable);
   EXPECT_EQ(l.low, 0x10000u);
   // .bss ends at 0x14010 + 0x3000 = 0x17010, which rounds up to the next page boundary, 0x18000.
   EXPECT_EQ(l.high, 0x18000u);
}

TEST_F(LoaderTest, OverlappingSectionsStopTheProgram)
{
   LoaderSection table[LOADER_MAX_SECTIONS] = {};
   strcpy(table[0].name, ".text");
   table[0].addr = 0x10000;
   table[0].size = 0x2000;
   strcpy(table[1].name, ".data");
   table[1].addr = 0x11000;
   table[1].size = 0x100;
   LoaderLayout l;
   // .text covers 0x10000 to 0x11FFF and .data starts inside it, at 0x11000. The call runs in a
   // child process, so its end does not take the test program down; the empty pattern accepts
   // whatever it prints.
   EXPECT_DEATH(LoaderComputeLayout(table, 0x10000, &l), "");
}

TEST_F(LoaderTest, CoreFileIsAnElf32I386Core)
{
   std::vector<uint8_t> page0(4096, 0x11), page2(4096, 0x33);
   // The null entry stands for a page that is not mapped. It still takes up 4096 bytes in the
   // file, as zeros, so later pages keep their offsets.
   uint8_t *pages[3] = {page0.data(), nullptr, page2.data()};
   for (bool smp : {false, true}) {
      SCOPED_TRACE(smp);
      LoaderCoreInfo info = {};
      // The general registers all hold different values, so two of them swapped in the output
      // would be noticed.
      info.eax = 0xA0;
      info.ebx = 0xB0;
      info.ecx = 0xC0;
      info.edx = 0xD0;
      info.esi = 0x51;
      info.edi = 0xD1;
      info.ebp = 0xB9;
      info.esp = 0x1FF0;
      info.eip = 0x10000;
      info.smp = smp;
      info.pageCount = 3;
      info.pages = pages;
      std::string path = Path("ostrel-core");
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(Loader_WriteCore(fd, &info));
      close(fd);
      std::vector<uint8_t> f = ReadFile(path);
      uint32_t task = smp ? 528 : 516;
      // Each of the four notes has 16 bytes ahead of its contents. With the 516-byte task block
      // the total is 64 + 144 + 128 + 516 + 108 = 960, which still ends inside the first 4096
      // bytes, before the page data.
      uint32_t notes = 4 * 16 + 144 + 128 + task + 108;
      ASSERT_EQ(f.size(), 4096u + 3 * 4096u);
      const uint8_t *p = f.data();
      EXPECT_EQ(memcmp(p,
                       "\x7f"
                       "ELF\x01\x01\x01",
                       7),
                0);
      EXPECT_EQ(Get16(p + 16), 4);
      EXPECT_EQ(Get16(p + 18), 3);
      EXPECT_EQ(Get32(p + 28), 52u);
      EXPECT_EQ(Get32(p + 32), 0u);
      EXPECT_EQ(Get16(p + 40), 52);
      EXPECT_EQ(Get16(p + 42), 32);
      EXPECT_EQ(Get16(p + 44), 2);
      EXPECT_EQ(Get32(p + 52), 4u);
      // The notes start right after the ELF header and two program headers: 52 + 2 * 32 = 116.
      EXPECT_EQ(Get32(p + 56), 116u);
      EXPECT_EQ(Get32(p + 68), notes);
      EXPECT_EQ(Get32(p + 84), 1u);
      EXPECT_EQ(Get32(p + 88), 4096u);
      EXPECT_EQ(Get32(p + 100), 3u * 4096u);
      EXPECT_EQ(Get32(p + 104), 3u * 4096u);
      EXPECT_EQ(Get32(p + 108), 7u);
      // Process status: signal, pid, registers in core order.
      const uint8_t *st = p + 116 + 16;
      EXPECT_EQ(Get32(p + 116 + 8), 1u);
      EXPECT_EQ(Get32(st), 11u);
      EXPECT_EQ(Get16(st + 12), 11);
      EXPECT_EQ(Get32(st + 24), 4753u);
      const uint32_t regs[15] = {0xB0, 0xC0, 0xD0,    0x51, 0xD1, 0xB9,   0xA0, 0x27,
                                 0x27, 0,    0x10000, 0x23, 0,    0x1FF0, 0x27};
      for (int i = 0; i < 15; i++) {
         EXPECT_EQ(Get32(st + 72 + 4 * i), regs[i]) << "register " << i;
      }
      // Skips the 144 bytes of process status and the 16 bytes that open the next note. That
      // note's type therefore lies 8 bytes before its contents.
      const uint8_t *ps = st + 144 + 16;
      EXPECT_EQ(Get32(ps - 8), 3u);
      EXPECT_EQ(ps[1], 'R');
      EXPECT_STREQ((const char *)ps + 32, "vmm");
      EXPECT_STREQ((const char *)ps + 48, "vmm dummyArg");
      EXPECT_EQ(p[4096], 0x11);
      EXPECT_EQ(p[4096 * 2 + 100], 0);
      EXPECT_EQ(p[4096 * 3 + 4095], 0x33);

      // readelf parses the notes independently of the offsets above. Its error output is merged in
      // so that warnings, and the shell's "not found", end up in the text that is searched.
      std::string cmd = "readelf -n '" + path + "' 2>&1";
      FILE *out = popen(cmd.c_str(), "r");
      ASSERT_NE(out, nullptr);
      std::string text;
      char line[512];
      while (fgets(line, sizeof line, out) != nullptr)
         text += line;
      int rc = pclose(out);
      if (rc != 0 && text.find("not found") != std::string::npos) {
         GTEST_SKIP() << "readelf is not installed";
      }
      EXPECT_EQ(rc, 0) << text;
      for (const char *type : {"NT_PRSTATUS", "NT_PRPSINFO", "NT_TASKSTRUCT", "NT_FPREGSET"}) {
         EXPECT_NE(text.find(type), std::string::npos) << type << "\n" << text;
      }
      EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
   }
}

TEST_F(LoaderTest, CoreDumpNeedsAKnownImageKind)
{
   VM *vm = NewVM();
   ASSERT_TRUE(Loader_PowerOn(vm));
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   // The core file is written to the current directory under a fixed name, so the test moves into
   // its scratch directory and back again.
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   // The loader is powered on but no image was opened, so there is no known kind and no file may
   // appear.
   Loader_MonitorCoreDump(vm);
   EXPECT_NE(access("ostrel-core", F_OK), 0);
   ASSERT_EQ(chdir(cwd), 0);
}

} // namespace
