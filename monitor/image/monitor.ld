/* Monitor image: one window, code from 0x10000, entry first. */
ENTRY(MonitorEntry)
SECTIONS
{
   . = 0x10000;
   .text : { *(.text.entry) *(.text .text.*) }
   . = ALIGN(4096);
   .rodata : { *(.rodata .rodata.*) }
   . = ALIGN(4096);
   .data : { *(.data .data.*) }
   .bss : { *(.bss .bss.*) *(COMMON) }
   /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.debug*) }
}
