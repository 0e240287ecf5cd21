# The web front end embedded into tunewell: the build runs `npm run build` in
# ui/ into build/ui-dist and embeds that. When ui/node_modules is missing it
# first installs the packages from the lock file (npm ci); without npm it
# stops and says what to run. -DTW_UI_DIST=<folder> embeds a front end built
# elsewhere; only a build that asks for it by name (-DTW_UI_PLACEHOLDER=ON,
# the default of the unit-only builds) embeds a placeholder page instead,
# and such a build cannot be installed or packaged.
option(TW_UI_PLACEHOLDER "Embed a placeholder page instead of the front end" ${TW_UNIT_ONLY})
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
elseif(TW_UI_PLACEHOLDER)
  set(tw_placeholder ${CMAKE_CURRENT_LIST_DIR}/frontend_placeholder)
  add_custom_command(
    OUTPUT ${tw_frontend_cpp}
    COMMAND tw_embed ${tw_frontend_cpp} tunewell::frontend_files ${tw_placeholder} --all
    DEPENDS tw_embed ${tw_placeholder}/index.html
    COMMENT "Embedding the placeholder page (TW_UI_PLACEHOLDER)"
    VERBATIM)
else()
  find_program(TW_NPM npm)
  if(NOT TW_NPM)
    message(FATAL_ERROR "The front end in ui/ needs Node.js and npm to build: run scripts/setup "
      "(or install the Debian packages nodejs and npm), then configure again. A build without "
      "the front end (its windows show a placeholder page) is configured with "
      "-DTW_UI_PLACEHOLDER=ON.")
  endif()
  set(tw_ui_out ${CMAKE_BINARY_DIR}/ui-dist)
  set(tw_ui_packages)
  if(NOT EXISTS ${tw_ui_dir}/node_modules)
    # The same stamp scripts/setup leaves: the lock file the packages came from.
    set(tw_ui_packages ${tw_ui_dir}/node_modules/.installed-lock)
    add_custom_command(
      OUTPUT ${tw_ui_packages}
      COMMAND ${TW_NPM} ci --no-audit --no-fund
      COMMAND ${CMAKE_COMMAND} -E copy ${tw_ui_dir}/package-lock.json ${tw_ui_packages}
      DEPENDS ${tw_ui_dir}/package-lock.json
      WORKING_DIRECTORY ${tw_ui_dir}
      COMMENT "Installing the front end's npm packages from the lock file (npm ci)"
      VERBATIM)
  endif()
  file(GLOB_RECURSE tw_ui_inputs CONFIGURE_DEPENDS ${tw_ui_dir}/src/* ${tw_ui_dir}/public/*)
  list(APPEND tw_ui_inputs ${tw_ui_dir}/index.html ${tw_ui_dir}/package.json
       ${tw_ui_dir}/package-lock.json ${tw_ui_dir}/vite.config.ts ${tw_ui_dir}/tsconfig.json
       ${CMAKE_SOURCE_DIR}/src/settings_limits.json)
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
    DEPENDS tw_embed ${tw_ui_inputs} ${tw_ui_packages}
    WORKING_DIRECTORY ${tw_ui_dir}
    COMMENT "Building and embedding the front end (npm run build)"
    VERBATIM)
endif()
target_sources(tunewell_lib PRIVATE ${tw_frontend_cpp})
tw_no_warnings(${tw_frontend_cpp})
