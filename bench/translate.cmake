# Translation throughput of patran beside compiling the same patterns as
# regular expressions with TRE. Run build/bench/translate_bench.
add_executable(translate_bench ${CMAKE_CURRENT_SOURCE_DIR}/translate_bench.cpp)
target_link_libraries(translate_bench PRIVATE tolvane_engine PkgConfig::TRE benchmark::benchmark)
target_include_directories(translate_bench PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(translate_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
