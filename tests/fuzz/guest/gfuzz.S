/*
 * The guest-side fuzzer: a firmware image of our own, real mode, linked
 * for F000:0000.  From the seed at F000:FF00 it runs the count of random
 * actions at F000:FF04, each one of: a random value to a random port, a
 * read of a random port, an IDE command with a random task file on the
 * disk channel, a packet command on the CD-ROM channel, and writes to the
 * DMA controllers, the 8259 pair, the 8254, the CMOS RAM, the keyboard
 * controller, PCI configuration space and the IDE bus master.  It reports
 * "FUZZ DONE" on COM1 and halts.  Interrupts stay off: what the devices
 * do is the test, not what the guest makes of it.
 *
 * Left alone: COM1 (the report), the backdoor port, the reset ports
 * (92h, CF9h, the keyboard controller's output-port and pulse commands)
 * and the host bridge's configuration space (it maps this very code).
 */
        .code16
        .text
        .globl  rom_start
rom_start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    $0x9000, %ax
        movw    %ax, %ss
        movw    $0xFFF0, %sp
        movl    %cs:seed, %eax
        orl     $1, %eax                /* xorshift needs a state that is not 0 */
        movl    %eax, %ebp              /* EBP: the generator's state */
        movl    %cs:count, %edi         /* EDI: actions left */
        call    com1_init
        call    ide_bar_init
next:
        call    rand
        movl    %eax, %ebx
        andw    $15, %bx
        shlw    $1, %bx
        call    *%cs:actions(%bx)
        decl    %edi
        jnz     next
        movw    $msg_done, %si
        call    puts
1:      hlt
        jmp     1b

actions:
        .word   act_out, act_out, act_in, act_ide, act_ide, act_atapi, act_atapi, act_dma
        .word   act_pic, act_pit, act_cmos, act_kbc, act_pci, act_pci, act_bm, act_devin

/* EAX := the next xorshift32 value. */
rand:
        movl    %ebp, %eax
        movl    %eax, %edx
        shll    $13, %edx
        xorl    %edx, %eax
        movl    %eax, %edx
        shrl    $17, %edx
        xorl    %edx, %eax
        movl    %eax, %edx
        shll    $5, %edx
        xorl    %edx, %eax
        movl    %eax, %ebp
        ret

/* Whether the ports DX to DX+3 are all free to write: ZF clear when they are. */
port_ok:
        pushw   %dx
        movw    $4, %cx
22:     call    port_one
        jz      23f
        incw    %dx
        loop    22b
        popw    %dx
        orw     $1, %ax                 /* ZF clear */
        ret
23:     popw    %dx
        xorw    %ax, %ax                /* ZF set */
        ret

/* ZF set when DX is a port left alone. */
port_one:
        cmpw    $0x92, %dx
        je      2f
        cmpw    $0x64, %dx
        je      2f
        cmpw    $0xCF9, %dx
        je      2f
        movw    %dx, %ax
        andw    $0xFFF8, %ax
        cmpw    $0x3F8, %ax
        je      2f
        cmpw    $0xCF8, %ax
        je      2f
        cmpw    $0x5658, %ax
        je      2f
        orw     $1, %ax                 /* ZF clear */
2:      ret

/* A random value of a random size to a random port. */
act_out:
        call    rand
        movw    %ax, %dx
        call    port_ok
        jz      9f
        call    rand
        testl   $0x30000, %eax
        jz      3f
        testl   $0x10000, %eax
        jz      4f
        outb    %al, %dx
        ret
3:      outw    %ax, %dx
        ret
4:      outl    %eax, %dx
9:      ret

act_in:
        call    rand
        movw    %ax, %dx
        testl   $0x30000, %eax
        jz      3f
        inb     %dx, %al
        ret
3:      inl     %dx, %eax
        ret

/* Task file and a command on the disk channel, then some data. */
act_ide:
        call    rand
        movw    $0x1F1, %dx
        movw    $6, %cx
5:      outb    %al, %dx                /* features, count, LBA, drive/head */
        rorl    $5, %eax
        incw    %dx
        loop    5b
        movw    $0x1F6, %dx
        andb    $0x1F, %al
        orb     $0xE0, %al
        outb    %al, %dx
        call    rand
        movl    %eax, %ebx
        andw    $15, %bx
        movb    %cs:ide_cmds(%bx), %al
        testb   $0x10, %bh
        jz      6f
        movb    %bh, %al                /* now and then any command at all */
6:      movw    $0x1F7, %dx
        outb    %al, %dx
        jmp     data_words

ide_cmds:
        .byte   0x20, 0x30, 0xC4, 0xC5, 0xC8, 0xCA, 0x25, 0x35
        .byte   0xEC, 0xE7, 0xEA, 0x91, 0xEF, 0xC6, 0x40, 0x08

/* A packet command with a random packet on the CD-ROM channel. */
act_atapi:
        movw    $0x176, %dx
        movb    $0xA0, %al
        outb    %al, %dx
        call    rand
        movw    $0x171, %dx
        andb    $0x01, %al              /* PIO or DMA */
        outb    %al, %dx
        movw    $0x174, %dx             /* byte count limit */
        movb    %ah, %al
        outb    %al, %dx
        incw    %dx
        shrl    $16, %eax
        andb    $0x7F, %al
        outb    %al, %dx
        movw    $0x177, %dx
        movb    $0xA0, %al
        outb    %al, %dx
        call    rand
        movl    %eax, %ebx
        andw    $15, %bx
        movb    %cs:atapi_cmds(%bx), %bl
        movw    $0x170, %dx
        movw    $6, %cx
