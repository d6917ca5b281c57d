talvo_add_fuzzer(http_server_fuzzer ${CMAKE_CURRENT_LIST_DIR}/http_server_fuzzer.cpp LIBS talvo_http)
# The handler is a coroutine.
talvo_coroutine_target(http_server_fuzzer)
