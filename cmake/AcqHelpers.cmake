# Shared build helpers.

# Sanitizer builds (ACQ_ASAN, ACQ_TSAN). Every target made after this links acq_sanitizer_defaults, which
# names the suppression files of scripts/sanitizer-suppressions/ as the sanitizers' default options.
macro(acq_apply_sanitizers)
  if(ACQ_ASAN AND ACQ_TSAN)
    message(FATAL_ERROR "ACQ_ASAN and ACQ_TSAN cannot be combined")
  endif()
  set(acq_suppressions ${PROJECT_SOURCE_DIR}/scripts/sanitizer-suppressions)
  if(ACQ_ASAN)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_library(acq_sanitizer_defaults OBJECT ${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp)
    target_compile_definitions(acq_sanitizer_defaults PRIVATE ACQ_LSAN_SUPPRESSIONS="${acq_suppressions}/lsan.supp")
  endif()
  if(ACQ_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    add_library(acq_sanitizer_defaults OBJECT ${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp)
    target_compile_definitions(acq_sanitizer_defaults PRIVATE ACQ_TSAN_SUPPRESSIONS="${acq_suppressions}/tsan.supp")
  endif()
  if(TARGET acq_sanitizer_defaults)
    set_target_properties(acq_sanitizer_defaults PROPERTIES POSITION_INDEPENDENT_CODE ON)
    link_libraries(acq_sanitizer_defaults)
  endif()
endmacro()

# Adds every immediate subdirectory of the current source directory that has a CMakeLists.txt.
function(acq_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# acq_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>]
#               [COSTS <regex> <cost> ...] [WHOLE_COST <cost>] [NO_WHOLE_RUN] [ONE_PROCESS])
# Builds a GoogleTest executable into the output directory and registers its cases with CTest;
# the cases run with the output directory as working directory and ACQ_TEST_SOURCE_DIR set; TIMEOUT (default
# 120 s) is multiplied by ACQ_TEST_SLOWDOWN
# (test executables live in the output directory, so acqtest::OutputDir() finds it by itself).
# Unless NO_WHOLE_RUN is given, one more entry "<name>.whole" (label "whole") runs every case of the
# binary in one process: state that one case leaves behind in a process-wide object (a stand-in SDK, a
# plugin's globals) then breaks the next case there, which the one-case-per-process entries never see.
# COSTS gives the cases whose CTest name matches a regex that COST (about their seconds): without the
# timings of an earlier run (a fresh clone), CTest starts the costliest first and the rest in the order
# declared, so that a long case never starts last and holds up the end of a parallel run. WHOLE_COST is
# the whole run's (default 10).
# A binary labelled "end-to-end" (it runs the programs) joins the target end-to-end-tests, which builds
# them all (scripts/test-sanitizers).
# ONE_PROCESS registers one entry "<name>" (COST: WHOLE_COST) that runs every case in one process instead
# of an entry per case: for cases that share what a suite sets up once (a cluster started in the first
# case), which a process per case would set up again for each.
function(acq_add_gtest name)
  cmake_parse_arguments(ARG "NO_WHOLE_RUN;ONE_PROCESS" "TIMEOUT;WHOLE_COST" "SOURCES;LIBS;LABELS;COSTS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(TARGET acq_test_pch)
    target_precompile_headers(${name} REUSE_FROM acq_test_pch)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Time-outs scale with the waits inside the tests (ACQ_TEST_SLOWDOWN, tests/CMakeLists.txt).
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${ACQ_TEST_SLOWDOWN}")
  math(EXPR whole_timeout "900 * ${ACQ_TEST_SLOWDOWN}")
  # The labels are set apart from these: in a list of properties a second label would be read as
  # the name of a property of its own (and a binary labelled "ffmpeg end-to-end" would miss the
  # sanitizer runs).
  set(properties TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ACQ_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if("end-to-end" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ACQ_END_TO_END_TESTS ${name})
  endif()
  if(NOT ARG_WHOLE_COST)
    set(ARG_WHOLE_COST 10)
  endif()
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${ACQ_OUTPUT_DIR})
    set_tests_properties(${name} PROPERTIES ${properties} COST ${ARG_WHOLE_COST})
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    return()
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${ACQ_OUTPUT_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  if(ARG_LABELS OR ARG_COSTS)
    acq_gtest_case_properties(${name} "${ARG_LABELS}" ${ARG_COSTS})
  endif()
  if(NOT ARG_NO_WHOLE_RUN)
    add_test(NAME ${name}.whole COMMAND ${name} WORKING_DIRECTORY ${ACQ_OUTPUT_DIR})
    # The whole run lasts as long as all cases together: started before them, it overlaps the short ones.
    set_tests_properties(${name}.whole PROPERTIES
      TIMEOUT ${whole_timeout}
      COST ${ARG_WHOLE_COST}
      LABELS "whole;${ARG_LABELS}"
      ENVIRONMENT "ACQ_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# The cases are known only once the binary lists them (gtest_discover_tests writes them to
# "<name>[1]_tests.cmake" after the build): a file CTest includes after that list reads the names from it
# and sets the labels and the costs (ARGN: regex, cost, ...).
function(acq_gtest_case_properties name labels)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}[1]_tests.cmake")
  set(costs "${ARGN}")
  # The memory each case's programs take, as acq_add_cluster_gtest asked (none for other binaries).
  set(memory "${ACQ_CASE_MEMORY_SLOTS}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/GTestCaseProperties.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${name}_case_properties.cmake @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_case_properties.cmake")
endfunction()

# acq_add_cluster_gtest(<name> SOURCES <files...> [LIBS <targets...>] [PLUGINS <targets...>] [LABELS <labels...>]
#                       [TIMEOUT <s>] [COSTS <regex> <cost> ...] [ONE_PROCESS <cost>] [MEMORY_MB <MB>])
# acq_add_gtest for end-to-end tests that start AcqHub, AcqNode and acqctl as programs (through
# tests/EndToEnd/ClusterFixture.h): links the client library, sees the node's and the cluster tests'
# headers, and builds the programs and the plugins the nodes load first (where they are targets). Its
# cases carry the label "end-to-end".
# MEMORY_MB (default 300): what the programs of one case take at most. A node takes a share of the
# free memory for its capture buffers (up to 256 frames a camera), so a case of large frames takes
# far more than most. Each case asks CTest for that many 100 MB slots of the "memory" resource, which
# scripts/test and scripts/test-sanitizers declare from the machine's available memory
# (acq_memory_resources), so that a parallel run never starts more clusters than the memory holds.
function(acq_add_cluster_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;ONE_PROCESS;MEMORY_MB" "SOURCES;LIBS;PLUGINS;LABELS;COSTS" ${ARGN})
  if(NOT ARG_MEMORY_MB)
    set(ARG_MEMORY_MB 300)
  endif()
  math(EXPR ACQ_CASE_MEMORY_SLOTS "(${ARG_MEMORY_MB} + 99) / 100")
  # A binary that starts clusters is run case by case only: its cases already are whole programs. One
  # whose cases share a cluster (ONE_PROCESS, with the cost of the run) runs them all in one process.
  set(options SOURCES ${ARG_SOURCES} LIBS AcqCtlLib ${ARG_LIBS} NO_WHOLE_RUN)
  if(ARG_ONE_PROCESS)
    list(APPEND options ONE_PROCESS WHOLE_COST ${ARG_ONE_PROCESS})
  endif()
  list(APPEND options LABELS end-to-end ${ARG_LABELS})
  if(ARG_TIMEOUT)
    list(APPEND options TIMEOUT ${ARG_TIMEOUT})
  endif()
  # Every case starts a cluster and lasts seconds: all start before the unit tests' cases.
  list(APPEND options COSTS "." 10 ${ARG_COSTS})
  acq_add_gtest(${name} ${options})
  if(ARG_ONE_PROCESS)
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "memory:${ACQ_CASE_MEMORY_SLOTS}")
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/Node ${PROJECT_SOURCE_DIR}/tests/EndToEnd)
  # A plugin may be a target of a test folder that joins later (libgrab_scripted): the dependencies are
  # added once every folder has joined, else the binary would be built without it.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL acq_add_target_dependencies ${name} ${ARG_PLUGINS} AcqHub AcqNode acqctl)")
endfunction()

# The dependencies of `name` on those of the targets that exist.
function(acq_add_target_dependencies name)
  foreach(dependency ${ARGN})
    if(TARGET ${dependency})
      add_dependencies(${name} ${dependency})
    endif()
  endforeach()
endfunction()

# acq_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>])
# A libFuzzer program (run it for a bounded time, e.g. -max_total_time=120); only with clang, else nothing.
function(acq_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
endfunction()

# acq_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
function(acq_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
