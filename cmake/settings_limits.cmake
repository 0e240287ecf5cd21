# The settings limits: src/settings_limits.json, which the front end's build
# reads too, as the header settings_limits.hpp in OUT_DIR for the native
# build. A change of the file configures again.
function(tw_settings_limits_header out_dir)
  set(limits ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/settings_limits.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${limits})
  file(READ ${limits} json)
  foreach(field backSeconds forwardSeconds holdMs volumeStep)
    foreach(bound min max)
      string(JSON ${field}_${bound} GET "${json}" ${field} ${bound})
    endforeach()
  endforeach()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/settings_limits.hpp.in
                 ${out_dir}/settings_limits.hpp @ONLY)
endfunction()
