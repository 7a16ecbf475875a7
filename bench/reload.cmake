# Scanning through a signature update that reloads a pool of two daemons,
# against scanning without one, and the daemons' memory while they reload one
# at a time against all at once. Not part of the test run: bench/run-reload.sh BUILD_DIR
add_executable(bench_reload ${CMAKE_CURRENT_LIST_DIR}/bench_reload.cpp)
target_link_libraries(bench_reload PRIVATE qvframework)
