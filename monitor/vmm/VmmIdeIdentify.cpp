/*
 * VmmIdeIdentify.cpp --
 *
 *    The identify data of the drives: IDENTIFY DEVICE for hard disks and
 *    IDENTIFY PACKET DEVICE for CD-ROMs, as an ATA-4 era drive answers
 *    them, with 48-bit addresses for disks; both kinds offer DMA.
 *    The words that commands change (current geometry, multiple count,
 *    selected transfer mode) are updated in place.
 */
#include <cstring>

#include "monitor/vmm/VmmIdeInt.h"

namespace {

const char kDiskModel[] = "Ostrel Virtual IDE Hard Drive  ";
const char kCdromModel[] = "Ostrel Virtual IDE CDROM Drive ";
static_assert(sizeof kDiskModel == 32 && sizeof kCdromModel == 32, "model texts are 31 characters");

enum : uint32_t {
   MAX_CHS_CYLINDERS = 16383,
   DEFAULT_HEADS = 16,
   DEFAULT_SECTORS = 63,
};

void
IdSet(VmmIdeDrive *drv, unsigned w, uint16_t v)
{
   drv->driveid[2 * w] = (uint8_t)v;
   drv->driveid[2 * w + 1] = (uint8_t)(v >> 8);
}

/* An ATA string: two characters a word, the first in the high byte,
 * space-padded to the field. */
void
IdString(VmmIdeDrive *drv, unsigned firstWord, unsigned words, const char *text)
{
   unsigned len = 0;
   while (len < 2 * words && text[len] != '\0') {
      len++;
   }
   for (unsigned i = 0; i < 2 * words; i++) {
      char ch = i < len ? text[i] : ' ';
      drv->driveid[2 * firstWord + (i ^ 1)] = (uint8_t)ch;
   }
}

void
IdCommon(VmmIdeDrive *drv, unsigned ch, unsigned d)
{
   char serial[] = "OSTREL00000000000000";
   serial[18] = (char)('0' + ch);
   serial[19] = (char)('0' + d);
   IdString(drv, 10, 10, serial);
   IdString(drv, 23, 4, "1.00");
   IdSet(drv, 64, 0x0003); // PIO modes 3 and 4
   for (unsigned w = 65; w <= 68; w++) {
      IdSet(drv, w, 120); // cycle times
   }
}

void
IdBuildDisk(VmmIdeDrive *drv, uint32_t cylinders, uint32_t heads, uint32_t sectors,
            uint64_t capacity)
{
   uint32_t cap28 = capacity > 0x0FFFFFFFu ? 0x0FFFFFFFu : (uint32_t)capacity;
   IdSet(drv, 0, 0x0040); // fixed disk
   IdSet(drv, 1, (uint16_t)cylinders);
   IdSet(drv, 3, (uint16_t)heads);
   /* The unformatted track and sector sizes of older drives: firmware
    * takes its transfer block size from word 5. */
   IdSet(drv, 4, (uint16_t)(IDE_SECTOR * sectors));
   IdSet(drv, 5, IDE_SECTOR);
   IdSet(drv, 6, (uint16_t)sectors);
   IdSet(drv, 20, 3);   // buffer type
   IdSet(drv, 21, 512); // buffer size
   IdSet(drv, 22, 4);   // ECC bytes
   IdString(drv, 27, 20, kDiskModel);
   IdSet(drv, 47, 0x8000 | IDE_MAX_MULTIPLE);
   IdSet(drv, 48, 1);      // double-word I/O
   IdSet(drv, 49, 0x0B00); // IORDY, LBA, DMA
   IdSet(drv, 50, 0x4000);
   IdSet(drv, 51, 0x0200); // PIO timing mode 2
   IdSet(drv, 52, 0x0200);
   IdSet(drv, 53, 0x0007); // words 54-58, 64-70 and 88 valid
   IdSet(drv, 60, (uint16_t)cap28);
   IdSet(drv, 61, (uint16_t)(cap28 >> 16));
   IdSet(drv, 80, 0x007E); // ATA-1 to ATA-6
   IdSet(drv, 82, 0x4068); // NOP, look-ahead, write cache, power management
   IdSet(drv, 83, 0x7400); // FLUSH CACHE (EXT), 48-bit addresses
   IdSet(drv, 84, 0x4000);
   IdSet(drv, 85, 0x4068);
   IdSet(drv, 86, 0x3400);
   IdSet(drv, 87, 0x4000);
   IdSet(drv, 93, 0x4001);
   for (unsigned i = 0; i < 4; i++) {
      IdSet(drv, 100 + i, (uint16_t)(capacity >> (16 * i)));
   }
}

void
IdBuildCdrom(VmmIdeDrive *drv)
{
   IdSet(drv, 0, 0x85C0); // packet device, CD-ROM, removable, 12-byte packets
   IdString(drv, 27, 20, kCdromModel);
   IdSet(drv, 49, 0x0B00); // IORDY, LBA, DMA
   IdSet(drv, 53, 0x0006); // words 64-70 and 88 valid
   IdSet(drv, 80, 0x001E); // ATA/ATAPI-1 to 4
   IdSet(drv, 82, 0x4010); // NOP, PACKET
   IdSet(drv, 83, 0x4000);
   IdSet(drv, 84, 0x4000);
   IdSet(drv, 85, 0x4010);
   IdSet(drv, 87, 0x4000);
   IdSet(drv, 63, 0x0007); // multiword DMA modes 0-2, none selected
   IdSet(drv, 88, 0x0007); // Ultra DMA modes 0-2, none selected
}

} // namespace

