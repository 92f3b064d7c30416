/*
 * stub.S --
 *
 *    Start-up stub of the firmware image, entered from the reset vector
 *    at F000:C000 in real mode.  It writes what the system BIOS expects
 *    from the machine's CMOS set-up: the memory sizes (from the host
 *    bridge's memory-size register, PCI 0:0.0 offset 0x64, in 4 MB
 *    units), a default boot order, then the checksum, and goes on at the
 *    BIOS's own entry F000:E05B.  It uses no data of its own and a
 *    stack in low RAM.
 */
        .code16
        .text
        .globl  stub_start
stub_start:
        cli
        cld
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $0x7000, %sp
        /* Memory size in 4 MB units: register 0x64, else 0x80. */
        movl    $0x80000064, %eax
        movw    $0xCF8, %dx
        outl    %eax, %dx
        movw    $0xCFC, %dx
        inl     %dx, %eax
        testb   %al, %al
        jnz     1f
        movl    $0x80000080, %eax
        movw    $0xCF8, %dx
        outl    %eax, %dx
        movw    $0xCFC, %dx
        inl     %dx, %eax
1:      movzbl  %al, %ebx
        shll    $12, %ebx               /* EBX := total memory in KB */

        /* 0x17/0x18 and 0x30/0x31: KB above 1 MB, at most 0xFFFF. */
        movl    %ebx, %ecx
        subl    $1024, %ecx
        jae     2f
        xorl    %ecx, %ecx
2:      cmpl    $0xFFFF, %ecx
        jbe     3f
        movl    $0xFFFF, %ecx
3:      movb    $0x30, %ah
        movb    %cl, %al
        call    cmos_write
        movb    $0x31, %ah
        movb    %ch, %al
        call    cmos_write
        movb    $0x17, %ah
        movb    %cl, %al
        call    cmos_write
        movb    $0x18, %ah
        movb    %ch, %al
        call    cmos_write

        /* 0x34/0x35: 64 KB units above 16 MB, at most 0xFFFF. */
        movl    %ebx, %ecx
        subl    $16384, %ecx
        jae     4f
        xorl    %ecx, %ecx
4:      shrl    $6, %ecx
        cmpl    $0xFFFF, %ecx
        jbe     5f
        movl    $0xFFFF, %ecx
5:      movb    $0x34, %ah
        movb    %cl, %al
        call    cmos_write
        movb    $0x35, %ah
        movb    %ch, %al
        call    cmos_write

        /* Boot order: floppy, hard disk, CD-ROM, unless one is set. */
        movb    $0x3D, %ah
        call    cmos_read
        movb    %al, %cl
        movb    $0x38, %ah
        call    cmos_read
        andb    $0xF0, %al
        orb     %al, %cl
        jnz     6f
        movb    $0x3D, %ah
        movb    $0x21, %al
        call    cmos_write
        movb    $0x38, %ah
        call    cmos_read
        orb     $0x30, %al
        movb    $0x38, %ah
        call    cmos_write
6:      movb    $0x3F, %ah
        call    cmos_read
        testb   %al, %al
        jnz     7f
        movb    $0x3F, %ah
        movb    $0x01, %al
        call    cmos_write

        /* Checksum of 0x10..0x2D into 0x2E (high) and 0x2F (low). */
7:      xorw    %cx, %cx
        movb    $0x10, %bl
8:      movb    %bl, %ah
        call    cmos_read
        xorb    %ah, %ah
        addw    %ax, %cx
        incb    %bl
        cmpb    $0x2E, %bl
        jb      8b
        movb    $0x2E, %ah
        movb    %ch, %al
        call    cmos_write
        movb    $0x2F, %ah
        movb    %cl, %al
        call    cmos_write

        ljmp    $0xF000, $0xE05B

/* CMOS register AH := AL. */
cmos_write:
        xchgb   %al, %ah
        outb    %al, $0x70
        xchgb   %al, %ah
        outb    %al, $0x71
        ret

/* AL := CMOS register AH. */
cmos_read:
        movb    %ah, %al
        outb    %al, $0x70
        inb     $0x71, %al
        ret
