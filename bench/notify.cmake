# What notifications cost a scan through the service binary, with receivers
# read in the same run. Not part of the test run: bench/run-notify.sh BUILD_DIR
add_executable(bench_notify ${CMAKE_CURRENT_LIST_DIR}/bench_notify.cpp)
target_link_libraries(bench_notify PRIVATE qvframework)
