# vr_module(NAME SOURCES ... [DEPS ...]): one static library per module; the folder's
# include/ is its public header root ("module/header.h").
function(vr_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# vr_test(NAME SOURCES ... [DEPS ...]): a GoogleTest binary registered with CTest.
function(vr_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# The PulseAudio test servers (tests/pulse): the shared one's state folder, and the
# script that starts and stops it and any private one.
set(VR_PULSE_STATE ${CMAKE_BINARY_DIR}/pulse-test-server)
set(VR_PULSE_SCRIPT ${CMAKE_SOURCE_DIR}/tests/pulse/pulse-server.sh)

# A test against the servers: it finds the shared one through VR_PULSE_STATE, can start
# private ones with the script, and (RUNNER) drives the built ipc-runner.
function(vr_pulse_test name)
  cmake_parse_arguments(T "RUNNER" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VR_WARNINGS})
  target_compile_definitions(${name} PRIVATE VR_PULSE_SCRIPT="${VR_PULSE_SCRIPT}")
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_RUNNER)
    target_compile_definitions(${name} PRIVATE VR_IPC_RUNNER_PATH="$<TARGET_FILE:ipc-runner>")
    add_dependencies(${name} ipc-runner)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120 LABELS pulse FIXTURES_REQUIRED pulse RESOURCE_LOCK pulse_server
               ENVIRONMENT "VR_PULSE_STATE=${VR_PULSE_STATE}")
endfunction()

# vr_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark binary in build/bin.
function(vr_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${VR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
