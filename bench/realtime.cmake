# Real-time protection through the service: unpacking and writing into a
# watched folder against an unwatched one, close to quarantine, and opens in a
# blocking folder. Not part of the test run: bench/run-realtime.sh BUILD_DIR
add_executable(bench_realtime ${CMAKE_CURRENT_LIST_DIR}/bench_realtime.cpp)
target_link_libraries(bench_realtime PRIVATE qvframework)
