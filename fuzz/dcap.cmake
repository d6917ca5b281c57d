talvo_add_fuzzer(fuzz_dcap_quote ${CMAKE_CURRENT_LIST_DIR}/dcap_quote_fuzzer.cpp LIBS talvo_dcap)
talvo_add_fuzzer(fuzz_dcap_collateral ${CMAKE_CURRENT_LIST_DIR}/dcap_collateral_fuzzer.cpp LIBS talvo_dcap)
# The JSON documents' readers are internal to the verifier.
target_include_directories(fuzz_dcap_collateral PRIVATE ${CMAKE_SOURCE_DIR}/platform/dcap/src)
