talvo_add_fuzzer(http_server_fuzzer ${CMAKE_CURRENT_LIST_DIR}/http_server_fuzzer.cpp LIBS talvo_http)
# The handler is a coroutine: see platform/http/CMakeLists.txt on clang 14.
target_compile_options(http_server_fuzzer PRIVATE -fno-sanitize=function)
