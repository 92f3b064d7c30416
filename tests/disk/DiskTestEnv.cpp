/*
 * Sets up an isolated world for the disk tests and gives them tools to look at and damage image
 * files directly. The constructor makes the scratch directory, points HOME into it, resets the
 * configuration and installs message hooks; the destructor clears the messages and configuration
 * and removes the directory. The hooks are plain functions, so they share their record and
 * scripted answers with the tests through static members, which the constructor empties.
 * MemDisk_New builds a disk whose operations work on a MemDisk owned by the test.
 */
#include "DiskTestEnv.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

std::deque<int> DiskTestEnv::answers;
int DiskTestEnv::hintAnswer = 0;
std::vector<ShownMessage> DiskTestEnv::shown;

namespace {

int
TestPost(MsgSeverity, const char *key, const char *text)
{
   // A std::string must not be built from a null pointer, so a missing key or text is recorded as
   // empty.
   DiskTestEnv::shown.push_back({"post", key ? key : "", text ? text : "", {}});
   return 0;
}

char *
TestFileName(const char *)
{
   return nullptr;
}

int
TestQuestion(const MsgButtonList *buttons, const char *text)
{
   ShownMessage m{"question", "", text ? text : "", {}};
   // The button list ends at the entry whose key is null.
   for (const MsgButtonList *b = buttons; b->key != nullptr; b++) {
      m.buttons.push_back(b->label);
   }
   DiskTestEnv::shown.push_back(m);
   int answer = 0;
   if (!DiskTestEnv::answers.empty()) {
      answer = DiskTestEnv::answers.front();
      DiskTestEnv::answers.pop_front();
   }
   return answer;
}

int
TestProgress(const char *, int, bool)
{
   return 0;
}

int
TestHint(const char *key, const char *text, int)
{
   DiskTestEnv::shown.push_back({"hint", key ? key : "", text ? text : "", {}});
   // Unlike the queued answers to questions, this one is not used up: every hint gets it until a
   // test changes it.
   return DiskTestEnv::hintAnswer;
}

DiskStatus
MemRead(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   MemDisk *md = (MemDisk *)disk->priv;
   // Reads are recorded before the failure switch is looked at, so failed attempts count too.
   md->reads++;
   md->readRanges.push_back({first, count});
   if (md->failReads) {
      return DISKSTATUS_READ_ERROR;
   }
   memcpy(buf, md->data.data() + (size_t)first * 512, (size_t)count * 512);
   return DISKSTATUS_SUCCESS;
}

void
MemClose(Disk *disk)
{
   MemDisk *md = (MemDisk *)disk->priv;
   // The MemDisk outlives the handle, so a test can still see that the disk was closed.
   md->closed = true;
   md->disk = nullptr;
   Disk_Free(disk);
}

void
MemInfo(Disk *disk, DiskInfo *info)
{
   info->name = strdup(disk->name);
   info->numSectors = disk->numSectors;
   info->kind = DISK_KIND_PLAIN;
}

} // namespace

DiskTestEnv::DiskTestEnv()
{
   const char *base = getenv("TMPDIR");
   std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-disk.XXXXXX";
   // mkdtemp fills in the X characters in place. If it fails, dir_ stays empty and the destructor
   // removes nothing.
   char *p = mkdtemp(&tmpl[0]);
   dir_ = p ? p : "";
   std::string home = dir_ + "/home";
   mkdir(home.c_str(), 0700);
   setenv("HOME", home.c_str(), 1);
   Config_Exit();
   Config_SetHostDefaultsFile((dir_ + "/etc-config").c_str());
   Msg_Reset();
   answers.clear();
   shown.clear();
   hintAnswer = 0;
   // Static, so the table stays valid after the constructor returns.
   static const MsgCallbacks hooks = {TestPost, TestFileName, TestQuestion, TestProgress, TestHint};
   Msg_SetCallbacks(&hooks);
}

DiskTestEnv::~DiskTestEnv()
{
   Msg_Reset();
   Config_Exit();
   if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)!system(cmd.c_str());
   }
}

bool
DiskTestEnv::Shown(const std::string &word) const
{
   for (const ShownMessage &m : shown) {
      if (m.key.find(word) != std::string::npos || m.text.find(word) != std::string::npos) {
         return true;
      }
   }
   return false;
}

std::string
DiskTestEnv::Pending() const
{
   return Msg_GetPending();
}

Disk *
MemDisk_New(MemDisk *md, const char *name, uint32_t numSectors, uint32_t generation)
{
   Disk *disk = Disk_Alloc(name, 512);
   disk->kind = DISK_KIND_PLAIN;
   disk->numSectors = numSectors;
   // Cylinders are rounded down: 20160 sectors give 20160 / 1008 = 20.
   disk->geo = {numSectors / (16 * 63), 16, 63};
   disk->generation = generation;
   disk->read = MemRead;
   disk->close = MemClose;
   disk->getInfo = MemInfo;
   disk->priv = md;
   md->disk = disk;
   md->data.resize((size_t)numSectors * 512);
   // A test can compute the expected contents with the same seed, 7.
   FillPattern(md->data.data(), 0, numSectors, 7);
   return disk;
}

// Each sector's words depend only on its absolute number and the seed, so sector 5 comes out the
// same whether filled alone or as part of a longer run. Sector 0 with seed 0 gives all zeros,
// since the shifts and xors never leave 0.
void
FillPattern(uint8_t *buf, uint32_t sector, uint32_t count, uint32_t seed)
{
   for (uint32_t s = 0; s < count; s++) {
      uint32_t x = (sector + s) * 2654435761u ^ seed * 40503u;
      uint32_t *w = (uint32_t *)(void *)(buf + (size_t)s * 512);
      for (int i = 0; i < 128; i++) {
         x ^= x << 13;
         x ^= x >> 17;
         x ^= x << 5;
         w[i] = x;
      }
   }
}

// Returns 0 if the file cannot be opened, which looks the same as a stored 0. The word is in host
// byte order.
uint32_t
ReadWord(const std::string &path, uint64_t offset)
{
   uint32_t v = 0;
   int fd = open(path.c_str(), O_RDONLY);
   if (fd >= 0) {
      (void)!pread(fd, &v, 4, (off_t)offset);
      close(fd);
   }
   return v;
}

// Without O_CREAT a missing file stays missing; other bytes of an existing one are kept.
void
WriteWord(const std::string &path, uint64_t offset, uint32_t value)
{
   int fd = open(path.c_str(), O_WRONLY);
   if (fd >= 0) {
      (void)!pwrite(fd, &value, 4, (off_t)offset);
      close(fd);
   }
}

uint64_t
FileSize(const std::string &path)
{
   struct stat sb;
   return stat(path.c_str(), &sb) == 0 ? (uint64_t)sb.st_size : 0;
}
