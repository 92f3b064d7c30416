/*
 * Disk.h --
 *
 *    The virtual disk object.  Every kind of disk (raw, plain,
 *    copy-on-write, CD-ROM, safe raw) is used through one Disk record:
 *    a name, a geometry, a generation and a table of operation slots that
 *    the kind fills in.  This module owns the record, its result codes,
 *    the disk modes, the information record, the table of kinds that an
 *    open tries in turn, the lock an open takes on the disk's file, the
 *    generic operations built on the slots and the redo-log policy.
 */
#ifndef LIB_DISK_DISK_H
#define LIB_DISK_DISK_H

#include "lib/msg/Common.h"

enum DiskKind : uint32_t {
   DISK_KIND_RAW = 1,
   DISK_KIND_PLAIN = 2,
   DISK_KIND_COW = 3,
   DISK_KIND_CDROM = 4,
   DISK_KIND_SAFERAW = 5,
};

typedef uint32_t DiskStatus;
enum : uint32_t {
   DISKSTATUS_SUCCESS = 1975,
   DISKSTATUS_CDROM_CONNECTED = 1976,
   DISKSTATUS_CDROM_CONNFAILED = 1977,
   DISKSTATUS_ACCESS_REFUSED = 1978,
   DISKSTATUS_PARTIAL_READ = 1979,
   DISKSTATUS_SEEK_ERROR = 1980,
   DISKSTATUS_READ_ERROR = 1981,
   DISKSTATUS_WRITE_ERROR = 1982,
   DISKSTATUS_NO_MEDIUM = 1983,
   DISKSTATUS_MEDIUM_CHANGED = 1984,
   DISKSTATUS_CD_READ_ERROR = 1985,
   DISKSTATUS_WRITE_PROTECTED = 1986,
};

typedef uint32_t DiskMode;
enum : uint32_t {
   DISK_MODE_PERSISTENT = 1,
   DISK_MODE_NONPERSISTENT = 2,
   DISK_MODE_UNDOABLE = 3,
   DISK_MODE_UNDOABLE_APPENDING = 4,
};

enum { DISK_SECTOR_SIZE = 512, DISK_MAX_PLAIN_EXTENTS = 16 };

struct Disk;
struct DiskInfo;

typedef bool (*DiskAccessCheckFn)(Disk *disk, uint32_t first, uint32_t *end, bool isWrite);
typedef DiskStatus (*DiskIOFn)(Disk *disk, uint32_t first, uint32_t count, void *buf);
typedef DiskStatus (*DiskPacketFn)(Disk *disk, void *packet, void *sense, void *buf);
typedef void (*DiskCloseFn)(Disk *disk);
typedef bool (*DiskDeleteFn)(Disk *disk);
typedef void (*DiskGetInfoFn)(Disk *disk, DiskInfo *info);
typedef void (*DiskMediumCheckFn)(Disk *disk, bool force);
/* Makes every sector written so far durable; a write status on failure. */
typedef DiskStatus (*DiskSyncFn)(Disk *disk);

struct DiskGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

struct Disk {
   uint32_t kind;
   char *name;
   uint32_t numSectors;
   uint32_t sectorSize;
   uint32_t sectorShift;
   DiskGeometry geo;
   DiskGeometry biosGeo;
   uint32_t generation;
   uint8_t isCdrom;
   uint8_t readOnlyMedium;
   uint8_t isRedoLog;
   uint8_t locked;
   uint8_t writeLock;
   Disk *chainedChecker;
   DiskAccessCheckFn accessCheck;
   Disk *parent;
   DiskIOFn read;
   DiskIOFn write;
   DiskPacketFn idePacket;
   DiskPacketFn scsiPacket;
   DiskCloseFn close;
   DiskDeleteFn deleteDisk;
   DiskGetInfoFn getInfo;
   DiskMediumCheckFn mediumCheck;
   DiskSyncFn sync; // null: nothing of this kind waits in a host cache
   void *priv;
};

