/*
 * BackdoorTest.cpp --
 *
 *    The backdoor port as the guest sees it: magic, command numbers,
 *    access sizes, the version query and the confined host file reader.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "FakeMonitor.h"
#include "core/boundary/Backdoor.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"

namespace {

// Drives the backdoor through the register frame, just as a guest would: Call loads the registers,
// the scripted monitor forwards one IN, and the registers come back. The host file reader is reset
// on both sides of a test because a half-sent path or an open file would change the meaning of the
// next byte sent.
class BackdoorTest : public BoundaryTest {
protected:
   void
   SetUp() override
   {
      BoundaryTest::SetUp();
      Backdoor_ResetHostFile();
   }
   void
   TearDown() override
   {
      Backdoor_ResetHostFile();
      // Command 5 is the number the tests register handlers under; a null handler takes it away
      // again.
      Backdoor_RegisterCommand(5, nullptr, nullptr);
      BoundaryTest::TearDown();
   }
   FakeMonitor::Regs
   Call(uint32_t ecx, uint32_t ebx = 0, uint32_t size = 4, uint32_t eax = BACKDOOR_MAGIC)
   {
      return monitor.Backdoor(vm, {eax, ecx, 0, ebx}, size);
   }
};

// The registered data pointer is itself the answer, so each test picks its result at registration.
// The mark in EDX shows that the handler ran even where the result isn't looked at.
uint32_t
Answer(void *data, uint32_t *frame)
{
   frame[BD_EDX] = 0x5A5A;
   return (uint32_t)(uintptr_t)data;
}

TEST_F(BackdoorTest, CommandsSizesAndMagic)
{
   Backdoor_RegisterCommand(5, Answer, reinterpret_cast<void *>(0x12345678));
   // Narrow reads replace only the low part of EAX, so the rest of the magic stays: a word read
   // puts 0x5678 under its upper half. Refused calls read as all ones. 37 is 32 + 5, so a number
   // cut to five bits would wrongly reach command 5.
   struct Case {
      const char *what;
      uint32_t eax, ecx, size;
      uint32_t wantEax;
   } cases[] = {
      {"dword", BACKDOOR_MAGIC, 5, 4, 0x12345678},
      {"word", BACKDOOR_MAGIC, 5, 2, (BACKDOOR_MAGIC & 0xFFFF0000u) | 0x5678},
      {"byte", BACKDOOR_MAGIC, 5, 1, (BACKDOOR_MAGIC & 0xFFFFFF00u) | 0x78},
      {"high half of ECX ignored", BACKDOOR_MAGIC, 0x00010005, 4, 0x12345678},
      {"wrong magic", 0x1234, 5, 4, 0xFFFFFFFF},
      {"unregistered", BACKDOOR_MAGIC, 0, 4, 0xFFFFFFFF},
      {"number above 31", BACKDOOR_MAGIC, 37, 4, 0xFFFFFFFF},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Call(c.ecx, 0, c.size, c.eax).eax, c.wantEax) << c.what;
   }
   Backdoor_RegisterCommand(5, nullptr, nullptr);
   EXPECT_EQ(Call(5).eax, 0xFFFFFFFFu);
}

TEST_F(BackdoorTest, OutDispatchesAndDropsTheResult)
{
   Backdoor_RegisterCommand(5, Answer, nullptr);
   uint32_t *frame = SharedArea_GetRegs();
   // The frame is filled by hand since Call only does IN.
   frame[BD_EAX] = BACKDOOR_MAGIC;
   frame[BD_ECX] = 5;
   frame[BD_EDX] = 0;
   monitor.PortAccess(vm, BACKDOOR_PORT, 4, IOSPACE_OUT, 0);
   EXPECT_EQ(frame[BD_EDX], 0x5A5Au);
   // Without the magic the handler must not run, so the cleared EDX has to stay 0.
   frame[BD_EAX] = 0;
   frame[BD_EDX] = 0;
   monitor.PortAccess(vm, BACKDOOR_PORT, 4, IOSPACE_OUT, 0);
   EXPECT_EQ(frame[BD_EDX], 0u);
}

TEST_F(BackdoorTest, VersionSetsMagicInEbx)
{
   FakeMonitor::Regs r = Call(0x00010000 | BDOOR_CMD_GETVERSION, 0x77);
   EXPECT_EQ(r.eax, 6u);
   EXPECT_EQ(r.ebx, BACKDOOR_MAGIC);
}

/* A scratch directory with one readable file and one outside it. */
class HostFileTest : public BackdoorTest {
protected:
   void
   SetUp() override
   {
      BackdoorTest::SetUp();
      // mkdtemp writes the final name over the X characters, so this must be a writable array.
      char tmpl[] = "/tmp/boundary-hostfile-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      top = tmpl;
      dir = top + "/shared";
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
      Write(dir + "/sub/hello.txt", "hi!");
      // The file really exists one level above the shared directory, so a refusal comes from the
      // confinement and not from a missing file.
      Write(top + "/secret", "no");
      // The link's own path stays inside the directory; only resolving it shows that it leads out.
      ASSERT_EQ(symlink((top + "/secret").c_str(), (dir + "/escape").c_str()), 0);
      Config_SetString(dir.c_str(), BACKDOOR_HOSTFILE_DIR_KEY);
   }
   void
   TearDown() override
   {
      Config_SetString("", BACKDOOR_HOSTFILE_DIR_KEY);
      std::string cmd = "rm -rf '" + top + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
      BackdoorTest::TearDown();
   }
   static void
   Write(const std::string &path, const char *text)
   {
      FILE *f = fopen(path.c_str(), "w");
      // A failed ASSERT returns from this helper only, and the caller carries on.
      ASSERT_NE(f, nullptr);
      fputs(text, f);
      fclose(f);
   }
   uint32_t
   Byte(uint8_t b)
   {
      // Only the low byte of EBX carries data. The upper bits are set on purpose, so a reader that
      // looked at them would fail these tests.
      return Call(BDOOR_CMD_HOSTFILE, 0xFFFFFF00u | b).eax;
   }
   /* Sends 0xFF, the path and its terminator; answers the last answer. */
   uint32_t
   Open(const std::string &path)
   {
      EXPECT_EQ(Byte(0xFF), 1u);
      for (char c : path) {
         // The cast keeps characters from 0x80 up from being sign-extended.
         EXPECT_EQ(Byte((uint8_t)c), 1u);
      }
      return Byte(0);
   }
   std::string top, dir;
};

