# The companion extension's id, which the native-messaging host manifests
# allow. The default is the id that the public key in extension/manifest.json
# gives; a build of another key sets its own.
set(TW_EXTENSION_ID "fkbhfdeicipibmeknlijajhegogemiah" CACHE STRING
    "Id of the companion browser extension (32 letters a to p)")
if(NOT TW_EXTENSION_ID MATCHES "^[a-p]+$")
  message(FATAL_ERROR "TW_EXTENSION_ID must be 32 letters a to p: ${TW_EXTENSION_ID}")
endif()
string(LENGTH "${TW_EXTENSION_ID}" tw_extension_id_length)
if(NOT tw_extension_id_length EQUAL 32)
  message(FATAL_ERROR "TW_EXTENSION_ID must be 32 letters a to p: ${TW_EXTENSION_ID}")
endif()
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/install.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS TW_EXTENSION_ID="${TW_EXTENSION_ID}")
