/*
 * apm.S --
 *
 *    Power management option ROM, placed at D800:0000 and started by the
 *    system BIOS's option ROM scan.  It takes over INT 15h AH=53h (the
 *    APM BIOS interface, version 1.2, 32-bit protected-mode connection
 *    only) and hands every other INT 15h call to the BIOS's standard
 *    entry F000:F859.  Setting the power state and fetching an event go
 *    to the host through backdoor command 2 (function number in the high
 *    half of ECX); the rest is answered here.  The ROM keeps no data.
 */
        .set    BD_MAGIC, 0x4B595868
        .set    BD_PORT, 0x4B58
        .set    BD_APM, 2
        .set    FN_SET_STATE, 7
        .set    FN_GET_EVENT, 11
        .set    APM_SIGNATURE, 0x504D           /* "PM" */
        .set    APM_FLAGS, 0x0002               /* 32-bit interface only */
        .set    APM_VERSION, 0x0102
        .set    SEG_LENGTH, 0x0800              /* the ROM's 2 KB */
        .set    ERR_NO_EVENT, 0x80
        .set    ERR_UNSUPPORTED, 0x0C

        .code16
        .text
        .globl  apm_start
apm_start:
        .byte   0x55, 0xAA, 4                   /* option ROM, 4 blocks */
        jmp     rom_init

/* Hooks INT 15h; the BIOS calls this far with DS anything. */
rom_init:
        pushw   %ds
        pushw   %ax
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    $int15, 0x54
        movw    %cs, 0x56
        popw    %ax
        popw    %ds
        lret

/* Maps an APM power state (CX) to the host's code in EBX; ZF set when
 * the state is not one the host is told about. */
map_state16:
        movl    $1, %ebx                        /* ready */
        cmpw    $0, %cx
        je      1f
        movl    $4, %ebx                        /* suspend */
        cmpw    $2, %cx
        je      1f
        movl    $7, %ebx                        /* off */
        cmpw    $3, %cx
        je      1f
        movl    $10, %ebx                       /* last request rejected */
        cmpw    $5, %cx
        je      1f
        xorl    %ebx, %ebx
1:      testl   %ebx, %ebx
        ret

int15:
        cmpb    $0x53, %ah
        je      1f
        ljmp    $0xF000, $0xF859
1:      pushw   %bp
        movw    %sp, %bp
        cmpb    $0x00, %al
        je      rm_check
        cmpb    $0x03, %al
        je      rm_connect32
        cmpb    $0x05, %al
        je      rm_idle
        cmpb    $0x07, %al
        je      rm_set_state
        cmpb    $0x0A, %al
        je      rm_status
        cmpb    $0x0B, %al
        je      rm_event
        cmpb    $0x0E, %al
        je      rm_version
        cmpb    $0x10, %al
        je      rm_caps
        cmpb    $0x02, %al
        je      rm_fail
        cmpb    $0x10, %al
        jbe     rm_ok                           /* connect, disconnect, enable, ... */
rm_fail:
        movb    $ERR_UNSUPPORTED, %ah
        orw     $1, 6(%bp)
        popw    %bp
        iret
rm_ok:
        andw    $0xFFFE, 6(%bp)
        popw    %bp
        iret

rm_check:
        movw    $APM_VERSION, %ax
        movw    $APM_SIGNATURE, %bx
        movw    $APM_FLAGS, %cx
        jmp     rm_ok
rm_connect32:
        movw    %cs, %ax
        movl    $pm_entry, %ebx
        movw    %cs, %cx
        movw    %cs, %dx
        movl    $(SEG_LENGTH << 16 | SEG_LENGTH), %esi
        movw    $SEG_LENGTH, %di
        jmp     rm_ok
rm_idle:
        sti
        hlt
        jmp     rm_ok
rm_set_state:
        cmpw    $0x0001, %bx
        jne     rm_ok
        pushl   %eax
        pushl   %ebx
        pushl   %ecx
        pushl   %edx
        call    map_state16
        jz      2f
        movl    $BD_MAGIC, %eax
        movl    $(FN_SET_STATE << 16 | BD_APM), %ecx
        movw    $BD_PORT, %dx
        inl     %dx, %eax
