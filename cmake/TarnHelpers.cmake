option(TARN_FUZZ "Link fuzz targets with libFuzzer and instrument our code for it (clang only)" OFF)
set(TARN_FUZZ_ACTIVE OFF)
if(TARN_FUZZ AND TARN_SANITIZE_THREAD)
  message(FATAL_ERROR "TARN_FUZZ and TARN_SANITIZE_THREAD exclude each other")
endif()
if(TARN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TARN_FUZZ_ACTIVE ON)
  # Every libFuzzer target (scripts/fuzz builds this and runs what fuzz-targets.txt lists).
  add_custom_target(fuzz_targets)
endif()

# The ThreadSanitizer flavour builds and runs the test programs of these labels or names:
# the broker and the threaded code whose tests run without a report (the modem library and
# kelvane, marlend, dovrel, brisklet with its TelSG code, wickmor), and the backtrace request that
# every daemon takes.
set(TARN_TSAN_TESTS "rpc;bt_base_test;phone_test;dovrel_process_test;gsm;nad;hu;brisklet;telsg;icc;debug_threads_test" CACHE STRING "Test labels or programs of the ThreadSanitizer flavour")
if(TARN_SANITIZE_THREAD)
  add_custom_target(tsan_tests)
endif()

# tarn_target_defaults(<target>): warnings as errors and the project include root; in
# the fuzz build our code also carries libFuzzer's coverage instrumentation, so the
# fuzzer sees the libraries it drives and not only its harness.
function(tarn_target_defaults target)
  target_compile_options(${target} PRIVATE ${TARN_WARNINGS})
  get_target_property(type ${target} TYPE)
  if(TARGET tarn_sanitizer_defaults AND type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:tarn_sanitizer_defaults>)
  endif()
  # C files compile quickly on their own, and their file-local names and feature macros
  # (_GNU_SOURCE) would meet in a batch.
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    if(source MATCHES "\\.c$")
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # In a batch only the first file is the main file: GCC would take a type of another file's
  # anonymous namespace, used in that file's own types, for one that leaks out of a header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  if(TARN_FUZZ_ACTIVE)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# tarn_compile_alone(<files...>): files of this folder whose file-local names (constants,
# helpers, LOG macros) clash with those of other files: they stay out of the batches.
function(tarn_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# tarn_add_test(<name> LABEL <label> SOURCES <files...> LIBS <libs...> [TIMEOUT <seconds>])
# One GoogleTest program, its tests discovered into CTest under the given label.
# Each test process gets a private TARN_ROOT from tarn_test_main; tests that need short
# timers set TARN_TIME_SCALE themselves. TIMEOUT replaces the default time-out of each test.
function(tarn_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT TARN_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  tarn_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarn_test_main GTest::gtest GTest::gmock Threads::Threads)
  if(TARN_SANITIZE_THREAD AND (T_LABEL IN_LIST TARN_TSAN_TESTS OR name IN_LIST TARN_TSAN_TESTS))
    add_dependencies(tsan_tests ${name})
    set_property(GLOBAL APPEND PROPERTY TARN_TSAN_RUN_LABELS ${T_LABEL})
  endif()
  # A whole unit is fourteen processes that keep about one processor busy: each of its tests counts
  # as two jobs (two per processor), so that a few units at a time share the machine with the other
  # tests.
  # A scenario starts the unit up to three times, each start with a minute's patience.
  set(processors 1)
  set(timeout 120)
  if(T_LABEL STREQUAL "unit")
    set(processors 2)
    set(timeout 300)
  endif()
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABEL}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${timeout} PROCESSORS ${processors})
endfunction()

# tarn_add_fuzz(<name> LABEL <label> SOURCES <files...> LIBS <libs...> [CORPUS <dir>] [DICT <file>]
#                [ITERATIONS <n>] [OPTIONS <-flag=value...>])
# A fuzz target (defines LLVMFuzzerTestOneInput). In the normal build it links a
# stand-alone driver and runs in CTest over its corpus and fixed random inputs (ITERATIONS of
# them for a target whose inputs take long, else the driver's default), part of them made of the
# entries of its dictionary (DICT, libFuzzer's format);
# with clang and -DTARN_FUZZ=ON it links libFuzzer for real fuzzing. OPTIONS are libFuzzer's flags
# (e.g. -max_len=400 -len_control=0), given to every run; the stand-alone driver takes -max_len.
function(tarn_add_fuzz name)
  cmake_parse_arguments(F "" "LABEL;CORPUS;DICT;ITERATIONS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(NOT TARN_BUILD_TESTS)
    return()
  endif()
  if(TARN_FUZZ_ACTIVE)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${name})
    # One line per target: name, program, dictionary ("-" without one), options joined by commas
    # ("-" without any), corpus folder (may be empty).
    set(list_dict "-")
    if(F_DICT)
      set(list_dict "${F_DICT}")
    endif()
    set(list_options "-")
    if(F_OPTIONS)
      string(REPLACE ";" "," list_options "${F_OPTIONS}")
    endif()
    set_property(GLOBAL APPEND_STRING PROPERTY TARN_FUZZ_LIST "${name} $<TARGET_FILE:${name}> ${list_dict} ${list_options} ${F_CORPUS}\n")
  else()
    add_executable(${name} ${F_SOURCES} $<TARGET_OBJECTS:tarn_fuzz_main> $<TARGET_OBJECTS:tarn_fuzz_dictionary>)
  endif()
  tarn_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  set(corpus_files "")
  if(F_CORPUS)
    file(GLOB corpus_files ${F_CORPUS}/*)
  endif()
  # The fuzz targets parse on one thread: nothing for ThreadSanitizer to find, and its
  # flavour builds only the programs it runs.
  if(TARN_SANITIZE_THREAD)
    return()
  endif()
  set(run_options ${F_OPTIONS})
  if(F_DICT)
    list(APPEND run_options "-dict=${F_DICT}")
  endif()
  add_test(NAME ${name} COMMAND ${name} ${run_options} ${corpus_files})
  set_tests_properties(${name} PROPERTIES LABELS "${F_LABEL};fuzz")
  if(F_ITERATIONS)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "TARN_FUZZ_ITERATIONS=${F_ITERATIONS}")
  endif()
endfunction()

# tarn_write_fuzz_list(): after every folder, the fuzz build lists its targets in
# <build>/fuzz-targets.txt.
function(tarn_write_fuzz_list)
  # The ThreadSanitizer run: the labels of the chosen programs (the others are not built there).
  if(TARN_SANITIZE_THREAD)
    get_property(run GLOBAL PROPERTY TARN_TSAN_RUN_LABELS)
    list(REMOVE_DUPLICATES run)
    string(REPLACE ";" "|" run "${run}")
    file(WRITE ${CMAKE_BINARY_DIR}/tsan-labels.txt "^(${run})$")
  endif()
  if(TARN_FUZZ_ACTIVE)
    get_property(list GLOBAL PROPERTY TARN_FUZZ_LIST)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${list}")
  endif()
endfunction()
