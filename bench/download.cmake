# Download of a large signature file: curl command line, curlHttpDownloading and
# the service's update run side by side, plus the service's peak memory.
#   bench_download SERVICE_BIN [MIB] [ROUNDS]
add_executable(bench_download ${CMAKE_CURRENT_LIST_DIR}/bench_download.cpp)
target_link_libraries(bench_download PRIVATE qvframework)
