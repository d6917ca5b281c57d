talvo_add_benchmark(attestation_check_bench ${CMAKE_CURRENT_LIST_DIR}/attestation_check_bench.cpp
  LIBS talvo_tee talvo_dcap_test_support talvo_protocol_test_support talvo_http_client_test_support
    talvo_test_support)
# The local gateway and the synthetic answers are the tee tests' fixtures.
target_include_directories(attestation_check_bench PRIVATE ${CMAKE_SOURCE_DIR}/clientd/tests/tee)
