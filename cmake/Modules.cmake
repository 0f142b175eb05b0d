# Unity builds: the sources of a target compile in batches, each batch one unit, which
# parses the shared headers once. "tests" batches the test binaries, "all" the
# libraries too (the sanitizer passes: the plain pass still compiles every library
# source on its own, so a missing include cannot hide).
set(VR_UNITY "tests" CACHE STRING "Unity builds: off, tests or all")
set_property(CACHE VR_UNITY PROPERTY STRINGS off tests all)
set(VR_UNITY_BATCH 8 CACHE STRING "Sources per unity unit")

# vr_unity(OUT NAME SOURCES...): OUT is the batch files that include SOURCES. Each
# names its sources relative to itself, so that the unit's text (and the paths that
# __FILE__ gives) are the same in every clone of the project: a compiler cache with
# paths relative to the checkout then serves another clone's build.
function(vr_unity out name)
  set(_sources ${ARGN})
  list(LENGTH _sources _count)
  if(_count LESS 2)
    set(${out} ${_sources} PARENT_SCOPE)
    return()
  endif()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(_units)
  set(_text "")
  set(_in 0)
  set(_n 0)
  foreach(_src IN LISTS _sources)
    get_filename_component(_abs ${_src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH _rel ${_dir} ${_abs})
    string(APPEND _text "#include \"${_rel}\"\n")
    math(EXPR _in "${_in} + 1")
    if(_in EQUAL VR_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${_dir}/${name}_${_n}.cc CONTENT "${_text}")
      list(APPEND _units ${_dir}/${name}_${_n}.cc)
      math(EXPR _n "${_n} + 1")
      set(_text "")
      set(_in 0)
    endif()
  endforeach()
  if(_in GREATER 0)
    file(CONFIGURE OUTPUT ${_dir}/${name}_${_n}.cc CONTENT "${_text}")
    list(APPEND _units ${_dir}/${name}_${_n}.cc)
  endif()
  set(${out} ${_units} PARENT_SCOPE)
endfunction()

# vr_module(NAME SOURCES ... [DEPS ...]): one static library per module; the folder's
# include/ is its public header root ("module/header.h").
function(vr_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(VR_UNITY STREQUAL "all")
    vr_unity(M_SOURCES ${name} ${M_SOURCES})
  endif()
  if(VR_BUILD_PROGRAM)
    add_library(${name} STATIC ${M_SOURCES})
  else()
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${M_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# A build tree can leave out the tests of some labels (the ThreadSanitizer pass leaves
# out those that need a real server): they are neither built by default nor registered
# with CTest, so the pass compiles only what it runs.
set(VR_SKIP_LABELS "" CACHE STRING "Labels whose tests this build tree neither builds nor registers")

# vr_skipped(OUT LABELS...): OUT is TRUE when one of the labels is left out here.
function(vr_skipped out)
  set(_skip FALSE)
  foreach(_label IN LISTS ARGN)
    if(_label IN_LIST VR_SKIP_LABELS)
      set(_skip TRUE)
    endif()
  endforeach()
  set(${out} ${_skip} PARENT_SCOPE)
endfunction()

# Tests that drive a display (a window under Xvfb, a browser) take the "display" lock:
# one at a time, so that on a small machine they do not starve each other while the
# other tests run beside them. The PulseAudio tests hold "pulse_server" likewise.
function(_vr_label_locks out)
  set(_locks)
  foreach(_label IN LISTS ARGN)
    if(_label STREQUAL "window" OR _label STREQUAL "browser")
      list(APPEND _locks display)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _locks)
  set(${out} ${_locks} PARENT_SCOPE)
endfunction()

# Appends the locks to a property list, merged with a RESOURCE_LOCK it already has.
function(_vr_with_locks out props)
  set(_props ${${props}})
  set(_locks ${ARGN})
  if(NOT _locks)
    set(${out} "${_props}" PARENT_SCOPE)
    return()
  endif()
  list(FIND _props RESOURCE_LOCK _at)
  if(_at GREATER_EQUAL 0)
    math(EXPR _value_at "${_at} + 1")
    list(GET _props ${_value_at} _existing)
    list(REMOVE_AT _props ${_at} ${_value_at})
    list(PREPEND _locks ${_existing})
  endif()
  string(REPLACE ";" "\\;" _joined "${_locks}")
  list(APPEND _props RESOURCE_LOCK "${_joined}")
  set(${out} "${_props}" PARENT_SCOPE)
endfunction()

# vr_test_binary(NAME SOURCES ... [DEPS ...]): a GoogleTest executable in build/tests,
# not yet registered with CTest (vr_gtest_tests or vr_add_test does that).
function(vr_test_binary name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  if(VR_UNITY STREQUAL "tests" OR VR_UNITY STREQUAL "all")
    vr_unity(T_SOURCES ${name} ${T_SOURCES})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # Test binaries keep line tables only: a failure's backtrace still names file and
  # line, and the heaviest test units compile a third faster than with full -g.
  target_compile_options(${name} PRIVATE ${VR_WARNINGS} $<$<CONFIG:RelWithDebInfo>:-g1>)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(COMMAND vr_test_precompile)
    vr_test_precompile(${name})
  endif()
endfunction()

# Under the sanitizers a process costs 0.15-0.35 s to start and end (runtime set-up,
# the leak check at exit) while most cases take milliseconds, so those build trees
# run each GoogleTest binary as one CTest test: every case still runs, in one process
# per binary, and a failure's output names the case.
option(VR_TEST_PER_BINARY "Register each GoogleTest binary as one CTest test" OFF)

# vr_gtest_tests(TARGET [TIMEOUT s] [LABELS ...] [PROPERTIES ...]): registers every
# case of a GoogleTest binary with CTest (TIMEOUT is per case), unless its labels are
# left out here (then the binary is not built by default either).
# COST (seconds, roughly) starts a long binary early when it runs as one test, so the
# pass does not end on one core while the other waits.
function(vr_gtest_tests target)
  cmake_parse_arguments(G "" "TIMEOUT;COST" "LABELS;PROPERTIES" ${ARGN})
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 300)
  endif()
  vr_skipped(_skip ${G_LABELS})
  if(_skip)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set(_props TIMEOUT ${G_TIMEOUT} ${G_PROPERTIES})
  _vr_label_locks(_locks ${G_LABELS})
  _vr_with_locks(_props _props ${_locks})
  if(G_LABELS)
    string(REPLACE ";" "\\;" _labels "${G_LABELS}")
    list(APPEND _props LABELS "${_labels}")
  endif()
  if(VR_TEST_PER_BINARY)
    # The cases' limits added up would be far too loose for a hang: a binary gets
    # three cases' worth, and at least ten minutes.
    math(EXPR _binary_timeout "${G_TIMEOUT} * 3")
    if(_binary_timeout LESS 600)
      set(_binary_timeout 600)
    endif()
    list(FIND _props TIMEOUT _at)
    math(EXPR _value_at "${_at} + 1")
    list(REMOVE_AT _props ${_at} ${_value_at})
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT ${_binary_timeout} ${_props})
    if(G_COST)
      set_tests_properties(${target} PROPERTIES COST ${G_COST})
    endif()
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${_props})
  endif()
