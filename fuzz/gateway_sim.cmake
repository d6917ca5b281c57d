talvo_add_fuzzer(signed_check_fuzzer signed_check_fuzzer.cpp LIBS talvo_gateway_sim talvo_protocol)
target_include_directories(signed_check_fuzzer PRIVATE "${CMAKE_SOURCE_DIR}/tools/gateway-sim/src")
