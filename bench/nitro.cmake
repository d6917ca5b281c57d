talvo_add_benchmark(nitro_bench nitro_bench.cpp LIBS talvo_protocol)
target_compile_definitions(nitro_bench PRIVATE TALVO_SHARED_DIR="${TALVO_SHARED_DIR}")
