talvo_add_fuzzer(sse_fuzzer sse_fuzzer.cpp LIBS talvo_protocol)
