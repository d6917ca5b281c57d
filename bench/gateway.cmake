talvo_add_benchmark(gateway_bench ${CMAKE_CURRENT_LIST_DIR}/gateway_bench.cpp LIBS talvo_gateway)
