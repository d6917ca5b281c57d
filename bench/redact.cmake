talvo_add_benchmark(redact_bench ${CMAKE_CURRENT_LIST_DIR}/redact_bench.cpp LIBS talvo_redact talvo_test_support)
