/* The Kestrine library and its driver script, built into the program. The
 * paths come from the build (src/platform/CMakeLists.txt). */
    .section .rodata
    .balign 16
    .global tw_kestrine_library_start
    .global tw_kestrine_library_end
tw_kestrine_library_start:
    .incbin TW_KESTRINE_LIBRARY
tw_kestrine_library_end:
    .balign 16
    .global tw_kestrine_script_start
    .global tw_kestrine_script_end
tw_kestrine_script_start:
    .incbin TW_KESTRINE_SCRIPT
tw_kestrine_script_end:
    .section .note.GNU-stack,"",@progbits
