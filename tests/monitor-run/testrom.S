/*
 * A small firmware image for the machine tests: real mode, linked for
 * F000:0000.  It takes timer interrupts through the 8259 pair while it
 * halts, reads the clock from the CMOS RAM, and reports on COM1:
 *   "ROM PASS ticks=NN rtc=HH:MM:SS" and halts with interrupts off.
 */
        .code16
        .text
        .globl  rom_start
rom_start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %ss
        movw    $0x7000, %sp
        movw    $0, 0x500               /* tick count */
        movw    $irq0, 0x20             /* vector 8: the timer */
        movw    $0xF000, 0x22

        movb    $0x11, %al              /* master 8259: vectors 8..15 */
        outb    %al, $0x20
        movb    $0x08, %al
        outb    %al, $0x21
        movb    $0x04, %al
        outb    %al, $0x21
        movb    $0x01, %al
        outb    %al, $0x21
        movb    $0xFE, %al              /* only IRQ 0 */
        outb    %al, $0x21
        movb    $0x11, %al              /* slave: vectors 0x70..0x77, all masked */
        outb    %al, $0xA0
        movb    $0x70, %al
        outb    %al, $0xA1
        movb    $0x02, %al
        outb    %al, $0xA1
        movb    $0x01, %al
        outb    %al, $0xA1
        movb    $0xFF, %al
        outb    %al, $0xA1

        movb    $0x34, %al              /* counter 0, mode 2, 100 Hz */
        outb    %al, $0x43
        movb    $0x9C, %al
        outb    %al, $0x40
        movb    $0x2E, %al
        outb    %al, $0x40

        call    com1_init               /* COM1: 115200 baud, 8N1 */

        movb    $0x0B, %al              /* the clock in 24-hour BCD, as a BIOS sets it */
        outb    %al, $0x70
        inb     $0x71, %al
        orb     $0x02, %al
        andb    $0xFB, %al
        movb    %al, %ah
        movb    $0x0B, %al
        outb    %al, $0x70
        movb    %ah, %al
        outb    %al, $0x71

        sti
1:      hlt
        cmpw    $10, 0x500
        jb      1b
        cli

        movw    $msg_pass, %si
        call    puts
        movzwl  0x500, %eax
        call    putdec
        movw    $msg_rtc, %si
        call    puts
        movb    $4, %al
        call    putcmos
        movb    $':', %al
        call    putc
        movb    $2, %al
        call    putcmos
        movb    $':', %al
        call    putc
        movb    $0, %al
        call    putcmos
        movb    $'\n', %al
        call    putc
2:      hlt
        jmp     2b

/* The timer: count and acknowledge. */
irq0:
        pushw   %ax
        incw    %ss:0x500
        movb    $0x20, %al
        outb    %al, $0x20
        popw    %ax
        iret

#include "com1.S"

/* CMOS register AL, a BCD byte, as two digits. */
putcmos:
        outb    %al, $0x70
        inb     $0x71, %al
        movb    %al, %ah
        shrb    $4, %al
        addb    $'0', %al
        call    putc
        movb    %ah, %al
        andb    $0x0F, %al
        addb    $'0', %al
        call    putc
        ret

msg_pass:
        .asciz  "ROM PASS ticks="
msg_rtc:
        .asciz  " rtc="

        /* The reset vector at F000:FFF0. */
        .org    0xFFF0
        ljmp    $0xF000, $rom_start
        .org    0x10000
