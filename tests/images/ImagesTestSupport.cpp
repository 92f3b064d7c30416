/*
 * Gives image tests a private scratch directory, points HOME, TMPDIR and the "libdir" setting at
 * it, and diverts posted messages and hint questions into static members that the tests read back.
 * SetUp saves the environment and the message callbacks before changing them, and TearDown
 * restores both after powering off and freeing the machines that NewVM handed out. The Put and Get
 * helpers write and read little-endian fields at byte offsets.
 */
#include "ImagesTestSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Device.h"
#include "core/host/HostMem.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

std::vector<PostedMsg> ImagesTest::posts;
int ImagesTest::hintAnswer;
int ImagesTest::hintsAsked;

namespace {

int
CapturePost(MsgSeverity severity, const char *key, const char *text)
{
   ImagesTest::posts.push_back({severity, key, text});
   return 0;
}

int
AnswerHint(const char *, const char *, int)
{
   ImagesTest::hintsAsked++;
   return ImagesTest::hintAnswer;
}

MsgCallbacks gSaved;

} // namespace

void
ImagesTest::SetUp()
{
   // As at program start: the address window first, before anything else maps into it.
   ASSERT_TRUE(HostWindow_Reserve());
   char tmpl[] = "/tmp/ostrel-images-XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   dir_ = tmpl;
   const char *old = getenv("HOME");
   // An unset variable and an empty one both give an empty string, so the flag is what lets
   // TearDown choose between setenv and unsetenv.
   hadHome_ = old != nullptr;
   oldHome_ = old ? old : "";
   const char *tmp = getenv("TMPDIR");
   hadTmp_ = tmp != nullptr;
   oldTmp_ = tmp ? tmp : "";
   setenv("HOME", dir_.c_str(), 1);
   setenv("TMPDIR", dir_.c_str(), 1);
   Config_Exit();
   Config_SetHostDefaultsFile((dir_ + "/no-host-config").c_str());
   Config_SetString(dir_.c_str(), "libdir");
   posts.clear();
   hintAnswer = 0;
   hintsAsked = 0;
   Msg_GetCallbacks(&gSaved);
   // Starting from the saved set leaves callbacks other than post and hint as they were.
   MsgCallbacks cb = gSaved;
   cb.post = CapturePost;
   cb.hint = AnswerHint;
   Msg_SetCallbacks(&cb);
   Msg_Reset();
}

void
ImagesTest::TearDown()
{
   for (VM *vm : vms_) {
      // Devices go first, while the machine's misc and vcpu blocks are still allocated.
      Device_PowerOffAll(vm);
      free(vm->misc);
      free(vm->vcpu);
      free(vm);
   }
   Msg_SetCallbacks(&gSaved);
   Msg_Reset();
   Config_Exit();
   Config_SetHostDefaultsFile(nullptr);
   if (hadHome_)
      setenv("HOME", oldHome_.c_str(), 1);
   else
      unsetenv("HOME");
   if (hadTmp_)
      setenv("TMPDIR", oldTmp_.c_str(), 1);
   else
      unsetenv("TMPDIR");
   std::string cmd = "rm -rf '" + dir_ + "'";
   ASSERT_EQ(system(cmd.c_str()), 0);
}

VM *
ImagesTest::NewVM()
{
   VM *vm = (VM *)calloc(1, sizeof(VM));
   vm->misc = (SharedMisc *)calloc(1, sizeof(SharedMisc));
   vm->vcpu = (Vcpu *)calloc(1, sizeof(Vcpu));
   // Zero would be a valid file descriptor, so calloc's value has to be replaced.
   vm->logFd = -1;
   vms_.push_back(vm);
   return vm;
}

void
ImagesTest::WriteFile(const std::string &path, const std::vector<uint8_t> &data)
{
   FILE *f = fopen(path.c_str(), "wb");
   ASSERT_NE(f, nullptr) << path;
   ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
   fclose(f);
}

std::vector<uint8_t>
ImagesTest::ReadFile(const std::string &path)
{
   std::vector<uint8_t> out;
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      return out;
   }
   // An int keeps the byte 0xFF distinct from EOF.
   int c;
   while ((c = fgetc(f)) != EOF) {
      out.push_back((uint8_t)c);
   }
   fclose(f);
   return out;
}

bool
ImagesTest::Posted(const std::string &key, const std::string &fragment) const
{
   for (const PostedMsg &m : posts) {
      if (m.key == key && m.text.find(fragment) != std::string::npos) {
         return true;
      }
   }
   return false;
}

void
Put16(std::vector<uint8_t> &b, size_t o, uint16_t v)
{
   b[o] = (uint8_t)v;
   b[o + 1] = (uint8_t)(v >> 8);
}
void
Put32(std::vector<uint8_t> &b, size_t o, uint32_t v)
{
   // Low half first: 0x12345678 is stored as 78 56 34 12. The vector must already reach o + 3,
   // since nothing here grows it.
   Put16(b, o, (uint16_t)v);
   Put16(b, o + 2, (uint16_t)(v >> 16));
}
void
Put64(std::vector<uint8_t> &b, size_t o, uint64_t v)
{
   Put32(b, o, (uint32_t)v);
   Put32(b, o + 4, (uint32_t)(v >> 32));
}
uint16_t
Get16(const uint8_t *p)
{
   return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t
Get32(const uint8_t *p)
{
   return Get16(p) | (uint32_t)Get16(p + 2) << 16;
}
