/*
 * portloop.S -- one port, ten accesses to a loop pass:
 *   -DPORT=<port>          the port (below 0x100: the immediate form)
 *   -DOUT                  OUT AL instead of IN AL
 *   -DINDEX_PORT=<p> -DINDEX=<v>   one OUT of v to p first (an index
 *                          register such as the CMOS address at 0x70)
 *   -DBENCH_COUNT=<n>      accesses (a multiple of ten)
 */
#include "rom-common.S"

bench_setup:
#ifdef INDEX_PORT
        movb    $INDEX, %al
        outb    %al, $INDEX_PORT
#endif
        ret

bench_run:
        movl    $BENCH_COUNT / 10, %ecx
        xorb    %al, %al
1:      .rept   10
#ifdef OUT
        outb    %al, $PORT
#else
        inb     $PORT, %al
#endif
        .endr
        decl    %ecx
        jnz     1b
        movl    $BENCH_COUNT / 10 * 10, %eax
        ret

ROM_TAIL
