# Shared build settings and helpers for every target of the project.
if(WIN32)
  # Static archives only (scripts/mingw-deps.sh builds no DLL): a library a pkg-config file names
  # (-lpthread) is never found as a DLL's import library, which would clash with the static one
  # -static links. (Set here: the platform's own settings replace the toolchain file's.)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
if(SORVANE_BUILD_SHELL)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
endif()
pkg_check_modules(SNDFILE IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR IMPORTED_TARGET soxr)
if(WIN32)
  # The libraries of the Windows build are static (scripts/mingw-deps.sh); their headers must not
  # declare their functions as DLL imports.
  target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
  target_compile_definitions(PkgConfig::FLAC INTERFACE FLAC__NO_DLL)
  # Windows 10's API (SetThreadDescription, FileRenameInfoEx); UTF-8 paths never go through the
  # code page (platform/paths.hpp).
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE
                          _UNICODE _USE_MATH_DEFINES)
endif()

# sorvane_windows_executable(TARGET): on Windows the executable carries the application manifest
# (cmake/windows/app.manifest) as its resource; elsewhere nothing.
if(WIN32)
  enable_language(RC)
  set(SORVANE_APP_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/windows/app.manifest)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/app.rc.in ${CMAKE_BINARY_DIR}/sorvane_app.rc
                 @ONLY)
endif()
function(sorvane_windows_executable target)
  if(WIN32)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/sorvane_app.rc)
    set_property(SOURCE ${CMAKE_BINARY_DIR}/sorvane_app.rc APPEND PROPERTY OBJECT_DEPENDS
                 ${SORVANE_APP_MANIFEST})
  endif()
endfunction()

add_library(sorvane_warnings INTERFACE)
target_compile_options(sorvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(SORVANE_WERROR)
  target_compile_options(sorvane_warnings INTERFACE -Werror)
endif()

if(SORVANE_SANITIZE)
  string(REPLACE ";" "," _san "${SORVANE_SANITIZE}")
  # Undefined behaviour ends the run (a report that only prints would let a test pass).
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
endif()

if(SORVANE_FUZZ)
  # Instrument every library for coverage; the fuzz binaries add the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# sorvane_fuzz_targets(DIR DEPS...): every fuzz_*.cpp in DIR becomes one libFuzzer binary.
function(sorvane_fuzz_targets dir)
  file(GLOB _fuzz CONFIGURE_DEPENDS ${dir}/fuzz_*.cpp)
  foreach(f ${_fuzz})
    get_filename_component(n ${f} NAME_WE)
    add_executable(${n} ${f})
    target_link_options(${n} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${n} PRIVATE ${ARGN})
  endforeach()
endfunction()

# sorvane_glob_library(NAME DIRS... [DEPS ...] [INCLUDE dir]): a static library of every .cpp in the given folders.
function(sorvane_glob_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;INCLUDE" ${ARGN})
  set(_srcs)
  foreach(d ${ARG_DIRS})
    file(GLOB _s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND _srcs ${_s})
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE sorvane_warnings)
    if(ARG_INCLUDE)
      target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    if(ARG_INCLUDE)
      target_include_directories(${name} INTERFACE ${ARG_INCLUDE})
    endif()
  endif()
endfunction()

# The test fixtures' platform layer (app/tests/fixtures/platform): this platform's files only
# (name_posix.cpp, name_windows.cpp).
function(sorvane_test_platform_library)
  if(TARGET sorvane_test_platform)
    return()
  endif()
  set(_d ${PROJECT_SOURCE_DIR}/app/tests/fixtures/platform)
  file(GLOB _s CONFIGURE_DEPENDS ${_d}/*.cpp)
  if(WIN32)
    list(FILTER _s EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER _s EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  # The folders of this build, in one file only (build_paths.hpp).
  set(_f ${PROJECT_SOURCE_DIR}/app/tests/fixtures)
  add_library(sorvane_test_paths STATIC ${_f}/build_paths.cpp)
  target_include_directories(sorvane_test_paths PUBLIC ${_f})
  target_compile_definitions(sorvane_test_paths PRIVATE SORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                        SORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(sorvane_test_paths PRIVATE sorvane_warnings)
  add_library(sorvane_test_platform STATIC ${_s})
  target_include_directories(sorvane_test_platform PUBLIC ${_d})
  target_link_libraries(sorvane_test_platform PUBLIC sorvane_platform sorvane_test_paths
                        PRIVATE sorvane_warnings)
endfunction()

# sorvane_test_area(NAME DIR LABEL DEPS...): one GoogleTest binary of every .cpp in DIR, its tests
# labelled with the area so that `ctest -L AREA` runs them.
function(sorvane_test_area name dir label)
  file(GLOB _s CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _s)
    return()
  endif()
  sorvane_test_binary(${name} ${label} ${ARGN} FILES ${_s})
endfunction()

# sorvane_test_binary(NAME LABEL DEPS... [DIRS dir...] [FILES file...]): one GoogleTest binary of
# every .cpp in the DIRS and the FILES, its tests labelled with the area. The folders and
# app/tests/fixtures are on its include path.
function(sorvane_test_binary name label)
  cmake_parse_arguments(ARG "" "" "DIRS;FILES" ${ARGN})
  set(_s ${ARG_FILES})
  sorvane_test_platform_library()
  foreach(d ${ARG_DIRS})
    file(GLOB _d CONFIGURE_DEPENDS ${d}/*.cpp)
    list(APPEND _s ${_d})
  endforeach()
  if(NOT _s)
    return()
  endif()
  add_executable(${name} ${_s})
  set_property(GLOBAL APPEND PROPERTY SORVANE_TEST_BINARIES ${name})
  sorvane_windows_executable(${name})
  target_include_directories(${name} PRIVATE ${ARG_DIRS} ${PROJECT_SOURCE_DIR}/app/tests/fixtures)
  target_link_libraries(${name} PRIVATE ${ARG_UNPARSED_ARGUMENTS} sorvane_test_platform
                                        GTest::gtest GTest::gtest_main GTest::gmock
                                        sorvane_warnings)
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} TIMEOUT ${SORVANE_GTEST_TIMEOUT}
                       DISCOVERY_TIMEOUT 60)
endfunction()
