/*
 * kyxnet-probe.c --
 *
 *    A guest program that drives the paravirtual ethernet adapter from
 *    user space (the guest runs it as root at boot): it finds the PCI
 *    function, places a driver data area and receive buffers in locked
 *    pages whose physical addresses it reads from /proc/self/pagemap,
 *    first feeds the adapter hostile areas, entries and frames, then
 *    exchanges broadcast frames with the probe on the other machine
 *    ("a" and "b") and checks every byte of what it receives.
 *
 *    It polls; the interrupt line register is set to 0xFF so the adapter
 *    drives no line that no driver would answer.
 *    Output: "E2E kyx ..." lines; exit status 0 on success.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define MAGIC 0xBABE8642u
#define ENTRIES 16
#define FRAME_TYPE 0x88B5
#define PAYLOAD 200
#define FRAME_LEN (14 + 12 + PAYLOAD)
#define WANT 20

struct area {
   uint32_t magic, rxLimit, rxIndex, txAddr, txLength;
   uint8_t flags, unused[3];
   uint32_t ladrf[2];
   struct {
      uint32_t status, buffer, unused, length;
   } rx[ENTRIES];
};

static uint16_t base;
static volatile struct area *area;
static uint32_t areaPhys, txPhys, bufPhys[ENTRIES];
static uint8_t *txBuf, *bufs[ENTRIES];
static uint8_t mac[6];
static char side;

static uint32_t
cfg_read(int dev, int reg)
{
   outl(0x80000000u | (uint32_t)dev << 11 | (uint32_t)reg, 0xCF8);
   return inl(0xCFC);
}

static void
cfg_write(int dev, int reg, uint32_t v)
{
   outl(0x80000000u | (uint32_t)dev << 11 | (uint32_t)reg, 0xCF8);
   outl(v, 0xCFC);
}

static double
now(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

static uint32_t
phys_of(void *p)
{
   int fd = open("/proc/self/pagemap", O_RDONLY);
   uint64_t e = 0;
   if (fd < 0 || pread(fd, &e, 8, (off_t)((uintptr_t)p / 4096) * 8) != 8 || !(e >> 63)) {
      printf("E2E kyx FAIL: no physical address for %p\n", p);
      exit(1);
   }
   close(fd);
   return (uint32_t)((e & ((1ull << 55) - 1)) * 4096 + (uintptr_t)p % 4096);
}

static void
setup_area(void)
{
   memset((void *)area, 0, sizeof *area);
   area->magic = MAGIC;
   for (int i = 0; i < ENTRIES; i++) {
      area->rx[i].buffer = bufPhys[i];
   }
   area->rxLimit = ENTRIES;
   area->flags = 2; /* broadcast */
   outl(areaPhys, base + 0);
   outb(4, base + 8);
}

static void
send_frame(uint32_t seq, uint32_t got)
{
   memset(txBuf, 0xFF, 6);
   memcpy(txBuf + 6, mac, 6);
   txBuf[12] = FRAME_TYPE >> 8;
   txBuf[13] = FRAME_TYPE & 0xFF;
   memcpy(txBuf + 14, "KYX", 3);
   txBuf[17] = (uint8_t)side;
   memcpy(txBuf + 18, &seq, 4);
   memcpy(txBuf + 22, &got, 4);
   for (int i = 0; i < PAYLOAD; i++) {
      txBuf[26 + i] = (uint8_t)(seq + i);
   }
   area->txAddr = txPhys;
   area->txLength = FRAME_LEN;
   outl(0, base + 4);
}

static void
hostile(void)
{
   /* An area outside guest memory, and one running past its end. */
   outl(0xFFFFF000u, base + 0);
   outl(0, base + 4);
   outb(7, base + 8);
   outl(0xFFFFFFF0u, base + 0);
   outl(0, base + 4);
   outb(6, base + 8);
   setup_area();
   /* Frames outside memory, too long, at address 0, with a wrong magic. */
   area->txAddr = 0xFFFFFF00u;
   area->txLength = 0x1000;
   outl(0, base + 4);
   area->txAddr = txPhys;
   area->txLength = 0xFFFFFFFFu;
   outl(0, base + 4);
   area->txLength = 100000;
   outl(0, base + 4);
   area->txAddr = 0;
   outl(0, base + 4);
   area->magic = 0x12345678u;
   area->txAddr = txPhys;
   area->txLength = FRAME_LEN;
   outl(0, base + 4);
   area->magic = MAGIC;
   /* Receive entries whose buffers lie outside memory, and an index whose
    * entry would lie far past the area; frames arrive meanwhile. */
   area->rx[0].buffer = 0xFFFFF800u;
   area->rxIndex = 0;
   area->rxLimit = 1;
   usleep(500000);
   area->rxIndex = 0x0FFFFFF0u;
   area->rxLimit = 0x7FFFFFFFu;
   usleep(500000);
   outb(1, base + 8);
   printf("E2E kyx hostile done\n");
   fflush(stdout);
}

