# Every source includes project headers by their path from the repository root,
# e.g. #include "libs/logging/LibLogging.h". Tests and benchmarks see the whole
# tree; the libraries see only what they link (tessera_include_root below).
set(TESSERA_SOURCE_ROOT ${CMAKE_SOURCE_DIR})

# Tests that start the real tessera binary or bind the fixed ports (LOCK below)
# run in namespaces of their own (tests/support/netns-run: private network and
# process namespaces), so they never meet another program and run in parallel.
# Where namespaces cannot be made they run as they are, one at a time under the
# resource lock, and the harness refuses to start beside a foreign listener.
set(TESSERA_NETNS_RUN ${CMAKE_SOURCE_DIR}/tests/support/netns-run)
if(NOT DEFINED TESSERA_TEST_NAMESPACES)
  execute_process(COMMAND ${TESSERA_NETNS_RUN} --probe RESULT_VARIABLE _tessera_netns_probe
                  OUTPUT_QUIET ERROR_QUIET)
  if(_tessera_netns_probe EQUAL 0)
    set(TESSERA_TEST_NAMESPACES ON)
  else()
    set(TESSERA_TEST_NAMESPACES OFF)
    message(STATUS "No private namespaces for tests here: port tests run one at a time")
  endif()
endif()

# The command and properties of a LOCK test: wrapped by the launcher, or locked.
macro(_tessera_isolate_test NAME LOCK)
  if(${LOCK})
    if(TESSERA_TEST_NAMESPACES)
      set_property(TEST ${NAME} APPEND PROPERTY LABELS isolated)
    else()
      set_tests_properties(${NAME} PROPERTIES RESOURCE_LOCK tessera_ports)
    endif()
  endif()
endmacro()

# The factor test deadlines are scaled by (TESSERA_TEST_TIME_SCALE, see
# tests/support/Deadline.h): taken from the environment at configure time
# unless given, at least 1. ctest's per-test limits grow with it where it is
# past the largest factor the load gives (below); scripts/test configures the
# build again when its run uses another factor (scripts/time-scale).
if(NOT DEFINED TESSERA_TEST_TIME_SCALE)
  set(TESSERA_TEST_TIME_SCALE 1)
  if(DEFINED ENV{TESSERA_TEST_TIME_SCALE} AND "$ENV{TESSERA_TEST_TIME_SCALE}" MATCHES "^[0-9]+(\\.[0-9]+)?$")
    set(TESSERA_TEST_TIME_SCALE $ENV{TESSERA_TEST_TIME_SCALE})
  endif()
endif()
set(TESSERA_TEST_TIME_SCALE ${TESSERA_TEST_TIME_SCALE} CACHE STRING
    "Factor of the tests' deadlines and ctest limits on slow or loaded machines")
# A test's waits follow the machine's load when it rises after the run chose
# its factor, up to the largest factor the load gives (10; 20 in a sanitizer
# build): ctest's limit of each test covers that largest factor, or the run's
# when it is larger, so that it never ends a test whose waits are still
# within theirs.
if(TESSERA_SANITIZE)
  set(TESSERA_LARGEST_LOAD_SCALE 20)
else()
  set(TESSERA_LARGEST_LOAD_SCALE 10)
endif()
macro(tessera_scaled_timeout VAR)
  set(_limit_scale "${TESSERA_TEST_TIME_SCALE}")
  string(REGEX MATCH "^[0-9]+" _scale_whole "${_limit_scale}")
  if(_scale_whole STREQUAL "" OR _scale_whole LESS TESSERA_LARGEST_LOAD_SCALE)
    set(_limit_scale ${TESSERA_LARGEST_LOAD_SCALE})
  endif()
  # CMake's math() has integers only: scale in hundredths.
  string(REGEX MATCH "^[0-9]+" _scale_whole "${_limit_scale}")
  string(REGEX MATCH "\\.[0-9]+$" _scale_frac "${_limit_scale}")
  if(_scale_frac STREQUAL "")
    set(_scale_frac ".")
  endif()
  string(SUBSTRING "${_scale_frac}00" 1 2 _scale_frac)
  if(_scale_whole STREQUAL "" OR _scale_whole LESS 1)
    set(_scale_whole 1)
    set(_scale_frac 00)
  endif()
  math(EXPR ${VAR} "(${${VAR}} * (${_scale_whole} * 100 + 1${_scale_frac} - 100) + 99) / 100")
endmacro()

# Tests that bring up a display, a browser engine or the real tessera take a
# "heavy" slot of the ctest resource "heavy" (scripts/test hands ctest a
# resource file with about one slot per two cores), so that a 2-core machine
# does not run several of them at once beside the compiler.
function(tessera_heavy_test NAME)
  set_tests_properties(${NAME} PROPERTIES RESOURCE_GROUPS "heavy:1")
endfunction()

