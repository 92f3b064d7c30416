/*
 * entry.S --
 *
 *    The first bytes of the monitor image, at 0x10000 of the monitor's
 *    window.  The entry jumps over a 32-byte header that the driver side
 *    reads before it calls anything:
 *
 *       0   jump to offset 32 (padded with int3)
 *       8   "OSTRELMN"
 *      16   u32 header version (1)
 *      20   u32 linear base of the window the image is linked for
 *      24   u32 end of the image (with its zero-filled data), as an
 *           offset from that base
 *      28   u32 header size (32)
 *
 *    The entry takes no argument and returns (System V x86-64 calling
 *    form) the address of the monitor's entry table, a VmmEntryOps
 *    record, or null when the image carries no run loop.
 */
   .section .text.entry,"ax",@progbits
   .globl MonitorImageStart
   .type MonitorImageStart,@function
MonitorImageStart:
   jmp 1f
   .balign 8, 0xcc
   .ascii "OSTRELMN"
   .long 1
   .long __monitor_window_base
   .long __monitor_image_size
   .long 32
1:
   jmp VmmImage_Entry
   .size MonitorImageStart, . - MonitorImageStart

   .section .note.GNU-stack,"",@progbits
