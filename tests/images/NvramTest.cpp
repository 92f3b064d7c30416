// The NVRAM file: creation, reads through the default image, writes in
// place and appended, the non-persistent mode and damaged files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ImagesTestSupport.h"
#include "core/Device.h"
#include "core/images/Nvram.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

// Builds the bytes of an NVRAM file for the tests to write out or compare with. An 8-byte header
// holds the characters MRVN and the version at offset 4. Each record then takes 12 bytes plus its
// data: the name at +0, padded with zeros to 8 bytes, and the data size at +8. With no records the
// result is the bare 8-byte header.
std::vector<uint8_t>
NvramFile(const std::vector<std::pair<std::string, std::vector<uint8_t>>> &records,
          uint32_t version = 1)
{
   std::vector<uint8_t> f = {'M', 'R', 'V', 'N', 0, 0, 0, 0};
   Put32(f, 4, version);
   for (const auto &r : records) {
      size_t at = f.size();
      f.resize(at + 12, 0);
      // At most 8 characters are copied, so a full-length name such as CMOStimA fills the field
      // and has no terminator.
      memcpy(&f[at], r.first.data(), r.first.size() < 8 ? r.first.size() : 8);
      Put32(f, at + 8, (uint32_t)r.second.size());
      f.insert(f.end(), r.second.begin(), r.second.end());
   }
   return f;
}

class NvramTest : public ImagesTest {
protected:
   // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. A
   // failed power-on therefore still returns vm->nvram, and callers check it for null before using
   // it.
   NvramDevice *
   PowerOn(VM *vm)
   {
      EXPECT_TRUE(Nvram_PowerOn(vm));
      return vm->nvram;
   }
};

TEST_F(NvramTest, MissingFileIsCreatedAndReadsComeFromTheDefault)
{
   // Each byte holds its own offset, so data that came back shifted or cut short would fail the
   // comparison.
   std::vector<uint8_t> cmos(256);
   for (int i = 0; i < 256; i++)
      cmos[i] = (uint8_t)i;
   WriteFile(Path("default"), NvramFile({{"CMOS", cmos}}));
   // The value comes first and the option's name second. Both options are set before the power-on,
   // which is what acts on them.
   Config_SetString(Path("default").c_str(), "nvram_default");
   Config_SetString(Path("vm.nvram").c_str(), "nvram");
   VM *vm = NewVM();
   NvramDevice *nv = PowerOn(vm);
   ASSERT_NE(nv, nullptr);
   // The new file is a bare header: the default's records are not copied into it, so the CMOS read
   // below has to be answered from the default.
   EXPECT_EQ(ReadFile(Path("vm.nvram")), NvramFile({}));
   uint8_t buf[256] = {};
   EXPECT_TRUE(Nvram_Read(nv, "CMOS", buf, sizeof buf));
   EXPECT_EQ(memcmp(buf, cmos.data(), 256), 0);
   // Once written, the file's record wins over the default's.
   memset(buf, 0x77, sizeof buf);
   EXPECT_TRUE(Nvram_Write(nv, "CMOS", buf, sizeof buf));
   uint8_t back[256] = {};
   EXPECT_TRUE(Nvram_Read(nv, "CMOS", back, sizeof back));
   EXPECT_EQ(back[0], 0x77);
   // ESCD is in neither the file nor the default, so there is nothing left to fall back on.
   EXPECT_FALSE(Nvram_Read(nv, "ESCD", back, sizeof back));
}

TEST_F(NvramTest, EmbeddedDefaultIsATemporaryFileRemovedAtPowerOff)
{
   Config_SetString(Path("vm.nvram").c_str(), "nvram");
   VM *vm = NewVM();
   NvramDevice *nv = PowerOn(vm);
   ASSERT_NE(nv, nullptr);
   ASSERT_TRUE(nv->tempDefault);
   // Copied into a string because the path is still needed after the power-off, when vm->nvram is
   // null.
   std::string def = nv->defaultPath;
   // Adds up as the 8-byte header, ESCD with 12 + 8192, CMOS with 12 + 256 and CMOStimA with 12 +
   // 4.
   EXPECT_EQ(ReadFile(def).size(), 8496u);
   uint8_t escd[8192];
   EXPECT_TRUE(Nvram_Read(nv, "ESCD", escd, sizeof escd));
   uint8_t tim[4];
   EXPECT_TRUE(Nvram_Read(nv, "CMOStimA", tim, sizeof tim));
   Device_PowerOffAll(vm);
   EXPECT_NE(access(def.c_str(), F_OK), 0);
   EXPECT_EQ(vm->nvram, nullptr);
}

