# The adapter's library (without its debug sections) and script, embedded
# into tunewell_lib by adapter_embed.S.
enable_language(ASM)
set(TW_KESTRINE_EMBED ${CMAKE_BINARY_DIR}/embed/Kestrine)
add_custom_command(OUTPUT ${TW_KESTRINE_EMBED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/embed
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:kestrine> ${TW_KESTRINE_EMBED}
  DEPENDS kestrine)
add_custom_target(kestrine_embed DEPENDS ${TW_KESTRINE_EMBED})
set(tw_embed_source ${CMAKE_CURRENT_LIST_DIR}/adapter_embed.S)
target_sources(tunewell_lib PRIVATE ${tw_embed_source})
set_source_files_properties(${tw_embed_source} PROPERTIES
  COMPILE_DEFINITIONS "TW_KESTRINE_LIBRARY=\"${TW_KESTRINE_EMBED}\";TW_KESTRINE_SCRIPT=\"${CMAKE_SOURCE_DIR}/adapter/kestrine.pl\""
  OBJECT_DEPENDS "${TW_KESTRINE_EMBED};${CMAKE_SOURCE_DIR}/adapter/kestrine.pl")
add_dependencies(tunewell_lib kestrine_embed)
