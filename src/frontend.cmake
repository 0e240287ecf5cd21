# The web front end embedded into tunewell. When ui/ has its packages
# installed (scripts/setup runs `npm ci`), the build runs `npm run build`
# into build/ui-dist and embeds that; otherwise, and in unit-only builds, it
# embeds a small placeholder page, so the native build never needs npm first.
# -DTW_UI_DIST=<folder> embeds a front end built elsewhere.
set(tw_ui_dir ${CMAKE_SOURCE_DIR}/ui)
set(tw_frontend_cpp ${CMAKE_CURRENT_BINARY_DIR}/frontend_files.embedded.cpp)
if(TW_UI_DIST)
  file(GLOB_RECURSE tw_ui_inputs CONFIGURE_DEPENDS ${TW_UI_DIST}/*)
  add_custom_command(
    OUTPUT ${tw_frontend_cpp}
    COMMAND tw_embed ${tw_frontend_cpp} tunewell::frontend_files ${TW_UI_DIST} --all
    DEPENDS tw_embed ${tw_ui_inputs}
    COMMENT "Embedding the front end from ${TW_UI_DIST}"
    VERBATIM)
elseif(NOT TW_UNIT_ONLY AND EXISTS ${tw_ui_dir}/package.json AND EXISTS ${tw_ui_dir}/node_modules)
  find_program(TW_NPM npm REQUIRED)
  set(tw_ui_out ${CMAKE_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE tw_ui_inputs CONFIGURE_DEPENDS ${tw_ui_dir}/src/* ${tw_ui_dir}/public/*)
  list(APPEND tw_ui_inputs ${tw_ui_dir}/index.html ${tw_ui_dir}/package.json
       ${tw_ui_dir}/package-lock.json ${tw_ui_dir}/vite.config.ts ${tw_ui_dir}/tsconfig.json)
  list(FILTER tw_ui_inputs EXCLUDE REGEX "/node_modules/")
  foreach(f ${tw_ui_inputs})
    if(NOT EXISTS ${f})
      list(REMOVE_ITEM tw_ui_inputs ${f})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${tw_frontend_cpp}
    COMMAND ${TW_NPM} run --silent build -- --outDir ${tw_ui_out} --emptyOutDir --logLevel warn
    COMMAND tw_embed ${tw_frontend_cpp} tunewell::frontend_files ${tw_ui_out} --all
    DEPENDS tw_embed ${tw_ui_inputs}
    WORKING_DIRECTORY ${tw_ui_dir}
    COMMENT "Building and embedding the front end (npm run build)"
    VERBATIM)
else()
  set(tw_placeholder ${CMAKE_CURRENT_LIST_DIR}/frontend_placeholder)
  add_custom_command(
    OUTPUT ${tw_frontend_cpp}
    COMMAND tw_embed ${tw_frontend_cpp} tunewell::frontend_files ${tw_placeholder} --all
    DEPENDS tw_embed ${tw_placeholder}/index.html
    COMMENT "Embedding the placeholder front end"
    VERBATIM)
endif()
target_sources(tunewell_lib PRIVATE ${tw_frontend_cpp})
