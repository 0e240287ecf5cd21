# Fails when a platform folder includes a header of a folder above it, or
# a layer below the platform includes the platform at all.
#   cmake -DSRC=<src folder> -P include_direction.cmake
cmake_minimum_required(VERSION 3.20)
# The folders a platform folder may include besides its own:
set(allowed_linux "")
set(allowed_macos "linux")
set(allowed_audio_macos "linux")
set(allowed_macos_clients "linux;macos;audio_macos")
# Layers below the platform: they include no platform folder.
set(allowed_support "")
set(allowed_engine "")

set(wrong "")
foreach(folder platform/linux platform/macos platform/audio_macos platform/macos_clients
               support engine)
  get_filename_component(name ${folder} NAME)
  if(NOT IS_DIRECTORY ${SRC}/${folder})
    message(FATAL_ERROR "${SRC}/${folder} is missing")
  endif()
  file(GLOB_RECURSE files ${SRC}/${folder}/*.hpp ${SRC}/${folder}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^#include \"platform/[a-z_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"platform/([a-z_]+)/.*" "\\1" target "${line}")
      if(NOT target STREQUAL name AND NOT target IN_LIST allowed_${name})
        file(RELATIVE_PATH where ${SRC} ${file})
        list(APPEND wrong "${where}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(wrong)
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "includes against the platform's direction "
                      "(linux <- macos, audio_macos <- macos_clients):\n  ${text}")
endif()
