/*
 * NbdMapDiskTypes.cpp --
 *
 *    The mapping tool's table of disk kinds.  It keeps the library's
 *    order of kinds, but only the copy-on-write kind opens files: the
 *    others answer "not mine", so a raw or plain disk never reaches the
 *    host devices through this tool.  Linked as an object, this unit
 *    stands in for the library's own table unit (same three symbols).
 */
#include "lib/disk/COWDisk.h"
#include "lib/disk/Disk.h"

namespace {

Disk *
NbdMapNotMine(const char *, bool, bool, DiskMode)
{
   return DISK_PROBE_NOT_MINE;
}

} // namespace

const DiskType DiskTypeTable[] = {
   {"raw", NbdMapNotMine},   {"saferaw", NbdMapNotMine}, {"cow", COWDisk_Probe},
   {"plain", NbdMapNotMine}, {nullptr, nullptr},
};

/* Plain disks cannot be made by the tool. */
const DiskPlainCreateFn DiskPlainCreate = nullptr;

/* Committing a redo log stays the library's. */
const DiskCommitFn DiskCommit = COWDisk_Commit;
