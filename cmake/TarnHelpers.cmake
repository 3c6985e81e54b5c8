# tarn_target_defaults(<target>): warnings as errors and the project include root.
function(tarn_target_defaults target)
  target_compile_options(${target} PRIVATE ${TARN_WARNINGS})
endfunction()

# tarn_add_test(<name> LABEL <label> SOURCES <files...> LIBS <libs...>)
# One GoogleTest program, its tests discovered into CTest under the given label.
# Each test process gets a private TARN_ROOT and a fast time scale from tarn_test_main.
function(tarn_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT TARN_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  tarn_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarn_test_main GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABEL}"
    DISCOVERY_TIMEOUT 60)
endfunction()