2:      popl    %edx
        popl    %ecx
        popl    %ebx
        popl    %eax
        jmp     rm_ok
rm_status:
        movw    $0x01FF, %bx                    /* on line, no battery */
        movw    $0x80FF, %cx
        movw    $0xFFFF, %dx
        jmp     rm_ok
rm_event:
        pushl   %edx
        pushl   %ecx
        movl    $BD_MAGIC, %eax
        movl    $(FN_GET_EVENT << 16 | BD_APM), %ecx
        movw    $BD_PORT, %dx
        inl     %dx, %eax
        popl    %ecx
        popl    %edx
        cmpl    $0xFFFFFFFF, %eax
        je      3f
        movw    %ax, %bx
        xorw    %cx, %cx
        jmp     rm_ok
3:      movb    $ERR_NO_EVENT, %ah
        orw     $1, 6(%bp)
        popw    %bp
        iret
rm_version:
        movw    $APM_VERSION, %ax
        jmp     rm_ok
rm_caps:
        xorb    %bl, %bl
        xorw    %cx, %cx
        jmp     rm_ok

/* The 32-bit protected-mode entry: a far call with the function in AX;
 * answers with CF set and the error in AH on failure. */
        .code32
pm_entry:
        cmpb    $0x07, %al
        je      pm_set_state
        cmpb    $0x0B, %al
        je      pm_event
        cmpb    $0x0A, %al
        je      pm_status
        cmpb    $0x0E, %al
        je      pm_version
        cmpb    $0x05, %al
        je      pm_idle
        cmpb    $0x10, %al
        je      pm_caps
        cmpb    $0x00, %al
        je      pm_check
        cmpb    $0x10, %al
        jbe     pm_ok
        movb    $ERR_UNSUPPORTED, %ah
        stc
        lret
pm_ok:
        clc
        lret
pm_check:
        movw    $APM_VERSION, %ax
        movw    $APM_SIGNATURE, %bx
        movw    $APM_FLAGS, %cx
        jmp     pm_ok
pm_idle:
        sti
        hlt
        jmp     pm_ok
pm_set_state:
        cmpw    $0x0001, %bx
        jne     pm_ok
        pushl   %eax
        pushl   %ebx
        pushl   %ecx
        pushl   %edx
        movl    $1, %ebx
        cmpw    $0, %cx
        je      1f
        movl    $4, %ebx
        cmpw    $2, %cx
        je      1f
        movl    $7, %ebx
        cmpw    $3, %cx
        je      1f
        movl    $10, %ebx
        cmpw    $5, %cx
        je      1f
        jmp     2f
1:      movl    $BD_MAGIC, %eax
        movl    $(FN_SET_STATE << 16 | BD_APM), %ecx
        movw    $BD_PORT, %dx
        inl     %dx, %eax
2:      popl    %edx
        popl    %ecx
        popl    %ebx
        popl    %eax
        jmp     pm_ok
pm_status:
        movw    $0x01FF, %bx
        movw    $0x80FF, %cx
        movw    $0xFFFF, %dx
        jmp     pm_ok
pm_event:
        pushl   %edx
        pushl   %ecx
        movl    $BD_MAGIC, %eax
        movl    $(FN_GET_EVENT << 16 | BD_APM), %ecx
        movw    $BD_PORT, %dx
        inl     %dx, %eax
        popl    %ecx
        popl    %edx
        cmpl    $0xFFFFFFFF, %eax
        je      3f
        movw    %ax, %bx
        xorw    %cx, %cx
        jmp     pm_ok
3:      movb    $ERR_NO_EVENT, %ah
        stc
        lret
pm_version:
        movw    $APM_VERSION, %ax
        jmp     pm_ok
pm_caps:
        xorb    %bl, %bl
        xorw    %cx, %cx
        jmp     pm_ok
