/*
 * com1.S --
 *
 *    COM1 for the test firmware images, included by each: com1_init
 *    (115200 baud, 8N1), putc (AL, waiting for the transmitter), puts
 *    (the zero-terminated text at CS:SI) and putdec (EAX in decimal).
 */
com1_init:
        movw    $0x3FB, %dx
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
        ret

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

puts:
        movb    %cs:(%si), %al
        testb   %al, %al
        jz      2f
        call    putc
        incw    %si
        jmp     puts
2:      ret

putdec:
        pushl   %eax
        pushl   %ebx
        pushl   %ecx
        pushl   %edx
        movl    $10, %ecx
        xorw    %bx, %bx
1:      xorl    %edx, %edx
        divl    %ecx
        pushw   %dx
        incw    %bx
        testl   %eax, %eax
        jnz     1b
2:      popw    %ax
        addb    $'0', %al
        call    putc
        decw    %bx
        jnz     2b
        popl    %edx
        popl    %ecx
        popl    %ebx
        popl    %eax
        ret
