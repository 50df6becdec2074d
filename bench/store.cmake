# The configuration import against one connection and one transaction, with
# a breakdown of where the import's time goes. Run build/bench/store_bench
# (TMPDIR picks the file system the databases live on).
add_executable(store_bench ${CMAKE_CURRENT_SOURCE_DIR}/store_bench.cpp)
target_include_directories(store_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(store_bench PRIVATE tolvane_store tolvane_kit benchmark::benchmark)
set_target_properties(store_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
