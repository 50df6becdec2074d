# The approximate matcher beside TRE's approximate matcher. Run
# `QUELP_BENCH_MB=64 build/bench/quelp_bench` for the 64 MB figures.
add_executable(quelp_bench quelp_bench.cpp)
target_link_libraries(quelp_bench PRIVATE quelp quelp_add_ends PkgConfig::TRE benchmark::benchmark)
target_include_directories(quelp_bench PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(quelp_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
