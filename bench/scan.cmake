# Benchmarks of scanning through the service binary with the private daemon.
# Not part of the test run: bench/run-scan.sh BUILD_DIR
add_executable(bench_scan ${CMAKE_CURRENT_LIST_DIR}/bench_scan.cpp)
target_link_libraries(bench_scan PRIVATE qvframework)
