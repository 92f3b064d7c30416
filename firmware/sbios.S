/*
 * sbios.S --
 *
 *    Option ROM of the SCSI host adapter.  The system BIOS copies it from
 *    the adapter's expansion-ROM BAR and calls its init entry.  The init
 *    asks the host (backdoor command 28) to write the table of bootable
 *    SCSI disks into this running copy, takes 1 KB at the top of base
 *    memory for the little it must remember, appends the disks to the
 *    BIOS's hard disk count and takes over INT 13h.  Calls for its disks
 *    are served with the adapter's direct command 0x83 (a polled SCSI
 *    command with no mailboxes); every other drive goes to the previous
 *    handler.
 *
 *    The header words at 0x0E-0x1A name the tables that the host fills
 *    and the word where it puts the adapter's I/O base; the host also
 *    sets the size byte and the checksum when it loads the image.
 */
        .set    BD_MAGIC, 0x4B595868
        .set    BD_PORT, 0x4B58
        .set    BD_SCSI_BOOT_TABLE, 28
        .set    BOOT_TABLE_FILLED, 0x120
        .set    MAX_DISKS, 8
        .set    NO_ENTRY, 0xFF

        .set    BDA_SEG, 0x40
        .set    BDA_BASE_KB, 0x13
        .set    BDA_HD_COUNT, 0x75
        .set    IVT_INT13, 0x13 * 4

        /* Adapter ports and bits. */
        .set    P_STATUS, 0
        .set    P_DATA, 1
        .set    ST_READY, 0x10
        .set    ST_DATAIN, 0x04
        .set    ST_INVALID, 0x01
        .set    CTL_INTR_RESET, 0x20
        .set    CMD_DIRECT, 0x83
        .set    DIR_IN, 0x08
        .set    DIR_OUT, 0x10
        .set    SCSI_READ10, 0x28
        .set    SCSI_WRITE10, 0x2A
        .set    POLL_LIMIT, 0x4000000

        /* The RAM block (segment in DS while a call is served). */
        .set    R_OLD_OFF, 0
        .set    R_OLD_SEG, 2
        .set    R_FIRST, 4
        .set    R_COUNT, 5
        .set    R_IOBASE, 6
        .set    R_STUB, 16

        /* INT 13h status codes. */
        .set    E_BAD_COMMAND, 0x01
        .set    E_NOT_FOUND, 0x04
        .set    E_CONTROLLER, 0x20

        .code16
        .text
        .globl  sbios_start
sbios_start:
        .byte   0x55, 0xAA, 0                   /* signature, size (set by the host) */
        .byte   0xE9                            /* init entry: jmp near rom_init */
        .word   rom_init - 1f
1:      .fill   0x0E - (1b - sbios_start), 1, 0
        .word   totals                          /* 0x0E */
        .word   geometry                        /* 0x10 */
        .word   io_base                         /* 0x12 */
        .word   boot_order                      /* 0x14 */
        .word   image_end                       /* 0x16 */
        .word   pcir                            /* 0x18 */
        .word   pnp                             /* 0x1A */

        .balign 4
pcir:   .ascii  "PCIR"
        .word   0x104B, 0x1040                  /* vendor, device */
        .word   0                               /* vital product data */
        .word   0x18                            /* structure length */
        .byte   0                               /* revision */
        .byte   0x00, 0x00, 0x01                /* class: SCSI bus controller */
        .word   image_end                       /* image length (the host makes it blocks) */
        .word   1                               /* code revision */
        .byte   0                               /* x86 code */
        .byte   0x80                            /* the last image */
        .word   0

io_base:
        .word   0
manufacturer:
        .asciz  "Ostrel"

        .balign 4
totals: .fill   16 * 4, 1, 0                    /* u32 total sectors per SCSI id */
geometry:
        .fill   16 * 8, 1, 0                    /* u16 sectors, mask, heads, 0 per id */
boot_order:
        .fill   MAX_DISKS, 1, NO_ENTRY          /* SCSI id per boot number */

/* ---- init ------------------------------------------------------------- */

rom_init:
        pushal
        pushw   %ds
        pushw   %es
        movw    %cs:io_base, %dx
        testw   %dx, %dx
        jz      9f
        movl    $BD_MAGIC, %eax
        movl    $BD_SCSI_BOOT_TABLE, %ecx
        movw    $BD_PORT, %dx
        inl     %dx, %eax
        cmpw    $BOOT_TABLE_FILLED, %ax
        jne     9f
        xorw    %cx, %cx                        /* CX = number of disks */
        movw    $boot_order, %si
