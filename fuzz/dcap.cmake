talvo_add_fuzzer(fuzz_dcap_quote ${CMAKE_CURRENT_LIST_DIR}/dcap_quote_fuzzer.cpp LIBS talvo_dcap)