# tessera_add_gtest(NAME <target> SOURCES ... [LIBS ...] [WX] [XVFB] [LOCK] [TIMEOUT s] [LABELS ...])
#   WX     link the wx test main (wxApp initialised before the tests run) instead of gtest_main
#   XVFB   the test needs a display (the whole suite runs under xvfb-run, see scripts/test)
#   LOCK   the test starts the real tessera binary or binds the fixed ports: it runs in
#          namespaces of its own, or serialised with the others where there are none
function(tessera_add_gtest)
  cmake_parse_arguments(T "WX;XVFB;LOCK" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${T_NAME} PRIVATE ${TESSERA_SOURCE_ROOT})
  # TESSERA_SOURCE_DIR and TESSERA_BUILD_DIR (tests/support/TestPaths.h).
  target_link_libraries(${T_NAME} PRIVATE tessera_test_paths)
  if(T_WX)
    target_link_libraries(${T_NAME} PRIVATE tessera_wx_test_main)
  else()
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_LOCK AND TESSERA_TEST_NAMESPACES)
    add_test(NAME ${T_NAME} COMMAND ${TESSERA_NETNS_RUN} $<TARGET_FILE:${T_NAME}>
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  tessera_scaled_timeout(T_TIMEOUT)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_XVFB OR T_LOCK)
    tessera_heavy_test(${T_NAME})
  endif()
  # Every test carries its area (the folder it is registered in) as a label.
  get_filename_component(_area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(_labels ${_area} ${T_LABELS})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${_labels}")
  if(TESSERA_SANITIZE)
    tessera_sanitizer_environment(${T_NAME} ${T_WX})
  endif()
  _tessera_isolate_test(${T_NAME} T_LOCK)
endfunction()

# The sanitizer run's settings of one test. Leaks are looked for except in
# tests that bring up the toolkit (WX): GTK, GLib and fontconfig keep
# allocations for the life of the process that LeakSanitizer reports.
function(tessera_sanitizer_environment TEST WITH_TOOLKIT)
  if(WITH_TOOLKIT)
    set(_asan "detect_leaks=0")
  else()
    set(_asan "detect_leaks=1")
  endif()
  set_property(TEST ${TEST} APPEND PROPERTY ENVIRONMENT
               "ASAN_OPTIONS=${_asan}"
               "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/.ci/ubsan.supp"
               "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/.ci/lsan.supp:print_suppressions=0")
endfunction()

# Adds a test that is a script (Python 3 end-to-end tests and the like); LOCK as
# above. Labels: the area (folder) and "script".
function(tessera_add_script_test)
  cmake_parse_arguments(T "LOCK" "NAME;TIMEOUT" "COMMAND;DEPENDS;LABELS" ${ARGN})
  if(T_LOCK AND TESSERA_TEST_NAMESPACES)
    set(T_COMMAND ${TESSERA_NETNS_RUN} ${T_COMMAND})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  tessera_scaled_timeout(T_TIMEOUT)
  if(T_LOCK OR "e2e" IN_LIST T_LABELS)
    tessera_heavy_test(${T_NAME})
  endif()
  get_filename_component(_area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(_labels ${_area} script ${T_LABELS})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TESSERA_BUILD_DIR=${CMAKE_BINARY_DIR};TESSERA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/support"
    LABELS "${_labels}")
  _tessera_isolate_test(${T_NAME} T_LOCK)
endfunction()

# The walls between folders. Sources include project headers by their path
# from the repository root ("libs/logging/LibLogging.h"), but a library target
# does not get the repository root as its include path: it gets an include
# root of its own in the build tree that holds only the folders named here,
# each as a symbolic link under its path from the repository root. A target
# that links another gets that one's root too (PUBLIC or INTERFACE), so a
# source can include the headers of its own folder and of the targets it
# links, and an include of any other folder fails to build.
#   tessera_include_root(<target> PUBLIC|INTERFACE <folder>...)
function(tessera_include_root TARGET SCOPE)
  set(_root ${CMAKE_BINARY_DIR}/include/${TARGET})
  foreach(_dir ${ARGN})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_dir})
    # A folder that became the parent of other roots (token/ split into its
    # rooms) may still be a link in an older build tree: remove such a link
    # rather than create anything through it in the sources.
    get_filename_component(_parent_rel ${_rel} DIRECTORY)
    set(_walk ${_root})
    string(REPLACE "/" ";" _parts "${_parent_rel}")
    foreach(_part ${_parts})
      set(_walk ${_walk}/${_part})
      if(IS_SYMLINK ${_walk})
        file(REMOVE ${_walk})
      endif()
    endforeach()
    get_filename_component(_parent ${_root}/${_rel} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    if(NOT IS_SYMLINK ${_root}/${_rel})
      file(CREATE_LINK ${_dir} ${_root}/${_rel} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${TARGET} ${SCOPE} ${_root})
endfunction()

# A static library of every .cpp below DIR (recursively), include root = DIR only.
function(tessera_glob_library NAME DIR)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${DIR}/*.cpp ${DIR}/*.c)
  if(NOT _srcs)
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${NAME} STATIC ${_srcs})
  tessera_include_root(${NAME} PUBLIC ${DIR})
endfunction()