uint8_t
IdeMultiple(const VmmIdeDrive *drv)
{
   uint16_t w = IdeIdWord(drv, 59);
   uint8_t n = (w & 0x0100) ? (uint8_t)w : 0;
   return n <= IDE_MAX_MULTIPLE && (n & (n - 1)) == 0 ? n : 0;
}

uint16_t
IdeIdWord(const VmmIdeDrive *drv, unsigned w)
{
   return w < 256 ? (uint16_t)(drv->driveid[2 * w] | drv->driveid[2 * w + 1] << 8) : 0;
}

void
IdeBuildIdentify(VmmIdeChannel *c, unsigned d, bool atapi, uint32_t cylinders, uint32_t heads,
                 uint32_t sectors)
{
   VmmIdeDrive *drv = &c->drive[d];
   memset(drv->driveid, 0, sizeof drv->driveid);
   IdCommon(drv, IdeChanIndex(c), d);
   if (atapi) {
      c->priv.capacity[d] = 0;
      IdBuildCdrom(drv);
      return;
   }
   uint64_t capacity = (uint64_t)cylinders * heads * sectors;
   if (capacity > 0xFFFFFFFFu) {
      capacity = 0xFFFFFFFFu; // user level addresses sectors with 32 bits
   }
   c->priv.capacity[d] = (uint32_t)capacity;
   /* The default translation: the drive's own when it fits the identify
    * fields, else 16 heads of 63 sectors. */
   uint32_t h = heads, s = sectors;
   if (h == 0 || h > 16 || s == 0 || s > 63) {
      h = DEFAULT_HEADS;
      s = DEFAULT_SECTORS;
   }
   uint64_t cyl = capacity / (h * s);
   if (cyl > MAX_CHS_CYLINDERS) {
      cyl = MAX_CHS_CYLINDERS;
   }
   IdBuildDisk(drv, (uint32_t)cyl, h, s, capacity);
   IdeIdentifySetCurrent(drv, h, s, (uint32_t)capacity);
   IdeIdentifySetModes(drv, IDE_MAX_MULTIPLE, 0);
}

void
IdeIdentifySetCurrent(VmmIdeDrive *drv, uint32_t heads, uint32_t sectors, uint32_t capacity)
{
   uint64_t cyl = heads != 0 && sectors != 0 ? capacity / (heads * sectors) : 0;
   if (cyl > 65535) {
      cyl = 65535;
   }
   uint32_t current = (uint32_t)(cyl * heads * sectors);
   IdSet(drv, 54, (uint16_t)cyl);
   IdSet(drv, 55, (uint16_t)heads);
   IdSet(drv, 56, (uint16_t)sectors);
   IdSet(drv, 57, (uint16_t)current);
   IdSet(drv, 58, (uint16_t)(current >> 16));
}

void
IdeIdentifySetModes(VmmIdeDrive *drv, uint8_t multiple, uint8_t xferMode)
{
   if (!drv->atapi) {
      IdSet(drv, 59, (uint16_t)(0x0100 | multiple));
   }
   uint16_t mw = 0x0007, udma = 0x0007;
   if ((xferMode & 0xF8) == 0x20) {
      mw = (uint16_t)(mw | 0x100u << (xferMode & 7));
   } else if ((xferMode & 0xF8) == 0x40) {
      udma = (uint16_t)(udma | 0x100u << (xferMode & 7));
   }
   IdSet(drv, 63, mw);
   IdSet(drv, 88, udma);
}
