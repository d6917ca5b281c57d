# talvo_add_tests(<directory> LIBS <targets...>)
# Every <directory>/*_test.cpp becomes one GoogleTest executable linked with the given targets,
# registered with CTest test by test.
function(talvo_add_tests dir)
  if(NOT TALVO_TESTS OR TALVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(source ${test_sources})
    get_filename_component(name ${source} NAME_WE)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" prefix "${rel}")
    set(target "${prefix}_${name}")
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} talvo_test_support GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600)
  endforeach()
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
endfunction()
