# A small program serving /healthz on the HTTP server, for bench/http_server_bench.sh (wrk and
# h2load against it and against nghttpd).
add_executable(http_server_bench_healthz ${CMAKE_CURRENT_LIST_DIR}/http_server_bench_healthz.cpp)
target_link_libraries(http_server_bench_healthz PRIVATE talvo_http)