int
main(int argc, char **argv)
{
   side = argc > 1 ? argv[1][0] : 'a';
   if (iopl(3) != 0) {
      printf("E2E kyx FAIL: iopl\n");
      return 1;
   }
   int dev = -1;
   for (int d = 0; d < 32 && dev < 0; d++) {
      if (cfg_read(d, 0) == (0x0720u << 16 | 0x1A7Eu)) {
         dev = d;
      }
   }
   if (dev < 0) {
      printf("E2E kyx FAIL: no paravirtual adapter on the bus\n");
      return 1;
   }
   base = (uint16_t)(cfg_read(dev, 0x10) & 0xFFF0);
   cfg_write(dev, 0x3C, (cfg_read(dev, 0x3C) & ~0xFFu) | 0xFF);
   cfg_write(dev, 0x04, 0x5);
   for (int i = 0; i < 6; i++) {
      mac[i] = inb(base + 12 + i);
   }
   printf("E2E kyx side %c device %d ports 0x%x mac %02x:%02x:%02x:%02x:%02x:%02x\n", side, dev,
          base, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
   uint8_t *mem = mmap(NULL, 16 * 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE | MAP_LOCKED, -1, 0);
   if (mem == MAP_FAILED || mlock(mem, 16 * 4096) != 0) {
      printf("E2E kyx FAIL: no locked memory\n");
      return 1;
   }
   memset(mem, 0, 16 * 4096);
   area = (volatile struct area *)mem;
   areaPhys = phys_of(mem);
   txBuf = mem + 4096;
   txPhys = phys_of(txBuf);
   for (int i = 0; i < ENTRIES; i++) {
      bufs[i] = mem + 2 * 4096 + (size_t)i * 2048;
      bufPhys[i] = phys_of(bufs[i]);
   }
   hostile();
   setup_area();

   uint32_t seq = 0, got = 0, peerGot = 0, done = 0;
   double start = now(), next = 0, finishAt = 0;
   while (now() - start < 180) {
      if (now() >= next) {
         send_frame(seq++, got);
         next = now() + 0.02;
      }
      while (done < area->rxIndex) {
         volatile uint8_t *f = bufs[done];
         uint32_t len = area->rx[done].length;
         if (area->rx[done].status == 1 && len >= FRAME_LEN + 4 && f[12] == (FRAME_TYPE >> 8) &&
             f[13] == (FRAME_TYPE & 0xFF) && memcmp((const void *)(f + 14), "KYX", 3) == 0 &&
             f[17] != (uint8_t)side) {
            uint32_t s, pg;
            memcpy(&s, (const void *)(f + 18), 4);
            memcpy(&pg, (const void *)(f + 22), 4);
            for (int i = 0; i < PAYLOAD; i++) {
               if (f[26 + i] != (uint8_t)(s + i)) {
                  printf("E2E kyx FAIL: frame %u byte %d is %u\n", s, i, f[26 + i]);
                  return 1;
               }
            }
            for (uint32_t i = FRAME_LEN; i < len; i++) {
               if (f[i] != 0) {
                  printf("E2E kyx FAIL: frame %u checksum field byte %u is %u\n", s, i, f[i]);
                  return 1;
               }
            }
            got++;
            peerGot = pg > peerGot ? pg : peerGot;
         }
         area->rx[done].status = 0;
         done++;
      }
      if (done == ENTRIES) {
         done = 0;
         area->rxIndex = 0;
      }
      outb(1, base + 8);
      if (got >= WANT && peerGot >= WANT && finishAt == 0) {
         finishAt = now() + 2; /* let the other side see our count */
      }
      if (finishAt != 0 && now() >= finishAt) {
         printf("E2E kyx exchanged sent %u received %u\n", seq, got);
         return 0;
      }
      usleep(2000);
   }
   printf("E2E kyx FAIL: received %u frames, the other side %u\n", got, peerGot);
   return 1;
}
