/*
 * timer.S -- timer interrupts: the 8254's counter 0 in mode 2 at
 *   -DDIVISOR=<d>          its reload (1193182 / d interrupts a second),
 *   -DBENCH_COUNT=<n>      interrupts to take (a multiple of ten),
 *   -DBUSY                 spinning on the count instead of halting
 *                          between interrupts,
 *   -DWARMUP=<s>           the timer runs that many seconds of the CMOS
 *                          clock before the start line, so that the run
 *                          sees the steady state rather than the first
 *                          seconds after the counter was programmed.
 * Every tenth of the way it prints "BENCH <name> progress count=<k>", so
 * that a machine which falls far behind still shows how far it came.
 */
#include "rom-common.S"

bench_setup:
        call    pic_init
        movb    $0x34, %al
        outb    %al, $0x43
        movb    $(DIVISOR & 0xFF), %al
        outb    %al, $0x40
        movb    $(DIVISOR >> 8), %al
        outb    %al, $0x40
#ifdef WARMUP
        sti
        movw    $WARMUP, %cx
        call    rtc_seconds
        movb    %al, %bl
1:
#ifndef BUSY
        hlt
#endif
        call    rtc_seconds
        cmpb    %al, %bl
        je      1b
        movb    %al, %bl
        loop    1b
        cli
#endif
        ret

/* AL: the seconds register of the CMOS clock. */
rtc_seconds:
        movb    $0x00, %al
        outb    %al, $0x70
        inb     $0x71, %al
        ret

bench_run:
        movl    $BENCH_COUNT / 10, %edi         /* next progress line */
        movl    $0, 0x500
        sti
1:
#ifndef BUSY
        hlt
#endif
        movl    0x500, %eax
        cmpl    %edi, %eax
        jb      1b
        cmpl    $BENCH_COUNT, %eax
        jae     2f
        addl    $BENCH_COUNT / 10, %edi
        call    putprogress
        jmp     1b
2:      cli
        movl    0x500, %eax
        ret

ROM_TAIL