7:      movw    %bx, %ax                /* opcode first, then random words */
        outw    %ax, %dx
        call    rand
        movw    %ax, %bx
        loop    7b
        movw    $0x177, %dx
        inb     %dx, %al
        movw    $0x170, %dx
        jmp     data_words_at

atapi_cmds:
        .byte   0x28, 0xA8, 0x43, 0x25, 0x00, 0x03, 0x12, 0x1B
        .byte   0x5A, 0x46, 0x4A, 0x51, 0xBE, 0x2B, 0x1E, 0xBD

/* Reads or writes a few words at the data port of the channel. */
data_words:
        movw    $0x1F0, %dx
data_words_at:
        call    rand
        movw    %ax, %cx
        andw    $0x1FF, %cx
        incw    %cx
        testb   $0x80, %ah
        jz      8f
10:     outw    %ax, %dx
        loop    10b
        ret
8:      inw     %dx, %ax
        loop    8b
        ret

act_dma:
        call    rand
        movl    %eax, %ebx
        andw    $15, %bx
        movb    %cs:dma_ports(%bx), %dl
        xorb    %dh, %dh
        testb   $0x10, %bh
        jz      11f
        orb     $0x80, %dl              /* the page registers */
11:     shrl    $8, %eax
        outb    %al, %dx
        ret

dma_ports:
        .byte   0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B
        .byte   0x0C, 0x0D, 0x0E, 0x0F, 0xC0, 0xC4, 0xD0, 0xD6

act_pic:
        call    rand
        movw    $0x20, %dx
        testb   $1, %ah
        jz      12f
        movw    $0xA0, %dx
12:     testb   $2, %ah
        jz      13f
        incw    %dx
13:     outb    %al, %dx
        ret

act_pit:
        call    rand
        movw    %ax, %dx
        andw    $3, %dx
        orw     $0x40, %dx
        movb    %ah, %al
        outb    %al, %dx
        testb   $0x40, %ah
        jz      14f
        inb     $0x61, %al
        xorb    $0x03, %al              /* the speaker gate */
        outb    %al, $0x61
14:     ret

act_cmos:
        call    rand
        andb    $0x7F, %al
        outb    %al, $0x70
        testb   $1, %ah
        jz      15f
        movb    %ah, %al
        shrl    $16, %eax
        outb    %al, $0x71
        ret
15:     inb     $0x71, %al
        ret

/* Keyboard controller commands that cannot reset the processor. */
act_kbc:
        call    rand
        movl    %eax, %ebx
        andw    $15, %bx
        movb    %cs:kbc_cmds(%bx), %al
        outb    %al, $0x64
        testb   $0x10, %bh
        jz      16f
        shrl    $16, %eax
        outb    %al, $0x60
16:     inb     $0x64, %al
        inb     $0x60, %al
        ret

kbc_cmds:
        .byte   0x20, 0x60, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAD
        .byte   0xAE, 0xC0, 0xD0, 0xD2, 0xD3, 0xD4, 0xE0, 0xA1

/* PCI configuration space of bus 0, past the host bridge. */
act_pci:
        call    rand
        andl    $0x00FFFFFC, %eax
        testl   $0x0000F800, %eax       /* device 0: the host bridge */
        jnz     17f
        orl     $0x00000800, %eax
17:     andl    $0x0000FFFC, %eax
        orl     $0x80000000, %eax
        movw    $0xCF8, %dx
        outl    %eax, %dx
        call    rand
        movw    $0xCFC, %dx
        movb    %ah, %bl
        andb    $3, %bl
        addb    %bl, %dl
        testb   $0x40, %bh
        jz      18f
        inl     %dx, %eax
        ret
18:     outb    %al, %dx
        ret

/* The IDE function's bus master at C000h. */
act_bm:
        call    rand
        movw    %ax, %dx
        andw    $0x000F, %dx
        orw     $0xC000, %dx
        shrl    $8, %eax
        testb   $0x01, %ah
        jz      19f
        outl    %eax, %dx
        ret
19:     outb    %al, %dx
        ret

/* Reads of the device ports above. */
act_devin:
        call    rand
        movl    %eax, %ebx
        andw    $7, %bx
        shlw    $1, %bx
        movw    %cs:devin_ports(%bx), %dx
        inb     %dx, %al
        ret

devin_ports:
        .word   0x1F7, 0x177, 0x3F6, 0x376, 0x1F1, 0x171, 0xC002, 0xC00A

/* BAR4 of the IDE function (00:07.1) at C000h, I/O and bus master on. */
ide_bar_init:
        movl    $0x80003920, %eax
        movw    $0xCF8, %dx
        outl    %eax, %dx
        movl    $0xC001, %eax
        movw    $0xCFC, %dx
        outl    %eax, %dx
        movl    $0x80003904, %eax
        movw    $0xCF8, %dx
        outl    %eax, %dx
        movw    $0x0005, %ax
        movw    $0xCFC, %dx
        outw    %ax, %dx
        ret

#include "../../monitor-run/com1.S"

msg_done:
        .asciz  "FUZZ DONE\n"

        /* Patched by the run script: the seed and the number of actions. */
        .org    0xFF00
seed:   .long   1
count:  .long   20000

        .org    0xFFF0
        ljmp    $0xF000, $rom_start
        .org    0x10000