1:      cmpw    $MAX_DISKS, %cx
        je      2f
        cmpb    $NO_ENTRY, %cs:(%si)
        je      2f
        incw    %cx
        incw    %si
        jmp     1b
2:      jcxz    9f
        /* 1 KB from the top of base memory. */
        movw    $BDA_SEG, %ax
        movw    %ax, %ds
        movw    BDA_BASE_KB, %ax
        decw    %ax
        movw    %ax, BDA_BASE_KB
        shlw    $6, %ax
        movw    %ax, %es                        /* ES = our RAM block */
        movb    BDA_HD_COUNT, %al
        orb     $0x80, %al
        movb    %al, %es:R_FIRST
        movb    %cl, %es:R_COUNT
        addb    %cl, BDA_HD_COUNT
        movw    %cs:io_base, %ax
        movw    %ax, %es:R_IOBASE
        /* The entry stub: push ds; push cs; pop ds; jmp far ROM:int13 */
        movl    $0xEA1F0E1E, %es:R_STUB
        movw    $int13, %es:R_STUB + 4
        movw    %cs, %es:R_STUB + 6
        xorw    %ax, %ax
        movw    %ax, %ds
        cli
        movw    IVT_INT13, %ax
        movw    %ax, %es:R_OLD_OFF
        movw    IVT_INT13 + 2, %ax
        movw    %ax, %es:R_OLD_SEG
        movw    $R_STUB, IVT_INT13
        movw    %es, IVT_INT13 + 2
        sti
9:      popw    %es
        popw    %ds
        popal
        lret

/* ---- INT 13h ----------------------------------------------------------- */

/* Entered from the stub: the caller's DS on the stack, DS = RAM block. */
int13:
        cmpb    %ds:R_FIRST, %dl
        jb      chain
        pushw   %ax
        movb    %dl, %al
        subb    %ds:R_FIRST, %al
        cmpb    %ds:R_COUNT, %al
        popw    %ax
        jb      ours
chain:
        pushw   %bp
        pushw   %ax
        movw    %sp, %bp
        pushw   4(%bp)                          /* the caller's DS */
        movw    %ds:R_OLD_SEG, %ax
        movw    %ax, 4(%bp)
        movw    %ds:R_OLD_OFF, %ax
        xchgw   %ax, 2(%bp)                     /* AX = the saved BP */
        movw    %ax, %bp
        popw    %ds
        popw    %ax
        lret                                    /* into the old handler */

/* Frame while a call is served: [bp] bp, 2 caller's DS, 4 ip, 6 cs, 8 flags. */
ours:
        pushw   %bp
        movw    %sp, %bp
        pushal
        pushw   %es
        movb    %dl, %bl
        subb    %ds:R_FIRST, %bl
        xorb    %bh, %bh
        movb    %cs:boot_order(%bx), %bl        /* BX = SCSI id */
        cmpb    $0x00, %ah
        je      f_ok
        cmpb    $0x01, %ah
        je      f_ok
        cmpb    $0x02, %ah
        je      f_read
        cmpb    $0x03, %ah
        je      f_write
        cmpb    $0x04, %ah
        je      f_ok
        cmpb    $0x08, %ah
        je      f_params
        cmpb    $0x0C, %ah
        jb      f_bad
        cmpb    $0x11, %ah
        jbe     f_ok                            /* seek, reset, ready, recalibrate */
        cmpb    $0x15, %ah
        je      f_type
        cmpb    $0x41, %ah
        je      f_edd
        cmpb    $0x42, %ah
        je      f_xread
        cmpb    $0x43, %ah
        je      f_xwrite
        cmpb    $0x44, %ah
        je      f_ok
        cmpb    $0x47, %ah
        je      f_ok
        cmpb    $0x48, %ah
        je      f_xparams
f_bad:
        movb    $E_BAD_COMMAND, %al
        jmp     fail

/* Success with AH = 0; AL is left as the caller's except where a
 * function sets its result in the saved registers. */
f_ok:
        popw    %es
        popal
        movb    $0, %ah
        andw    $0xFFFE, 8(%bp)
        jmp     leave
fail:                                           /* AL = status */
        movb    %al, -3(%bp)                    /* the saved EAX's AH */
        popw    %es
        popal
        orw     $1, 8(%bp)
leave:
        popw    %bp
        popw    %ds
        iret

