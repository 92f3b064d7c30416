/*
 * Partition.h --
 *
 *    Reads the partition structure of a PC disk through a sector reader
 *    given by the caller: the primary partitions of the master boot
 *    record, the logical partitions of the extended chain and the
 *    partitions of BSD disklabels inside BSD slices.  The result is one
 *    list for the process, replaced by every scan.
 */
#ifndef LIB_DISK_PARTITION_H
#define LIB_DISK_PARTITION_H

#include "lib/msg/Common.h"

enum {
   LOOP_SRV_MAX_PARTITIONS = 32,
   PARTITION_FIRST_LOGICAL = 5,
};

enum : uint32_t {
   PARTITION_TABLE_BIOS = 0,
   PARTITION_TABLE_BSD = 1,
};

struct PartitionEntry {
   int32_t number;     // 1 to 4 for slots of the master boot record, then from 5
   uint32_t container; // 1 for an extended partition or a BSD slice
   uint32_t tableKind; // PARTITION_TABLE_BIOS or PARTITION_TABLE_BSD
   uint32_t typeId;    // BIOS type byte or BSD file system type
   uint32_t start;     // first sector, from the start of the disk
   uint32_t numSectors;
};
static_assert(sizeof(PartitionEntry) == 24, "six 32-bit words");

/*
 * Fills buf with count 512-byte sectors from first; TRUE, or FALSE with a
 * pending message.
 */
typedef bool (*PartitionReader)(void *context, uint32_t first, uint32_t count, void *buf);

bool Partition_Scan(PartitionReader reader, void *context);
int Partition_Count(void);
const PartitionEntry *Partition_Get(int index);
const PartitionEntry *Partition_Find(int number);
const char *Partition_TypeName(uint32_t tableKind, uint32_t typeId);
const char *Partition_KindName(uint32_t tableKind);
void Partition_Dump(int fd, bool dataOnly);

/* A reader over a host descriptor; context points to the descriptor (int). */
bool FdReader(void *context, uint32_t first, uint32_t count, void *buf);

#endif
