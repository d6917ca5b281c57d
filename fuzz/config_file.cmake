talvo_add_fuzzer(config_file_fuzzer ${CMAKE_CURRENT_LIST_DIR}/config_file_fuzzer.cpp LIBS talvo_config)
