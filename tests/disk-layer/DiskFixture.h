/*
 * DiskFixture.h --
 *
 *    Helpers for the disk-layer tests: a disk in memory that counts its
 *    transfers, a guest memory with a descriptor-table writer, and a
 *    DiskShared set up for a transfer.
 */
#ifndef TESTS_DISKLAYER_DISKFIXTURE_H
#define TESTS_DISKLAYER_DISKFIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "devices/disk/DiskLayer.h"

struct MemDisk {
   std::vector<uint8_t> data;
   int reads = 0, writes = 0;
   Disk *disk = nullptr;
};

/* A disk of sectors sectors filled with a pattern; freed by MemDisk_Free. */
MemDisk *MemDisk_New(uint32_t sectors, uint32_t seed);
void MemDisk_Free(MemDisk *md);

/* Pattern bytes (deterministic from the seed). */
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed);

struct PrdSpec {
   uint32_t addr;
   uint32_t bytes; // 65536 is written as 0
   bool last;
};

/* Writes the table into guest memory at the address. */
void WritePrdTable(std::vector<uint8_t> &mem, uint32_t at, const std::vector<PrdSpec> &prds);

/* A DiskShared ready for a DMA of count sectors at first over the disk. */
void SetupDMA(DiskShared *sh, Disk *disk, std::vector<uint8_t> &mem, uint32_t table, uint32_t first,
              uint32_t count, bool toMemory, bool coalesce);
void FreeShared(DiskShared *sh);

/* A fresh directory under /tmp, removed with everything in it. */
std::string MakeTempDir(const char *tag);
void RemoveTree(const std::string &dir);

#endif
