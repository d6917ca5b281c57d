talvo_add_benchmark(dcap_bench ${CMAKE_CURRENT_LIST_DIR}/dcap_bench.cpp LIBS talvo_dcap talvo_test_support)
