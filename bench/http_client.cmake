talvo_add_benchmark(http_client_bench ${CMAKE_CURRENT_LIST_DIR}/http_client_bench.cpp
  LIBS talvo_http talvo_test_support OpenSSL::Crypto)
