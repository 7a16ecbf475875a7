# The two scan engines side by side through the service, against the daemon's
# own directory scan. Not part of the test run: bench/run-engines.sh BUILD_DIR
add_executable(bench_engines ${CMAKE_CURRENT_LIST_DIR}/bench_engines.cpp)
target_link_libraries(bench_engines PRIVATE qvframework)
