# The warnings first-party code is held to: every target of ours links
# tw_warnings. Generated files (embedded tables) and third-party code (stb)
# are built with warnings off instead.
add_library(tw_warnings INTERFACE)
target_compile_options(tw_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wshadow -Wpedantic>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<AND:$<BOOL:${TW_WERROR}>,$<COMPILE_LANGUAGE:C,CXX>>:-Werror>)

# Marks sources that are not ours to warn about.
function(tw_no_warnings)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()

# __FILE__ relative to the source tree: log lines name files as src/settings.cpp.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# Through ccache with a base folder (scripts/test) the compiler gets sources
# by relative paths, ../../src/settings.cpp from a build folder: those map
# too. GCC applies the last matching map, so the longest comes last.
foreach(up ../ ../../ ../../../ ../../../../ ../../../../../)
  add_compile_options(-fmacro-prefix-map=${up}=)
endforeach()
# ThreadSanitizer: the tests that run threads (label `threads`, target
# thread-tests) are built and run with it by scripts/test.
if(TW_TSAN)
  # GCC warns that it does not model the fences Boost.Asio uses.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
# Code that another program loads (perl loads Kestrine, which loads the
# now-playing service) stays without ThreadSanitizer: its runtime must be in
# the program from the start. Called at the top of such a folder.
macro(tw_without_tsan)
  if(TW_TSAN)
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
      get_directory_property(options ${property})
      list(REMOVE_ITEM options -fsanitize=thread)
      set_directory_properties(PROPERTIES ${property} "${options}")
    endforeach()
  endif()
endmacro()
if(TW_SANITIZE)
  # The type check stays recoverable: in a process left without descriptors
  # it cannot read memory (it needs a pipe) and reports falsely.
  # halt_on_error=1 in UBSAN_OPTIONS keeps it fatal in the test runs.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fsanitize-recover=vptr)
  add_link_options(-fsanitize=address,undefined)
endif()
