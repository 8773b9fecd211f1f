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
