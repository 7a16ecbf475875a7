# Benchmark of the quarantine methods on 100,000 records with their files.
# Not part of the test run: bench/run-quarantine.sh BUILD_DIR [seconds]
add_executable(bench_quarantine ${CMAKE_CURRENT_LIST_DIR}/bench_quarantine.cpp)
target_link_libraries(bench_quarantine PRIVATE qvantivirus)