// In this mode writes still report success, both for a record the file has and for one it lacks,
// yet the file stays the same byte for byte.
TEST_F(NvramTest, NonPersistentWritesChangeNothing)
{
   std::vector<uint8_t> file = NvramFile({{"CMOS", std::vector<uint8_t>(256, 1)}});
   WriteFile(Path("vm.nvram"), file);
   Config_SetString(Path("vm.nvram").c_str(), "nvram");
   Config_SetString("NONPERSISTENT", "nvram.mode");
   NvramDevice *nv = PowerOn(NewVM());
   ASSERT_NE(nv, nullptr);
   EXPECT_EQ(nv->mode, NVRAM_NONPERSISTENT);
   // Starts with 9 where the stored record holds 1s, so a write that reached the file would show.
   uint8_t buf[256] = {9};
   EXPECT_TRUE(Nvram_Write(nv, "CMOS", buf, sizeof buf));
   EXPECT_TRUE(Nvram_Write(nv, "PCISVGA", buf, 4));
   EXPECT_EQ(ReadFile(Path("vm.nvram")), file);
}

// An unknown mode stops the power-on before the VM is given a device, and the message quotes the
// rejected value.
TEST_F(NvramTest, BadModeFailsThePowerOn)
{
   Config_SetString("sometimes", "nvram.mode");
   VM *vm = NewVM();
   EXPECT_FALSE(Nvram_PowerOn(vm));
   EXPECT_NE(std::string(Msg_GetPending()).find("Bad parameter nvram.mode: \"sometimes\"."),
             std::string::npos);
   EXPECT_EQ(vm->nvram, nullptr);
}

// Follows one record through an append, an overwrite of equal size, a refused longer write and a
// shorter write. The CMOS record ends at 8 + 268 = 276, so the new record has its name at 276, its
// size at 284 and its data at 288.
TEST_F(NvramTest, RecordsAreAppendedThenOverwrittenInPlace)
{
   std::string path = Path("f");
   WriteFile(path, NvramFile({{"CMOS", std::vector<uint8_t>(256, 0)}}));
   const uint8_t tim[4] = {1, 2, 3, 4};
   ASSERT_TRUE(NvramWriteEntry(path.c_str(), "CMOStimA", tim, 4, false));
   std::vector<uint8_t> f = ReadFile(path);
   ASSERT_EQ(f.size(), 8u + 268u + 16u);
   // Eight characters, no terminator, then the size.
   EXPECT_EQ(memcmp(&f[276], "CMOStimA", 8), 0);
   EXPECT_EQ(Get32(&f[284]), 4u);
   const uint8_t tim2[4] = {5, 6, 7, 8};
   ASSERT_TRUE(NvramWriteEntry(path.c_str(), "CMOStimA", tim2, 4, false));
   f = ReadFile(path);
   // Still 292 bytes: the second write found the record by name and replaced its data instead of
   // appending another one.
   EXPECT_EQ(f.size(), 292u);
   EXPECT_EQ(f[288], 5);
   uint8_t back[4];
   EXPECT_TRUE(NvramReadEntry(path.c_str(), "CMOStimA", back, 4, false));
   EXPECT_EQ(back[3], 8);
   // "CMOStim" (the older record) is another name.
   EXPECT_FALSE(NvramReadEntry(path.c_str(), "CMOStim", back, 4, false));
   // A record never grows.
   uint8_t big[8] = {};
   EXPECT_FALSE(NvramWriteEntry(path.c_str(), "CMOStimA", big, 8, false));
   EXPECT_TRUE(Posted("msg.nvam.write", "NVRAM: write failed"));
   EXPECT_EQ(ReadFile(path).size(), 292u);
   // A shorter write overwrites the start only.
   const uint8_t one[1] = {0xAA};
   ASSERT_TRUE(NvramWriteEntry(path.c_str(), "CMOStimA", one, 1, false));
   f = ReadFile(path);
   EXPECT_EQ(f[288], 0xAA);
   EXPECT_EQ(f[289], 6);
}

// A write that adds a record must leave the permission bits as they were and no helper file
// behind. 0640 is set explicitly so that the result does not depend on the umask.
TEST_F(NvramTest, WritesKeepTheFileMode)
{
   std::string path = Path("f");
   WriteFile(path, NvramFile({}));
   ASSERT_EQ(chmod(path.c_str(), 0640), 0);
   const uint8_t d[4] = {};
   ASSERT_TRUE(NvramWriteEntry(path.c_str(), "PCISVGA", d, 4, false));
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0640u);
   // No temporary file is left beside it.
   std::string cmd = "ls '" + dir_ + "' | grep -c '^f\\.' > '" + Path("count") + "'";
   (void)system(cmd.c_str());
   // grep prints 0 when no name starts with "f.", but then exits with a failure status, so the
   // printed count is checked and the result of system is ignored. The count file lies in the same
   // directory, but its name does not match the pattern.
   EXPECT_EQ(ReadFile(Path("count")), std::vector<uint8_t>({'0', '\n'}));
}

