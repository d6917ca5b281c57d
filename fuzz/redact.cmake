talvo_add_fuzzer(redact_fuzzer ${CMAKE_CURRENT_LIST_DIR}/redact_fuzzer.cpp LIBS talvo_redact)
