# Every source includes project headers by their path from the repository root,
# e.g. #include "libs/logging/LibLogging.h".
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
  target_compile_definitions(${T_NAME} PRIVATE
    TESSERA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TESSERA_BUILD_DIR="${CMAKE_BINARY_DIR}")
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
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  _tessera_isolate_test(${T_NAME} T_LOCK)
endfunction()

# Adds a test that is a script (Python 3 end-to-end tests and the like); LOCK as above.
function(tessera_add_script_test)
  cmake_parse_arguments(T "LOCK" "NAME;TIMEOUT" "COMMAND;DEPENDS" ${ARGN})
  if(T_LOCK AND TESSERA_TEST_NAMESPACES)
    set(T_COMMAND ${TESSERA_NETNS_RUN} ${T_COMMAND})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TESSERA_BUILD_DIR=${CMAKE_BINARY_DIR};TESSERA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/support")
  _tessera_isolate_test(${T_NAME} T_LOCK)
endfunction()

# A static library of every .cpp below DIR (recursively), public include root = repository root.
function(tessera_glob_library NAME DIR)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${DIR}/*.cpp ${DIR}/*.c)
  if(NOT _srcs)
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${NAME} STATIC ${_srcs})
  target_include_directories(${NAME} PUBLIC ${TESSERA_SOURCE_ROOT})
endfunction()