struct DiskExtentInfo {
   char *fileName;
   uint32_t start;
   uint32_t count;
   int32_t hostBlocks; // 512-byte blocks the extent file occupies; -1 unknown
};

struct DiskInfo {
   char *name;
   uint32_t numSectors;
   DiskGeometry geo;
   uint32_t generation;
   uint8_t isCdrom;
   uint8_t isRoot;
   uint8_t readOnly;
   uint32_t kind;
   union {
      struct {
         char *parentName;
         uint32_t usedSectors;
         uint32_t consumedSectors;
         char *nodeName;
         char *description;
      } cow;
      struct {
         int32_t numExtents;
         DiskExtentInfo extents[DISK_MAX_PLAIN_EXTENTS];
      } plain;
   } u;
   char *driveType;
};

/*
 * Creation parameters.  Kind 3 makes a copy-on-write root disk; any other
 * kind a plain disk, whose own fields live in the plain kind's record that
 * begins with this head.
 */
struct DiskCreateParams {
   uint32_t kind;
   uint32_t reserveKB;
   const char *driveType;
};

/*
 * One entry of the table of disk kinds.  A probe returns a new Disk,
 * DISK_PROBE_NOT_MINE when the file is not of its kind, or DISK_PROBE_FAILED
 * when it is but could not be opened (the pending message says why).
 */
#define DISK_PROBE_NOT_MINE ((Disk *)0)
#define DISK_PROBE_FAILED ((Disk *)(intptr_t)-1)
typedef Disk *(*DiskProbeFn)(const char *path, bool writable, bool check, DiskMode mode);

struct DiskType {
   const char *name;
   DiskProbeFn probe;
};

/* The kinds that Disk_Open tries, in order, ended by an entry with no probe. */
extern const DiskType DiskTypeTable[];

/*
 * Creation of a plain disk; the plain kind fills this slot.  Until then a
 * non-copy-on-write creation fails with a message.
 */
typedef Disk *(*DiskPlainCreateFn)(const char *path, uint32_t cylinders, uint32_t heads,
                                   uint32_t sectors, const DiskCreateParams *params);
extern const DiskPlainCreateFn DiskPlainCreate;

/* What the guest's cache flush asks for: the disk's written data made durable. */
DiskStatus Disk_Sync(Disk *disk);
Disk *Disk_Alloc(const char *name, uint32_t sectorSize);
void Disk_Free(Disk *disk);

Disk *Disk_Open(const char *path, bool writable, bool writeLock, bool check, DiskMode mode);
Disk *DiskOpenInternal(const char *path, bool writable, bool writeLock, bool lock, bool check,
                       DiskMode mode);
bool DiskLock(const char *path, Disk *disk, bool writable, bool useInfoName);
int DiskLockFile(const char *diskName, const char *file, bool forReading);
bool DiskUnlock(Disk *disk);
bool DiskUnlockFile(const char *diskName, const char *lockPath, bool locked, bool forReading);

DiskInfo *Disk_GetInfo(const char *path);
void Disk_FreeInfo(DiskInfo *info);

bool Disk_Create(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                 const DiskCreateParams *params);
bool Disk_Copy(const char *newPath, const char *srcPath, const DiskCreateParams *params);
bool Disk_CreateRedoLog(const char *redoPath, const char *parentPath, uint32_t reserveKB);
bool Disk_Delete(const char *path);
const char *Disk_ModeName(DiskMode mode);

/*
 * The redo-log policy at power-on (atPowerOn) and power-off.  *diskName is
 * text from malloc; with a redo-log directory it is replaced by a newly
 * allocated absolute path and the old text freed.
 */
bool Disk_CheckRedoLog(char **diskName, char *redoName, size_t redoNameSize, DiskMode *mode,
                       bool keep, bool atPowerOn);

/*
 * Commit of a copy-on-write redo log into its parent; the commit module
 * fills this slot.  Until then a commit answer fails with a message.
 */
typedef bool (*DiskCommitFn)(Disk *redo);
extern const DiskCommitFn DiskCommit;

#endif
