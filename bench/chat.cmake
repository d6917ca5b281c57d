# The chat road: intake of a large request, the relay per event, and the latency a daemon adds in
# front of the gateway simulator.
talvo_add_benchmark(chat_bench ${CMAKE_CURRENT_LIST_DIR}/chat_bench.cpp LIBS talvo_chat)
if(TALVO_TESTS)
  talvo_add_benchmark(chat_latency_bench ${CMAKE_CURRENT_LIST_DIR}/chat_latency_bench.cpp
    LIBS talvo_chat talvo_gateway_sim_testing GTest::gtest)
  target_include_directories(chat_latency_bench PRIVATE ${CMAKE_SOURCE_DIR}/clientd/tests/chat)
endif()
# The daemon's memory per open stream, the real programs end to end (run by hand).
if(TALVO_TESTS AND NOT TALVO_FUZZ)
  pkg_check_modules(BENCH_NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  talvo_add_benchmark(chat_streams_memory_bench ${CMAKE_CURRENT_LIST_DIR}/chat_streams_memory_bench.cpp
    LIBS talvo_daemon_testing talvo_gateway_sim_testing talvo_http GTest::gtest PkgConfig::BENCH_NGHTTP2)
  # The descriptor limit of the server tests' support.
  target_include_directories(chat_streams_memory_bench PRIVATE ${CMAKE_SOURCE_DIR}/platform/http/tests)
endif()