/* CHS of the call (CX, DH) as an LBA in EAX, for the disk with id BL. */
chs_lba:
        pushl   %ecx
        pushl   %edx
        pushl   %esi
        pushl   %edi
        movzbw  %bl, %si
        shlw    $3, %si
        movzbl  %dh, %edi                       /* head */
        movzbl  %ch, %eax
        movb    %cl, %ah
        shrb    $6, %ah                         /* EAX = cylinder */
        movzwl  %cs:geometry + 4(%si), %edx     /* heads */
        imull   %edx, %eax
        addl    %edi, %eax
        movzwl  %cs:geometry(%si), %edx         /* sectors a track */
        imull   %edx, %eax
        andl    $0x3F, %ecx
        decl    %ecx
        addl    %ecx, %eax
        popl    %edi
        popl    %esi
        popl    %edx
        popl    %ecx
        ret

f_read:
        movb    $SCSI_READ10, %bh
        jmp     1f
f_write:
        movb    $SCSI_WRITE10, %bh
1:      call    chs_lba
        movzbl  -4(%bp), %ecx                   /* AL: sectors */
        movzwl  -16(%bp), %edi                  /* BX: buffer offset */
        movw    -34(%bp), %si                   /* ES */
        movzwl  %si, %esi
        shll    $4, %esi
        addl    %esi, %edi
        call    scsi_rw
        jc      fail
        jmp     f_ok

/* EDD packet at the caller's DS:SI: count, buffer, LBA. */
packet_args:
        movw    2(%bp), %es                     /* the caller's DS */
        movw    -28(%bp), %si                   /* SI */
        movzwl  %es:2(%si), %ecx                /* sectors */
        movzwl  %es:4(%si), %edi                /* buffer offset */
        movzwl  %es:6(%si), %eax                /* buffer segment */
        shll    $4, %eax
        addl    %eax, %edi
        movl    %es:8(%si), %eax                /* LBA (low 32 bits) */
        ret
f_xread:
        call    packet_args
        movb    $SCSI_READ10, %bh
        jmp     1f
f_xwrite:
        call    packet_args
        movb    $SCSI_WRITE10, %bh
1:      call    scsi_rw
        jc      fail
        jmp     f_ok

f_params:
        call    disk_chs                        /* ECX = cylinders, ESI = heads, EDI = sectors */
        cmpl    $1024, %ecx
        jbe     1f
        movl    $1024, %ecx
1:      decl    %ecx
        movb    %cl, -7(%bp)                    /* CH: cylinder bits 0-7 */
        shlb    $6, %ch
        movw    %di, %ax
        orb     %ch, %al
        movb    %al, -8(%bp)                    /* CL: sectors | cylinder bits 8-9 */
        movw    %si, %ax
        decw    %ax
        movb    %al, -11(%bp)                   /* DH: last head */
        pushw   %ds
        movw    $BDA_SEG, %ax
        movw    %ax, %ds
        movb    BDA_HD_COUNT, %al
        popw    %ds
        movb    %al, -12(%bp)                   /* DL: hard disks */
        movb    $0, -16(%bp)                    /* BL */
        jmp     f_ok

/* Cylinders (ECX), heads (ESI) and sectors (EDI) of disk BL. */
disk_chs:
        movzbw  %bl, %si
        shlw    $2, %si
        movl    %cs:totals(%si), %eax
        shlw    $1, %si
        movzwl  %cs:geometry(%si), %edi
        movzwl  %cs:geometry + 4(%si), %esi
        movl    %esi, %ecx
        imull   %edi, %ecx
        xorl    %edx, %edx
        testl   %ecx, %ecx
        jz      1f
        divl    %ecx
1:      movl    %eax, %ecx
        ret

f_type:
        movzbw  %bl, %si
        shlw    $2, %si
        movl    %cs:totals(%si), %eax
        movw    %ax, -12(%bp)                   /* DX: low word */
        shrl    $16, %eax
        movw    %ax, -8(%bp)                    /* CX: high word */
        popw    %es
        popal
        movb    $3, %ah                         /* a hard disk */
        andw    $0xFFFE, 8(%bp)
        jmp     leave

f_edd:
        cmpw    $0x55AA, -16(%bp)
        jne     f_bad
        movw    $0xAA55, -16(%bp)               /* BX */
        movw    $0x0001, -8(%bp)                /* CX: packet access */
        popw    %es
        popal
        movb    $0x21, %ah                      /* version 1.1 */
        andw    $0xFFFE, 8(%bp)
        jmp     leave

