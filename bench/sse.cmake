talvo_add_benchmark(sse_bench sse_bench.cpp LIBS talvo_protocol)