TEST_F(NvramTest, BadFilesAreRefused)
{
   // Each case gives a damaged file with the message key and part of the text that a read must
   // post. The record looked up is CMOS, which none of the files contains, so the refusal comes
   // from checking the file and not from the data of a matching record.
   struct Case {
      const char *what;
      std::vector<uint8_t> file;
      const char *key;
      const char *text;
   } cases[] = {
      {"version 2", NvramFile({}, 2), "msg.nvam.read5", "NVRAM: bad version failed"},
      {"wrong magic", {'N', 'V', 'R', 'M', 1, 0, 0, 0}, "msg.nvam.read5", "bad version"},
      {"short header", {'M', 'R', 'V'}, "msg.nvam.read4", "NVRAM: read failed"},
      // Same key as the bad version: the message layer may show either text.
      {"partial record header",
       [] {
          auto f = NvramFile({});
          // Leaves 6 bytes after the file header, fewer than the 12 a record header needs.
          f.resize(14, 'x');
          return f;
       }(),
       "msg.nvam.read5", "NVRAM: "},
      {"record past the end",
       [] {
          auto f = NvramFile({{"ESCD", std::vector<uint8_t>(16)}});
          // Offset 16 is the size field of the first record (8 for the file header, 8 for the
          // name). It now claims 5000 bytes where only 16 follow.
          Put32(f, 16, 5000);
          return f;
       }(),
       "msg.nvam.read6", "NVRAM: read failed"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Cleared for each case, so a message from the previous one cannot satisfy the check.
      posts.clear();
      WriteFile(Path("bad"), c.file);
      uint8_t buf[4];
      EXPECT_FALSE(NvramReadEntry(Path("bad").c_str(), "CMOS", buf, 4, false));
      EXPECT_TRUE(Posted(c.key, c.text))
         << (posts.empty() ? "" : posts[0].key + " " + posts[0].text);
      // Writes refuse the same files and leave them alone.
      EXPECT_FALSE(NvramWriteEntry(Path("bad").c_str(), "CMOS", buf, 4, true));
      // A refused write must not append its record to a file whose structure could not be
      // followed.
      EXPECT_EQ(ReadFile(Path("bad")), c.file);
      // Quietly: no message.
      posts.clear();
      EXPECT_FALSE(NvramReadEntry(Path("bad").c_str(), "CMOS", buf, 4, true));
      EXPECT_TRUE(posts.empty());
   }
   posts.clear();
   uint8_t buf[4];
   EXPECT_FALSE(NvramReadEntry(Path("absent").c_str(), "CMOS", buf, 4, false));
   EXPECT_TRUE(Posted("msg.nvram.open", "absent"));
}

/*
 * A file of this machine that is damaged, whether its header or a record,
 * is not used: it is made again, reads come from the default, and the
 * user is warned.
 */
TEST_F(NvramTest, DamagedFileIsReplacedWithTheDefaultAndAWarning)
{
   // Different fill values show where a read was answered from: 0x11 is the default, 0xEE the
   // damaged file.
   std::vector<uint8_t> good(256, 0x11), stale(256, 0xEE);
   WriteFile(Path("default"), NvramFile({{"CMOS", good}}));
   Config_SetString(Path("default").c_str(), "nvram_default");
   Config_SetString(Path("vm.nvram").c_str(), "nvram");
   auto cut = NvramFile({{"CMOS", stale}, {"ESCD", std::vector<uint8_t>(64)}});
   // Cuts into the data of ESCD, the last record, and leaves the CMOS record before it whole. That
   // CMOS record must still not be used, since damage anywhere discards the entire file.
   cut.resize(cut.size() - 10);
   std::vector<uint8_t> garbage(300);
   for (size_t i = 0; i < garbage.size(); i++)
      garbage[i] = (uint8_t)(i * 37 + 5);
   for (const auto &file : {cut, garbage}) {
      posts.clear();
      // Written again for each pass, because the power-on replaces the damaged file with a bare
      // header.
      WriteFile(Path("vm.nvram"), file);
      VM *vm = NewVM();
      NvramDevice *nv = PowerOn(vm);
      ASSERT_NE(nv, nullptr);
      EXPECT_TRUE(Posted("msg.nvram.damaged", "is damaged"));
      EXPECT_EQ(ReadFile(Path("vm.nvram")), NvramFile({}));
      uint8_t buf[256] = {};
      EXPECT_TRUE(Nvram_Read(nv, "CMOS", buf, sizeof buf));
      EXPECT_EQ(memcmp(buf, good.data(), 256), 0);
      Device_PowerOffAll(vm);
   }
}

// A read succeeds when the stored record is shorter than the request, but fills only the stored
// bytes: here 2 of 4. Callers that need the rest defined must set the buffer beforehand.
TEST_F(NvramTest, ShorterRecordLeavesTheRestOfTheBuffer)
{
   WriteFile(Path("f"), NvramFile({{"PCISVGA", {1, 2}}, {"CMOS", std::vector<uint8_t>(256, 9)}}));
   uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
   EXPECT_TRUE(NvramReadEntry(Path("f").c_str(), "PCISVGA", buf, 4, false));
   EXPECT_EQ(buf[1], 2);
   EXPECT_EQ(buf[2], 0xEE);
   // A stored record larger than the request is an error.
   uint8_t small[16];
   EXPECT_FALSE(NvramReadEntry(Path("f").c_str(), "CMOS", small, 16, false));
   EXPECT_TRUE(Posted("msg.nvam.read6"));
}

// With a sound file already there and no default configured, a lookup that fails is just a failed
// read. It must not be taken for damage and cause the file to be made again.
TEST_F(NvramTest, MissingRecordDoesNotEraseTheFile)
{
   std::vector<uint8_t> file = NvramFile({{"CMOS", std::vector<uint8_t>(256, 3)}});
   WriteFile(Path("vm.nvram"), file);
   Config_SetString(Path("vm.nvram").c_str(), "nvram");
   NvramDevice *nv = PowerOn(NewVM());
   ASSERT_NE(nv, nullptr);
   // No default is in use here, unlike when the file is missing and one has to be supplied.
   EXPECT_EQ(nv->defaultPath, nullptr);
   uint8_t svga[4];
   EXPECT_FALSE(Nvram_Read(nv, "PCISVGA", svga, 4));
   EXPECT_EQ(ReadFile(Path("vm.nvram")), file);
   uint8_t cmos[256];
   EXPECT_TRUE(Nvram_Read(nv, "CMOS", cmos, sizeof cmos));
   EXPECT_EQ(cmos[255], 3);
}

// A configured default that is not an NVRAM file does not fail the power-on. A message names it,
// and the machine's own file, newly created, takes its place as the default.
TEST_F(NvramTest, UnreadableDefaultFallsBackToTheFileItself)
{
   WriteFile(Path("junk"), {'j', 'u', 'n', 'k'});
   Config_SetString(Path("junk").c_str(), "nvram_default");
   Config_SetString(Path("vm.nvram").c_str(), "nvram");
   NvramDevice *nv = PowerOn(NewVM());
   ASSERT_NE(nv, nullptr);
   EXPECT_TRUE(Posted("msg.nvram.read", "junk"));
   // Checked first because building a std::string from a null pointer is undefined.
   ASSERT_NE(nv->defaultPath, nullptr);
   EXPECT_EQ(std::string(nv->defaultPath), Path("vm.nvram"));
   EXPECT_EQ(ReadFile(Path("vm.nvram")), NvramFile({}));
}

// The directory does not exist, so the file can be neither opened nor created. Unlike a bad
// default, this fails the power-on and leaves no device.
TEST_F(NvramTest, UncreatableFileFailsThePowerOn)
{
   Config_SetString(Path("no-dir/vm.nvram").c_str(), "nvram");
   VM *vm = NewVM();
   EXPECT_FALSE(Nvram_PowerOn(vm));
   EXPECT_TRUE(Posted("msg.nvram.wback2", "no-dir/vm.nvram"));
   EXPECT_TRUE(Posted("msg.nvram.wback1"));
   EXPECT_EQ(vm->nvram, nullptr);
}

} // namespace

namespace {

// Guards against a write that replaces the path itself: the link would then become a regular file
// and its target would stay unchanged.
TEST_F(NvramTest, WriteThroughASymbolicLinkKeepsTheLink)
{
   WriteFile(Path("real.nvram"), NvramFile({}));
   ASSERT_EQ(symlink(Path("real.nvram").c_str(), Path("link.nvram").c_str()), 0);
   const uint8_t d[4] = {1, 2, 3, 4};
   ASSERT_TRUE(NvramWriteEntry(Path("link.nvram").c_str(), "PCISVGA", d, 4, false));
   struct stat st;
   // lstat examines the link itself, where stat would follow it and report the target.
   ASSERT_EQ(lstat(Path("link.nvram").c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   // The target has grown by one record, 12 bytes of header and 4 of data.
   EXPECT_EQ(ReadFile(Path("real.nvram")).size(), 8u + 16u);
}

} // namespace
