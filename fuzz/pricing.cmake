talvo_add_fuzzer(pricing_fuzzer ${CMAKE_CURRENT_LIST_DIR}/pricing_fuzzer.cpp LIBS talvo_protocol)
