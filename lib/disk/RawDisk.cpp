/*
 * RawDisk.cpp --
 *
 *    The raw disk kind: a host block device, its geometry worked out from
 *    the device's BIOS geometry, capacity and ATA identity, and sector
 *    transfers at 64-bit positions.
 */
#include "lib/disk/RawDisk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

// Presents a host block device as a Disk. RawDisk_Open checks the path, opens it, lets
// RawDiskGetGeometry settle the geometry and fills the Disk's function slots, with the descriptor
// kept in a RawDiskState behind priv. Reads and writes both go through RawDiskTransfer, and
// RawDisk_Close ends the lifetime of descriptor and Disk. The path check and the geometry queries
// use the process-wide table gOps, so replacing it with RawDisk_SetHostOps affects later opens.
#define RAWDISK_TAG "F(511)"

namespace {

/* Linux block-device request numbers. */
enum : unsigned long {
   REQ_HDIO_GETGEO = 0x301,
   REQ_BLKGETSIZE = 0x1260,
   REQ_HDIO_GET_IDENTITY = 0x30D,
   REQ_HDIO_OBSOLETE_IDENTITY = 0x307,
};

/* The kernel's geometry record: heads, sectors, cylinders, then the start. */
struct HostHdGeometry {
   // The ioctl writes straight into this record, so field order and types must match the kernel's
   // struct hd_geometry.
   unsigned char heads;
   unsigned char sectors;
   unsigned short cylinders;
   unsigned long start;
};

struct RawDiskState {
   int fd;
};

// At 16 heads and 63 sectors this is 66,059,280 sectors, the 33 gigabytes named in the warning
// below.
enum : uint32_t { MAX_CYLINDERS = 65535 };

// Like the other host operations, returns 0 or an errno value and leaves the output untouched on
// failure.
int
LinuxStat(const char *path, bool *isBlock)
{
   struct stat sb;
   if (stat(path, &sb) != 0) {
      return errno;
   }
   *isBlock = S_ISBLK(sb.st_mode) ? TRUE : FALSE;
   return 0;
}

int
LinuxGetGeo(int fd, RawDiskHostGeo *geo)
{
   HostHdGeometry g;
   memset(&g, 0, sizeof g);
   if (ioctl(fd, REQ_HDIO_GETGEO, &g) != 0) {
      return errno;
   }
   geo->heads = g.heads;
   geo->sectors = g.sectors;
   geo->cylinders = g.cylinders;
   return 0;
}

int
LinuxGetSize(int fd, uint64_t *sectors)
{
   unsigned long n = 0;
   if (ioctl(fd, REQ_BLKGETSIZE, &n) != 0) {
      return errno;
   }
   *sectors = n;
   return 0;
}

int
LinuxGetIdentity(int fd, uint8_t identity[RAWDISK_IDENTITY_SIZE], bool obsolete)
{
   if (ioctl(fd, obsolete ? REQ_HDIO_OBSOLETE_IDENTITY : REQ_HDIO_GET_IDENTITY, identity) != 0) {
      return errno;
   }
   return 0;
}

const RawDiskHostOps *gOps = &RawDisk_LinuxOps;

// Identity words are stored low byte first: bytes 0xFF and 0x3F make 0x3FFF, which is 16383.
uint32_t
IdentityWord(const uint8_t *id, int word)
{
   return (uint32_t)id[word * 2] | (uint32_t)id[word * 2 + 1] << 8;
}

uint32_t
Clamp32(uint64_t v)
{
   return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

/* Whether sectors first .. first + count - 1 lie on the disk. */
bool
RawDiskInRange(const Disk *disk, uint32_t first, uint32_t count)
{
   // The 64-bit sum keeps first 4294967295 with count 1 from wrapping to 0 and passing.
   return (uint64_t)first + count <= disk->numSectors;
}

// Moves count sectors, going on after short transfers and interrupted calls. Seek and transfer
// share the descriptor's position, so two transfers on one disk must not overlap in time. After a
// failure part of the data may already have been moved.
DiskStatus
RawDiskTransfer(Disk *disk, uint32_t first, uint32_t count, void *buf, bool isWrite)
{
   RawDiskState *st = (RawDiskState *)disk->priv;
   const char *key = isWrite ? "msg.disk.writeFailed" : "msg.disk.readFailed";
   const char *fmt = isWrite ? "Failed to write block %d of disk %s: %s\n"
                             : "Failed to read block %d of disk %s: %s\n";
   DiskStatus failure = isWrite ? DISKSTATUS_WRITE_ERROR : DISKSTATUS_READ_ERROR;
   // numSectors comes from the chosen geometry, so sectors behind its last whole cylinder are
   // refused even if the device has them.
   if (!RawDiskInRange(disk, first, count)) {
      Msg_Append(key, fmt, (int)first, disk->name, "beyond the end of the disk");
      return failure;
   }
   off_t pos = (off_t)((uint64_t)first * DISK_SECTOR_SIZE);
   if (lseek(st->fd, pos, SEEK_SET) != pos) {
      Msg_Append("msg.disk.seekFailed", "Failed to seek to block %d of disk %s: %s\n", (int)first,
                 disk->name, Msg_StrError(errno));
      return DISKSTATUS_SEEK_ERROR;
   }
   size_t want = (size_t)count * DISK_SECTOR_SIZE;
   size_t done = 0;
   while (done < want) {
      ssize_t n = isWrite ? write(st->fd, (const uint8_t *)buf + done, want - done)
                          : read(st->fd, (uint8_t *)buf + done, want - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // Zero means the device ended early; errno is not set then, hence the fixed text.
      if (n <= 0) {
         Msg_Append(key, fmt, (int)first, disk->name,
                    n < 0 ? Msg_StrError(errno) : "end of device");
         return failure;
      }
      done += (size_t)n;
   }
   return DISKSTATUS_SUCCESS;
}

} // namespace

const RawDiskHostOps RawDisk_LinuxOps = {LinuxStat, LinuxGetGeo, LinuxGetSize, LinuxGetIdentity};

void
RawDisk_SetHostOps(const RawDiskHostOps *ops)
{
   // A null table restores the Linux operations.
   gOps = ops != nullptr ? ops : &RawDisk_LinuxOps;
}

// Chooses the geometry from the BIOS values, the capacity and the ATA identity. Failed queries are
// not fatal: a missing BIOS geometry becomes zeros, a missing capacity becomes the BIOS product,
// and an unusable identity leaves the BIOS geometry in force. The result is TRUE on each path.
bool
RawDiskGetGeometry(const char *name, int fd, DiskGeometry *geo, DiskGeometry *biosGeo)
{
   RawDiskHostGeo hg;
   memset(&hg, 0, sizeof hg);
   int err = gOps->getGeo(fd, &hg);
   if (err != 0) {
      Warning("Rawdisk: Unable to get geometry of '%s': %s\n", name, Msg_StrError(err));
      memset(&hg, 0, sizeof hg);
   }
   *biosGeo = {hg.cylinders, hg.heads, hg.sectors};

   uint64_t capacity64 = 0;
   err = gOps->getSize(fd, &capacity64);
   if (err != 0) {
      Warning("RAWDISK: Unable to get capacity of '%s': %s\n", name, Msg_StrError(err));
      capacity64 = (uint64_t)hg.heads * hg.sectors * hg.cylinders;
   }
   uint32_t capacity = Clamp32(capacity64);

   uint8_t id[RAWDISK_IDENTITY_SIZE];
   memset(id, 0, sizeof id);
   err = gOps->getIdentity(fd, id, FALSE);
   if (err == EPERM) {
      Log("RAWDISK: Old kernel detected, using HDIO_OBSOLETE_IDENTITY.\n");
      err = gOps->getIdentity(fd, id, TRUE);
   }
   // In the ATA identity, word 1 holds the cylinders, word 3 the heads, word 6 the sectors per
   // track, and words 60 and 61 the low and high half of the LBA sector count.
   uint32_t idCyl = IdentityWord(id, 1);
   uint32_t idHeads = IdentityWord(id, 3) & 0xFF;
   uint32_t idSectors = IdentityWord(id, 6) & 0xFF;
   uint32_t idLba = IdentityWord(id, 60) | IdentityWord(id, 61) << 16;

   /* An identity without heads or sectors cannot describe the disk. */
   if (err != 0 || idHeads == 0 || idSectors == 0) {
      *geo = *biosGeo;
      uint64_t product = (uint64_t)geo->cylinders * geo->heads * geo->sectors;
      if (product != capacity) {
         Warning("RAWDISK: Capacity %d doesn't match geometry %d/%d/%d\n", (int)capacity,
                 (int)geo->cylinders, (int)geo->heads, (int)geo->sectors);
      }
      return TRUE;
   }

   // Whole cylinders the capacity allows; the zero check above must come first because of the
   // divisions.
   uint32_t computed = capacity / idHeads / idSectors;
   if (idLba > capacity) {
      Warning("RAWDISK: Linux's calculated capacity of %s is %d sectors\n"
              "RAWDISK: smaller than the actual size of the disk (%d).\n"
              "RAWDISK: %s will therefore likely not work completely\b"
              "RAWDISK: correctly as a rawdisk with Ostrel.\n",
              name, (int)(idLba - capacity), (int)idLba, name);
   }
   if (computed > MAX_CYLINDERS) {
      Warning("RAWDISK: %s is bigger than 33 Gigabytes, but will be\n"
              "RAWDISK: restricted to that size within Ostrel.\n",
              name);
   }
   uint32_t heads = idHeads;
   uint32_t sectors = idSectors;
   uint32_t cylinders;
   // Large ATA disks report a fixed 16383 cylinders, so the count is derived from the capacity.
   // With 40,000,000 sectors and 16/63, computed is 39682; heads then drop to 15 and the cylinders
   // become 42328, covering 39,999,960 sectors.
   if (idCyl == 16383 && idSectors == 63 && computed > 16383) {
      cylinders = computed;
      if (heads == 16) {
         heads = 15;
         cylinders = capacity / 15 / sectors;
      }
      if (cylinders > MAX_CYLINDERS) {
         cylinders = MAX_CYLINDERS;
      }
      Log("RAWDISK: BIG Disk %s: %d(%d)/%d/%d\n", name, (int)cylinders, 16383, (int)heads,
          (int)sectors);
   } else {
      // The identity's own count wins here; a differing computed value is only logged.
      cylinders = idCyl;
      if (cylinders != computed) {
         Log("RAWDISK: Calculated %d cyls for %s, but linux says %d\n", (int)computed, name,
             (int)idCyl);
      }
      Log("RAWDISK: Disk %s: %d/%d/%d\n", name, (int)cylinders, (int)heads, (int)sectors);
   }
   *geo = {cylinders, heads, sectors};
   return TRUE;
}

// Returns a Disk to be released through its close slot. A path that is not a block device gives
// DISK_PROBE_NOT_MINE, other failures DISK_PROBE_FAILED, each with a message.
Disk *
RawDisk_Open(const char *path, bool writable, bool check, DiskMode mode)
{
   (void)check;
   (void)mode;
   bool isBlock = FALSE;
   int err = gOps->statPath(path, &isBlock);
   if (err != 0) {
      Msg_Append("msg.rawdisk.notFound", "Failed to open rawdisk %s: %s\n", path,
                 Msg_StrError(err));
      return DISK_PROBE_FAILED;
   }
   if (!isBlock) {
      Msg_Append("msg.rawdisk.notDevice", "Failed to open rawdisk %s: not a raw device.\n", path);
      return DISK_PROBE_NOT_MINE;
   }
   int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
   if (fd < 0) {
      Msg_Append("msg.rawdisk.openFailed", "Failed to open %s: %s\n", path, Msg_StrError(errno));
      return DISK_PROBE_FAILED;
   }
   DiskGeometry geo, bios;
   RawDiskGetGeometry(path, fd, &geo, &bios);

   RawDiskState *st = (RawDiskState *)calloc(1, sizeof *st);
   if (st == nullptr) {
      Msg_Append("msg.disk.outOfInfoMemory", "Out of memory for disk information.\n");
      // From the open on, a failure has to close fd, since no Disk owns it yet.
      close(fd);
      return DISK_PROBE_FAILED;
   }
   st->fd = fd;
   Disk *disk = Disk_Alloc(path, DISK_SECTOR_SIZE);
   disk->kind = DISK_KIND_RAW;
   disk->geo = geo;
   disk->biosGeo = bios;
   disk->numSectors = Clamp32((uint64_t)geo.cylinders * geo.heads * geo.sectors);
   disk->read = RawDisk_Read;
   // A disk opened read-only has no write slot, so callers must test it for null.
   disk->write = writable ? RawDisk_Write : nullptr;
   disk->close = RawDisk_Close;
   disk->getInfo = RawDisk_GetInfo;
   disk->priv = st;
   Log("DISK: ROOT RawDisk %s (%d/%d/%d) BIOS Geo (%d/%d/%d)\n", path, (int)geo.cylinders,
       (int)geo.heads, (int)geo.sectors, (int)bios.cylinders, (int)bios.heads, (int)bios.sectors);
   return disk;
}

DiskStatus
RawDisk_Read(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   return RawDiskTransfer(disk, first, count, buf, FALSE);
}

DiskStatus
RawDisk_Write(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   return RawDiskTransfer(disk, first, count, buf, TRUE);
}

void
RawDisk_Close(Disk *disk)
{
   // Unlocking needs the Disk, so it comes before anything is freed.
   if (disk->locked) {
      DiskUnlock(disk);
   }
   RawDiskState *st = (RawDiskState *)disk->priv;
   if (st != nullptr) {
      close(st->fd);
      free(st);
   }
   Disk_Free(disk);
}

// Fills info with a copied name that the receiver must free. readOnly reflects the current access
// rights to the path, not the open mode: a writable device opened for reading reports FALSE.
void
RawDisk_GetInfo(Disk *disk, DiskInfo *info)
{
   info->name = strdup(disk->name);
   if (info->name == nullptr) {
      NOT_IMPLEMENTED_TAG(RAWDISK_TAG);
   }
   info->numSectors = disk->numSectors;
   info->geo = disk->geo;
   info->generation = disk->generation;
   info->isCdrom = disk->isCdrom;
   info->isRoot = TRUE;
   info->readOnly = access(disk->name, W_OK) != 0 ? TRUE : FALSE;
   info->kind = DISK_KIND_RAW;
   info->driveType = nullptr;
}
