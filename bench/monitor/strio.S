/*
 * strio.S -- string port transfers: REP INSW (REP OUTSW with -DOUT; the
 * byte forms with -DBYTES) of a disk sector's worth, 512 bytes, between a
 * buffer at 1000:0000 and
 *   -DPORT=<port>
 * repeated until -DBENCH_COUNT=<n> elements moved (a multiple of 512);
 *   -DINDEX_PORT=<p> -DINDEX=<v>   one OUT of v to p first.
 */
#include "rom-common.S"

#ifdef BYTES
#define PER_PASS 512
#else
#define PER_PASS 256
#endif

bench_setup:
#ifdef INDEX_PORT
        movb    $INDEX, %al
        outb    %al, $INDEX_PORT
#endif
        ret

bench_run:
        movw    $0x1000, %ax
        movw    %ax, %es
        movl    $BENCH_COUNT / PER_PASS, %ebx
        movw    $PORT, %dx
1:      movw    $PER_PASS, %cx
        xorw    %di, %di
        xorw    %si, %si
#ifdef OUT
        pushw   %ds
        pushw   %es
        popw    %ds
#ifdef BYTES
        rep outsb
#else
        rep outsw
#endif
        popw    %ds
#else
#ifdef BYTES
        rep insb
#else
        rep insw
#endif
#endif
        decl    %ebx
        jnz     1b
        movl    $BENCH_COUNT / PER_PASS * PER_PASS, %eax
        ret

ROM_TAIL
