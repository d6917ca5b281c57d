# talvo_test_code(<target>)
# A target that only tests build and run is optimised for debugging (-Og), which takes the compiler
# half the time of -O2; the code under test, and the fixtures that the benchmarks share, keep the
# build type's optimisation.
function(talvo_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()

# talvo_add_tests(<directory> [PREFIX <name>] [COST <n>] LIBS <targets...>)
# All <directory>/*_test.cpp make one GoogleTest executable, <prefix>_tests, linked with the given
# targets and registered with CTest test by test, so that every test still runs in a process of its
# own. The prefix is the current folder's path with "_" for "/" unless PREFIX gives one. The files
# compile in unity batches like the libraries' (talvo_unity_build): the test framework's and the
# libraries' templates are instantiated once per batch rather than once per file, which was most of
# the build's time. Names local to a test file must therefore be unique within its folder.
# A folder with a test that runs for minutes gives a COST: ctest starts its tests before the others
# (a fresh build has no record of their times), so that the long one does not start last.
function(talvo_add_tests dir)
  if(NOT TALVO_TESTS OR TALVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PREFIX;COST" "LIBS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT test_sources)
    message(FATAL_ERROR "no *_test.cpp in ${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  endif()
  if(ARG_PREFIX)
    set(prefix ${ARG_PREFIX})
  else()
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" prefix "${rel}")
  endif()
  set(target "${prefix}_tests")
  add_executable(${target} ${test_sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} talvo_test_support talvo_test_main GTest::gmock GTest::gtest)
  talvo_unity_build(${target})
  talvo_test_code(${target})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 COST ${ARG_COST})
endfunction()

# talvo_add_benchmark(<name> <source> LIBS <targets...>)
function(talvo_add_benchmark name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# talvo_add_fuzzer(<name> <source> LIBS <targets...>)
function(talvo_add_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TALVO_FUZZERS ${name})
  if(NOT TARGET talvo_fuzzers)
    add_custom_target(talvo_fuzzers)
  endif()
  add_dependencies(talvo_fuzzers ${name})
endfunction()
