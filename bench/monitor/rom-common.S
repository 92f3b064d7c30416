/*
 * rom-common.S --
 *
 *    The frame of every benchmark firmware image: real mode, linked for
 *    F000:0000.  It sets up a stack and COM1 (115200 baud, 8N1), calls
 *    bench_setup, prints "BENCH <name> start", calls bench_run (the
 *    including file's loop), prints "BENCH <name> end count=<EAX>" and
 *    halts with interrupts off.
 *
 *    The including file defines bench_setup and bench_run (EAX: the
 *    operations done) and ends with ROM_TAIL, which places the reset
 *    vector.  The name comes from -DBENCH_NAME=<name>.  Helpers: putc,
 *    puts, putdec, putprogress and pic_init, which points vector 8 (the
 *    timer) at a handler that counts in the double word at 0:0x500.
 */
#define BENCH_STR2(x) #x
#define BENCH_STR(x) BENCH_STR2(x)
        .code16
        .text
        .globl  rom_start
rom_start:
        cli
        cld
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $0x7000, %esp

        movw    $0x3FB, %dx             /* COM1: divisor latch 1, 8N1 */
        movb    $0x80, %al
        outb    %al, %dx
        movw    $0x3F8, %dx
        movb    $1, %al
        outb    %al, %dx
        movw    $0x3F9, %dx
        xorb    %al, %al
        outb    %al, %dx
        movw    $0x3FB, %dx
        movb    $0x03, %al
        outb    %al, %dx

        call    bench_setup
        movw    $msg_bench, %si
        call    puts
        movw    $bench_name, %si
        call    puts
        movw    $msg_start, %si
        call    puts

        call    bench_run
        cli
        pushl   %eax

        movw    $msg_bench, %si
        call    puts
        movw    $bench_name, %si
        call    puts
        movw    $msg_end, %si
        call    puts
        popl    %eax
        call    putdec
        movb    $'\n', %al
        call    putc
rom_halt:
        hlt
        jmp     rom_halt

/* "BENCH <name> progress count=<EAX>", for loops that report on the way. */
putprogress:
        pushw   %si
        pushl   %eax
        movw    $msg_bench, %si
        call    puts
        movw    $bench_name, %si
        call    puts
        movw    $msg_progress, %si
        call    puts
        popl    %eax
        call    putdec
        movb    $'\n', %al
        call    putc
        popw    %si
        ret

/* One character to COM1, waiting for the transmitter. */
putc:
        pushw   %dx
        pushw   %ax
        movw    $0x3FD, %dx
1:      inb     %dx, %al
        testb   $0x20, %al
        jz      1b
        popw    %ax
        movw    $0x3F8, %dx
        outb    %al, %dx
        popw    %dx
        ret

/* The zero-terminated text at CS:SI. */
puts:
        movb    %cs:(%si), %al
        testb   %al, %al
        jz      1f
        call    putc
        incw    %si
        jmp     puts
1:      ret

/* EAX in decimal. */
putdec:
        pushl   %eax
        pushl   %ecx
        pushl   %edx
        movl    $10, %ecx
        xorw    %si, %si                /* digits pushed */
1:      xorl    %edx, %edx
        divl    %ecx
        pushw   %dx
        incw    %si
        testl   %eax, %eax
        jnz     1b
2:      popw    %ax
        addb    $'0', %al
        call    putc
        decw    %si
        jnz     2b
        popl    %edx
        popl    %ecx
        popl    %eax
        ret

/* The 8259 pair: master at vectors 8..15 with only IRQ 0 open, the slave
 * at 0x70..0x77 all masked; the timer vector counts in 0:0x500.  A
 * processor with a local APIC comes out of reset with its LINT0 masked,
 * which keeps the 8259's requests out: as a PC firmware does, the APIC is
 * set up for virtual wire mode (LINT0 external, LINT1 NMI), through FS
 * made flat for the moment in protected mode. */
pic_init:
        movl    $1, %eax
        cpuid
        testl   $0x200, %edx
        jz      1f
        lgdtl   %cs:gdt_desc
        movl    %cr0, %eax
        orb     $1, %al
        movl    %eax, %cr0
        movw    $0x08, %bx
        movw    %bx, %fs
        andb    $0xFE, %al
        movl    %eax, %cr0
        movl    $0xFEE00000, %ebx
        movl    $0x1FF, %fs:0xF0(%ebx)          /* on, spurious vector 0xFF */
        movl    $0x700, %fs:0x350(%ebx)         /* LINT0: external interrupt */
        movl    $0x400, %fs:0x360(%ebx)         /* LINT1: NMI */
1:
        movl    $0, 0x500
        movw    $timer_irq, 0x20
        movw    $0xF000, 0x22
        movb    $0x11, %al
        outb    %al, $0x20
        movb    $0x08, %al
        outb    %al, $0x21
        movb    $0x04, %al
        outb    %al, $0x21
        movb    $0x01, %al
        outb    %al, $0x21
        movb    $0xFE, %al
        outb    %al, $0x21
        movb    $0x11, %al
        outb    %al, $0xA0
        movb    $0x70, %al
        outb    %al, $0xA1
        movb    $0x02, %al
        outb    %al, $0xA1
        movb    $0x01, %al
        outb    %al, $0xA1
        movb    $0xFF, %al
        outb    %al, $0xA1
        ret

/* The timer: count and acknowledge. */
timer_irq:
        pushw   %ax
        incl    %ss:0x500
        movb    $0x20, %al
        outb    %al, $0x20
        popw    %ax
        iret

        .balign 8
gdt:
        .quad   0
        .quad   0x008F92000000FFFF      /* flat data, 4 GB */
gdt_desc:
        .word   15
        .long   gdt + 0xF0000

bench_name:
        .asciz  BENCH_STR(BENCH_NAME)
msg_bench:
        .asciz  "BENCH "
msg_start:
        .asciz  " start\n"
msg_end:
        .asciz  " end count="
msg_progress:
        .asciz  " progress count="

/* The reset vector at F000:FFF0 and the 64 KB end. */
#define ROM_TAIL                        \
        .org    0xFFF0;                 \
        ljmp    $0xF000, $rom_start;    \
        .org    0x10000
