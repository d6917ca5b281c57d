talvo_add_fuzzer(json_records_fuzzer ${CMAKE_CURRENT_LIST_DIR}/json_records_fuzzer.cpp LIBS talvo_protocol)
talvo_add_fuzzer(event_log_fuzzer ${CMAKE_CURRENT_LIST_DIR}/event_log_fuzzer.cpp LIBS talvo_protocol)