f_xparams:
        movw    2(%bp), %es
        movw    -28(%bp), %di                   /* the caller's SI */
        cmpw    $26, %es:(%di)
        jb      f_bad
        pushw   %di
        call    disk_chs
        popw    %ax
        xchgw   %ax, %di
        movw    %ax, %dx                        /* DX = sectors a track */
        movw    $26, %es:(%di)
        movw    $0x0002, %es:2(%di)             /* geometry valid */
        movl    %ecx, %es:4(%di)
        movl    %esi, %es:8(%di)
        movzwl  %dx, %edx
        movl    %edx, %es:12(%di)
        movzbw  %bl, %si
        shlw    $2, %si
        movl    %cs:totals(%si), %eax
        movl    %eax, %es:16(%di)
        movl    $0, %es:20(%di)
        movw    $512, %es:24(%di)
        jmp     f_ok

/*
 * SCSI READ(10) or WRITE(10) (opcode BH) of ECX sectors from LBA EAX to or
 * from the linear address EDI, target BL, as one direct command.  CF set
 * and AL = status on failure.
 */
scsi_rw:
        testl   %ecx, %ecx
        jz      8f
        cmpl    $0xFFFF, %ecx
        ja      7f
        movw    %ds:R_IOBASE, %dx
        pushl   %eax
        call    wait_ready
        popl    %eax
        jc      6f
        pushl   %eax                            /* LBA */
        movb    $CMD_DIRECT, %al
        call    put
        movl    %ecx, %eax
        shll    $9, %eax                        /* data length */
        call    put32
        movl    %edi, %eax                      /* data address */
        call    put32
        movb    %bl, %al                        /* target */
        call    put
        movb    $0, %al                         /* unit */
        call    put
        movb    $DIR_IN, %al
        cmpb    $SCSI_READ10, %bh
        je      1f
        movb    $DIR_OUT, %al
1:      call    put
        movb    $10, %al                        /* CDB length */
        call    put
        movb    %bh, %al                        /* CDB */
        call    put
        movb    $0, %al
        call    put
        popl    %eax
        bswapl  %eax
        call    put32
        movb    $0, %al
        call    put
        movb    %ch, %al
        call    put
        movb    %cl, %al
        call    put
        movb    $0, %al
        call    put
        /* The reply: two zeros, host status, target status. */
        call    get
        jc      6f
        call    get
        jc      6f
        call    get
        jc      6f
        movb    %al, %ah
        call    get
        jc      6f
        orb     %al, %ah
        movb    $CTL_INTR_RESET, %al
        pushw   %dx
        addw    $P_STATUS, %dx
        outb    %al, %dx
        popw    %dx
        testb   %ah, %ah
        jnz     5f
8:      clc
        ret
5:      movb    $E_NOT_FOUND, %al
        stc
        ret
6:      movb    $E_CONTROLLER, %al
        stc
        ret
7:      movb    $E_BAD_COMMAND, %al
        stc
        ret

/* Waits until the adapter takes a command; CF set on a time-out. */
wait_ready:
        pushl   %ecx
        movl    $POLL_LIMIT, %ecx
1:      inb     %dx, %al
        testb   $ST_READY, %al
        jnz     2f
        loopl   1b
        popl    %ecx
        stc
        ret
2:      popl    %ecx
        clc
        ret

put32:
        call    put
        shrl    $8, %eax
        call    put
        shrl    $8, %eax
        call    put
        shrl    $8, %eax
put:                                            /* AL to the data port */
        pushw   %dx
        addw    $P_DATA, %dx
        outb    %al, %dx
        popw    %dx
        ret

/* The next reply byte in AL; CF set when the adapter refused the command
 * or gave nothing in time. */
get:
        pushl   %ecx
        movl    $POLL_LIMIT, %ecx
1:      inb     %dx, %al
        testb   $ST_DATAIN, %al
        jnz     2f
        testb   $ST_INVALID, %al
        jz      3f
        testb   $ST_READY, %al
        jnz     4f
3:      loopl   1b
4:      popl    %ecx
        stc
        ret
2:      pushw   %dx
        addw    $P_DATA, %dx
        inb     %dx, %al
        popw    %dx
        popl    %ecx
        clc
        ret

/* ---- PnP header and the room the host's boot table grows into ----------- */

        .balign 16
pnp:    .ascii  "$PnP"
        .byte   1                               /* revision */
        .byte   2                               /* length in 16-byte units */
        .word   0                               /* next header */
        .byte   0
        .byte   0                               /* checksum (set by the host) */
        .long   0                               /* device id */
        .word   manufacturer
        .word   0                               /* product (set by the host) */
        .byte   1, 0, 0                         /* mass storage */
        .byte   0x14                            /* device indicators */
        .word   0, 0, 0                         /* BCV, DV, BEV: INT 13h is hooked at init */
        .word   0, 0
        .fill   MAX_DISKS * 80, 1, 0
        .byte   0                               /* image checksum (set by the host) */
image_end:
