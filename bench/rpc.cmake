add_executable(bench_rpc ${CMAKE_CURRENT_LIST_DIR}/bench_rpc.cpp)
target_link_libraries(bench_rpc PRIVATE qvframework)
