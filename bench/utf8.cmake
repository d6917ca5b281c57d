talvo_add_benchmark(utf8_bench utf8_bench.cpp LIBS talvo_compat)
