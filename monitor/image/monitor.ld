/*
 * The monitor image, linked for its window of linear addresses: code
 * from window base + 0x10000 with the entry stub first, then read-only
 * data, data and zero-filled data, each page aligned.  The build turns
 * the addresses into offsets from the window base afterwards (the start-up
 * places the image by those offsets).  Everything the image needs is
 * resolved here: nothing is left for run time.
 */
ENTRY(MonitorImageStart)
__monitor_window_base = @OSTREL_MONITOR_WINDOW_BASE@;
__monitor_window_size = @OSTREL_MONITOR_WINDOW_SIZE@;
SECTIONS
{
   . = __monitor_window_base + 0x10000;
   .text : { KEEP(*(.text.entry)) *(.text .text.*) }
   . = ALIGN(4096);
   .rodata : { *(.rodata .rodata.*) *(.data.rel.ro .data.rel.ro.*) }
   . = ALIGN(4096);
   .data : { *(.data .data.*) *(.got) *(.got.plt) }
   .bss : { *(.bss .bss.*) *(COMMON) }
   . = ALIGN(4096);
   __monitor_image_end = .;
   __monitor_image_size = __monitor_image_end - __monitor_window_base;

   /* Kept apart so that the checks below and the image check see them. */
   .init_array : { *(.init_array .init_array.* .preinit_array) }
   .ctors : { *(.ctors .ctors.* .dtors .dtors.* .fini_array .fini_array.*) }
   .rela.dyn : { *(.rela.* .rel.*) }

   /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gcc_except_table*) *(.debug*) }
}
ASSERT(SIZEOF(.init_array) == 0 && SIZEOF(.ctors) == 0,
       "monitor image: static constructors or destructors are not allowed")
ASSERT(SIZEOF(.rela.dyn) == 0, "monitor image: relocations left for run time")
ASSERT(__monitor_image_end <= __monitor_window_base + __monitor_window_size,
       "monitor image: does not fit the monitor's window")
