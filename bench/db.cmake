# Benchmarks of the database layer (OV2DBSqlite with the shipped schema).
# It reads the shipped statement files, which the antivirus part embeds.
# Not part of the test run: build the target and run it by hand,
#   bench_db [seconds per measurement]
add_executable(bench_db ${CMAKE_CURRENT_LIST_DIR}/bench_db.cpp)
target_link_libraries(bench_db PRIVATE qvantivirus)
