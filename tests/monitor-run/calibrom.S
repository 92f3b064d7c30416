/*
 * A firmware image that calibrates the TSC against the 8254 as Linux's
 * slow path does: counter 2 in mode 0 counts down 10 ms while a loop reads
 * the TSC between looks at the counter's output (port 0x61 bit 5).  An
 * attempt holds when the loop ran at least 1000 times and its longest
 * step between two TSC readings is at most ten times its shortest.  Ten
 * attempts; COM1 gets a line "count shortest longest" for each, then
 * "CALIB PASS" when all held, else "CALIB FAIL".
 */
#define LATCH   11932                   /* 1193182 Hz / 100 */
#define ATTEMPTS 10
#define PREV    0x600                   /* variables at 0:0x600 */
#define SHORT   0x604
#define LONG    0x608
#define COUNT   0x60C
#define HELD    0x610
        .code16
        .text
        .globl  rom_start
rom_start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %ss
        movw    $0x7000, %sp
        call    com1_init
        movl    $0, HELD
        movw    $ATTEMPTS, %di
attempt:
        inb     $0x61, %al              /* gate 2 high, speaker off */
        andb    $0xFD, %al
        orb     $1, %al
        outb    %al, $0x61
        movb    $0xB0, %al              /* counter 2, mode 0, binary */
        outb    %al, $0x43
        movb    $(LATCH & 0xFF), %al
        outb    %al, $0x42
        movb    $(LATCH >> 8), %al
        outb    %al, $0x42
        rdtsc
        movl    %eax, PREV
        movl    $0xFFFFFFFF, SHORT
        movl    $0, LONG
        movl    $0, COUNT
1:      inb     $0x61, %al
        testb   $0x20, %al
        jnz     4f
        rdtsc
        movl    %eax, %ebx
        subl    PREV, %eax
        movl    %ebx, PREV
        cmpl    SHORT, %eax
        jae     2f
        movl    %eax, SHORT
2:      cmpl    LONG, %eax
        jbe     3f
        movl    %eax, LONG
3:      incl    COUNT
        jmp     1b
4:      movl    COUNT, %eax
        call    putdec
        movb    $' ', %al
        call    putc
        movl    SHORT, %eax
        call    putdec
        movb    $' ', %al
        call    putc
        movl    LONG, %eax
        call    putdec
        movb    $'\n', %al
        call    putc
        cmpl    $1000, COUNT
        jb      5f
        movl    SHORT, %eax
        movl    $10, %ecx
        mull    %ecx
        jc      5f
        cmpl    LONG, %eax
        jb      5f
        incl    HELD
5:      decw    %di
        jnz     attempt
        movw    $msg_pass, %si
        cmpl    $ATTEMPTS, HELD
        je      6f
        movw    $msg_fail, %si
6:      call    puts
7:      hlt
        jmp     7b

#include "com1.S"

msg_pass:
        .asciz  "CALIB PASS\n"
msg_fail:
        .asciz  "CALIB FAIL\n"

        .org    0xFFF0
        ljmp    $0xF000, $rom_start
        .org    0x10000
