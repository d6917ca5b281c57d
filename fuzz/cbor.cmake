talvo_add_fuzzer(fuzz_cbor_decode ${CMAKE_CURRENT_LIST_DIR}/cbor_decode_fuzzer.cpp LIBS talvo_cbor)