uint32_t
Neg(int e)
{
   // Errors come back as the negated number in 32 bits: Neg(29) is 0xFFFFFFE3.
   return (uint32_t)-e;
}

TEST_F(HostFileTest, ReadsAFileByteByByteThenEndOfFile)
{
   EXPECT_EQ(Open("sub/hello.txt"), 1u);
   // The same zero byte that ended the path now asks for the next byte of the file.
   EXPECT_EQ(Byte(0), (uint32_t)'h');
   EXPECT_EQ(Byte(0), (uint32_t)'i');
   EXPECT_EQ(Byte(0), (uint32_t)'!');
   EXPECT_EQ(Byte(0), Neg(29));
   EXPECT_EQ(Byte(0), Neg(EINVAL)); // idle again: 0 is not 0xFF
}

TEST_F(HostFileTest, PathsLeavingTheDirectoryAreRefused)
{
   // The first two paths climb to the same file outside, one directly and one through a
   // subdirectory. A name that simply isn't there answers ENOENT instead of EACCES.
   struct Case {
      const char *path;
      uint32_t answer;
   } cases[] = {
      {"../secret", Neg(EACCES)},   {"sub/../../secret", Neg(EACCES)}, {"escape", Neg(EACCES)},
      {"/etc/passwd", Neg(EACCES)}, {"missing", Neg(ENOENT)},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Open(c.path), c.answer) << c.path;
      EXPECT_EQ(Byte(0), Neg(EINVAL)) << c.path; // back to idle
   }
   Config_SetString("", BACKDOOR_HOSTFILE_DIR_KEY);
   EXPECT_EQ(Open("sub/hello.txt"), Neg(EACCES));
}

TEST_F(HostFileTest, ProtocolErrors)
{
   EXPECT_EQ(Byte('a'), Neg(EINVAL)); // idle wants 0xFF
   EXPECT_EQ(Byte(0xFF), 1u);
   // Exactly BACKDOOR_PATH_MAX path bytes are accepted; ASSERT stops at the first wrong answer
   // instead of repeating it for each byte.
   for (int i = 0; i < BACKDOOR_PATH_MAX; i++) {
      ASSERT_EQ(Byte('a'), 1u);
   }
   EXPECT_EQ(Byte('a'), Neg(EINVAL)); // the 2049th byte
   EXPECT_EQ(Byte('a'), Neg(EINVAL)); // idle again
   EXPECT_EQ(Open("sub/hello.txt"), 1u);
   EXPECT_EQ(Byte('x'), Neg(EINVAL)); // non-zero while open closes the file
   // Were the file still open, this would answer 'h'.
   EXPECT_EQ(Byte(0), Neg(EINVAL));
}

} // namespace