endfunction()

# vr_add_test(NAME name COMMAND ... [TARGET target] [LABELS ...] [PROPERTIES ...]): a
# plain CTest test, left out (with TARGET's binary) when its labels are.
function(vr_add_test)
  cmake_parse_arguments(A "" "NAME;TARGET" "COMMAND;LABELS;PROPERTIES" ${ARGN})
  vr_skipped(_skip ${A_LABELS})
  if(_skip)
    if(A_TARGET)
      set_target_properties(${A_TARGET} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    return()
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_COMMAND})
  set(_props ${A_PROPERTIES})
  _vr_label_locks(_locks ${A_LABELS})
  _vr_with_locks(_props _props ${_locks})
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" ${_props})
endfunction()

# vr_built_paths(TARGET MACRO program-target|script-file ...): defines each MACRO in
# TARGET's sources as the path of a program of this build tree, or of a script of the
# source tree (copied into the build tree), found at run time relative to the test's
# own binary (fixtures/built_path.h), so that the object names no absolute path and
# the compiler cache serves it to any clone. The program is built before TARGET.
function(vr_built_paths target)
  set(_args ${ARGN})
  target_compile_options(${target} PRIVATE -include fixtures/built_path.h)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  while(_args)
    list(POP_FRONT _args _macro _what)
    get_filename_component(_abs ${_what} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(EXISTS ${_abs} AND NOT IS_DIRECTORY ${_abs})
      get_filename_component(_file ${_abs} NAME)
      configure_file(${_abs} ${CMAKE_BINARY_DIR}/tests/scripts/${_file} COPYONLY)
      set(_rel tests/scripts/${_file})
    else()
      # A target, possibly defined further on (tools/ comes after tests/).
      set(_rel "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${_what}>,${CMAKE_BINARY_DIR}>")
      add_dependencies(${target} ${_what})
    endif()
    target_compile_definitions(${target} PRIVATE "${_macro}=vr::testing_support::built_path(\"${_rel}\")")
  endwhile()
endfunction()

# vr_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest binary registered
# with CTest.
function(vr_test name)
  cmake_parse_arguments(T "" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  vr_test_binary(${name} SOURCES ${T_SOURCES} DEPS ${T_DEPS})
  vr_gtest_tests(${name} LABELS ${T_LABELS} COST ${T_COST})
endfunction()

# The PulseAudio test servers (tests/pulse): the shared one's state folder, and the
# script that starts and stops it and any private one.
set(VR_PULSE_STATE ${CMAKE_BINARY_DIR}/pulse-test-server)
set(VR_PULSE_SCRIPT ${CMAKE_SOURCE_DIR}/tests/pulse/pulse-server.sh)
# The servers' scripts take their shared part from beside them, where tests find them too.
configure_file(${CMAKE_SOURCE_DIR}/tests/pulse/server-env.sh ${CMAKE_BINARY_DIR}/tests/scripts/server-env.sh COPYONLY)

# A test against the servers: it finds the shared one through VR_PULSE_STATE, can start
# private ones with the script, and (RUNNER) drives the built ipc-runner.
function(vr_pulse_test name)
  cmake_parse_arguments(T "RUNNER" "COST" "SOURCES;DEPS" ${ARGN})
  vr_test_binary(${name} SOURCES ${T_SOURCES} DEPS ${T_DEPS})
  if(T_RUNNER)
    vr_built_paths(${name} VR_PULSE_SCRIPT ${VR_PULSE_SCRIPT} VR_IPC_RUNNER_PATH ipc-runner)
  else()
    vr_built_paths(${name} VR_PULSE_SCRIPT ${VR_PULSE_SCRIPT})
  endif()
  # The server tests take turns (one lock), so together they are the longest chain.
  if(NOT T_COST)
    set(T_COST 30)
  endif()
  vr_gtest_tests(${name} TIMEOUT 120 LABELS pulse COST ${T_COST}
    PROPERTIES FIXTURES_REQUIRED pulse RESOURCE_LOCK pulse_server
               ENVIRONMENT "VR_PULSE_STATE=${VR_PULSE_STATE}")
endfunction()

# vr_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark binary in build/bin. They
# build for `make bench` (target `benchmarks`), not with the rest.
if(NOT TARGET benchmarks)
  add_custom_target(benchmarks)
endif()
function(vr_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${VR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  add_dependencies(benchmarks ${name})
endfunction()
