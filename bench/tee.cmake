talvo_add_benchmark(tee_bench ${CMAKE_CURRENT_LIST_DIR}/tee_bench.cpp
  LIBS talvo_tee talvo_dcap_test_support talvo_protocol_test_support talvo_test_support)
# The synthetic answers are the tee tests' fixtures.
target_include_directories(tee_bench PRIVATE ${CMAKE_SOURCE_DIR}/clientd/tests/tee)
