# Changed-only rescans through the service against the daemon's own directory
# scan, and the size of the record of clean files. Not part of the test run:
# bench/run-changed.sh BUILD_DIR
add_executable(bench_changed ${CMAKE_CURRENT_LIST_DIR}/bench_changed.cpp)
target_link_libraries(bench_changed PRIVATE qvantivirus)
