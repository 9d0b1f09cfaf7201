# The application shell over WebKitGTK, the `sorvane` executable and the embedded front end.
# Included by app/CMakeLists.txt when the shell is built.

# The front end's build output becomes constant data of the executable: a small generator of ours
# brotli-compresses every file of ui/dist into one generated source. The glob is re-checked on
# every build, so a new front-end build (with new hashed names) regenerates the table.
add_executable(sorvane_embed_assets src/shell/gen/embed_assets.cpp)
target_include_directories(sorvane_embed_assets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(sorvane_embed_assets PRIVATE PkgConfig::BROTLI sorvane_warnings)

set(SORVANE_UI_DIST ${PROJECT_SOURCE_DIR}/ui/dist)
file(GLOB_RECURSE _sorvane_ui_files CONFIGURE_DEPENDS ${SORVANE_UI_DIST}/*)
set(_sorvane_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${_sorvane_assets_cpp}
  COMMAND sorvane_embed_assets ${SORVANE_UI_DIST} ${_sorvane_assets_cpp}
  DEPENDS sorvane_embed_assets ${_sorvane_ui_files}
  COMMENT "Embedding the front end from ui/dist"
  VERBATIM)

file(GLOB _sorvane_shell_srcs CONFIGURE_DEPENDS src/shell/*.cpp)
add_library(sorvane_shell STATIC ${_sorvane_shell_srcs} ${_sorvane_assets_cpp})
target_link_libraries(sorvane_shell PUBLIC sorvane_app_lib PkgConfig::WEBKIT PkgConfig::BROTLI
  PRIVATE sorvane_warnings)

# Without a front-end build the shell cannot be built: fail with a message that says what to do,
# also when an older generated table is still in the build folder.
if(NOT EXISTS ${SORVANE_UI_DIST}/index.html)
  message(WARNING "ui/dist is missing: building the shell will fail until the front end is built "
                  "(npm ci && npm run build in ui/, or scripts/build.sh)")
  add_custom_target(sorvane_ui_dist_check
    COMMAND ${CMAKE_COMMAND} -E echo "error: ${SORVANE_UI_DIST} is missing. Build the front end first: npm ci && npm run build in ui/ (scripts/build.sh does it)."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  add_dependencies(sorvane_shell sorvane_ui_dist_check)
endif()

add_executable(sorvane src/main.cpp)
target_link_libraries(sorvane PRIVATE sorvane_shell sorvane_warnings)

if(SORVANE_BUILD_TESTS)
  sorvane_test_area(shell_tests tests/shell shell sorvane_shell)
  if(TARGET shell_tests)
    add_dependencies(shell_tests sorvane)
    # On the one file that starts the app, so that the others' objects do not depend on the
    # build tree's folder (the compiler cache serves them to a clone in any folder).
    set_property(SOURCE tests/shell/window_test.cpp APPEND PROPERTY COMPILE_DEFINITIONS
                 SORVANE_APP_BINARY="$<TARGET_FILE:sorvane>")
  endif()
  # The end-to-end journey: two real windows driven through WebKitWebDriver against the stand-in
  # (label e2e). Screenshots and the journey's log land in build/e2e-artifacts/journey.
  find_program(SORVANE_NODE node)
  if(SORVANE_NODE)
    add_test(NAME e2e_journey
      COMMAND ${SORVANE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/journey.mjs
        --app $<TARGET_FILE:sorvane> --artifacts ${CMAKE_BINARY_DIR}/e2e-artifacts/journey)
    # Two app instances with their web processes, two drivers and the stand-in: a large share of
    # a small machine, so it asks for four processors. The timeout (ten times a run on a loaded
    # machine) only ends a hung run; a step that hangs fails with its name first (STEP_LIMIT_MS).
    # Its COST (about its seconds) lets CTest start it among the first (ui/tests/CMakeLists.txt).
    set_tests_properties(e2e_journey PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 PROCESSORS 4 COST 30
      TIMEOUT 300)
    # Every screen in the app's own window at 1200x800 and 1920x1080, beside the bench's shots in
    # build/ui-artifacts/window, and the engine-drawn controls and the fader checked in it.
    add_test(NAME e2e_window_tour
      COMMAND ${SORVANE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/tour.mjs
        --app $<TARGET_FILE:sorvane> --artifacts ${CMAKE_BINARY_DIR}/ui-artifacts/window)
    set_tests_properties(e2e_window_tour PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 PROCESSORS 4 COST 30
      TIMEOUT 300)
  endif()
endif()
