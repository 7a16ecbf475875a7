# A full pass over a realistic tree on one to several daemons through the
# service, against the daemon's own multiscan. Not part of the test run:
# bench/run-scaleout.sh BUILD_DIR
add_executable(bench_scaleout ${CMAKE_CURRENT_LIST_DIR}/bench_scaleout.cpp)
target_link_libraries(bench_scaleout PRIVATE qvframework)
