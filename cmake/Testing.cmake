# qn_test(<name> LABEL <area> SOURCES <files...> LIBS <libs...> [TIMEOUT <seconds>])
# One GoogleTest binary; every test in it is registered with ctest under the area label (with a
# time limit per test when given, so that a hang fails).
function(qn_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  set(timeout "")
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES})
  qn_library(${name})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main qn_test_support)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "${T_ENV}" ${timeout}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qn_fuzz_target(<name> LABEL <area> SOURCES <files...> LIBS <libs...> [DEFINITIONS <defs...>])
# A fuzz target over the seed corpus tests/fixtures/fuzz/<name> (written by tools/fuzz_corpus.py):
# every test run replays it over the corpus (test fuzz_replay_<name>), so that it cannot rot; with
# QN_FUZZ (a clang build, see scripts/fuzz) it is also the libFuzzer binary fuzz_<name>, placed in
# the build's fuzzers/ folder, where scripts/fuzz finds every target.
function(qn_fuzz_target name)
  cmake_parse_arguments(F "" "LABEL" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_executable(fuzz_replay_${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/tavrin/io/fuzz/replay_main.cpp)
  set(binaries fuzz_replay_${name})
  if(QN_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    list(APPEND binaries fuzz_${name})
  endif()
  foreach(binary ${binaries})
    qn_library(${binary})
    target_include_directories(${binary} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${binary} PRIVATE ${F_LIBS})
    target_compile_definitions(${binary} PRIVATE ${F_DEFINITIONS})
  endforeach()
  add_test(NAME fuzz_replay_${name} COMMAND fuzz_replay_${name} ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/${name})
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "${F_LABEL}")
endfunction()
