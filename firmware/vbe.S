/*
 * vbe.S --
 *
 *    The SVGA adapter's VESA BIOS extension option ROM, placed in the
 *    VGA BIOS's segment right after the VGA BIOS and started by the
 *    system BIOS's option ROM scan.  It takes over INT 10h: AH=4Fh calls
 *    go to the adapter's VBE port (AX written to port 0x4568, the caller's
 *    DX carried in SI both ways, for function 00h BX and CX naming the
 *    ROM's data area), a VGA mode set (AH=00h) first tells the adapter
 *    through function 02h so that it can leave a VBE mode, and every other
 *    call goes on to the VGA BIOS, whose handler is kept in INT 42h as
 *    the relocated video handler.  The ROM keeps no data of its own; the
 *    data area is where the adapter writes its strings and mode list.
 */
        .set    VBE_PORT, 0x4568
        .set    VBE_AH, 0x4F
        .set    VBE_SET_MODE, 0x4F02
        .set    ROM_SEGMENT, 0xC000
        .set    INT10_VECTOR, 0x10 * 4
        .set    INT42_VECTOR, 0x42 * 4
        .set    DATA_SIZE, 512

        .code16
        .text
        .globl  vbe_start
vbe_start:
        .byte   0x55, 0xAA, 4                   /* option ROM, 4 blocks */
        jmp     rom_init

/* Hooks INT 10h, keeping the VGA BIOS's handler in INT 42h; the BIOS
 * calls this far with DS anything. */
rom_init:
        pushw   %ds
        pushw   %ax
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    INT10_VECTOR, %ax
        movw    %ax, INT42_VECTOR
        movw    INT10_VECTOR + 2, %ax
        movw    %ax, INT42_VECTOR + 2
        movw    $int10, INT10_VECTOR
        movw    %cs, INT10_VECTOR + 2
        popw    %ax
        popw    %ds
        lret

int10:
        cmpb    $VBE_AH, %ah
        je      vbe_call
        testb   %ah, %ah
        jnz     chain
        /* A VGA mode set: the adapter hears of it first (mode in BX). */
        pushw   %ax
        pushw   %bx
        pushw   %dx
        xorb    %bh, %bh
        movb    %al, %bl
        movw    $VBE_SET_MODE, %ax
        movw    $VBE_PORT, %dx
        outw    %ax, %dx
        popw    %dx
        popw    %bx
        popw    %ax
/* On to the VGA BIOS with the caller's frame as it came. */
chain:
        subw    $4, %sp
        pushw   %bp
        movw    %sp, %bp
        pushw   %ds
        pushw   %ax
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    INT42_VECTOR, %ax
        movw    %ax, 2(%bp)
        movw    INT42_VECTOR + 2, %ax
        movw    %ax, 4(%bp)
        popw    %ax
        popw    %ds
        popw    %bp
        lret

vbe_call:
        pushw   %si
        movw    %dx, %si
        movw    $VBE_PORT, %dx
        testb   %al, %al
        jnz     1f
        /* Controller information: BX and CX name the data area and are
         * the caller's again afterwards. */
        pushw   %bx
        pushw   %cx
        movw    %cs, %bx
        subw    $ROM_SEGMENT, %bx
        shlw    $4, %bx
        addw    $data_area, %bx
        movw    $DATA_SIZE, %cx
        outw    %ax, %dx
        popw    %cx
        popw    %bx
        jmp     2f
1:      outw    %ax, %dx
2:      movw    %si, %dx
        popw    %si
        iret

        .balign 512
data_area:
        .fill   DATA_SIZE, 1, 0
