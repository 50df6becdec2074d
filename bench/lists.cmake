# The list index against reading the rows, and one verdict on a million rows.
# Run build/bench/lists_bench; /usr/bin/python3 bench/lists_bench.py <build dir>
# times tolvane -F and the scripts' module.
add_executable(lists_bench ${CMAKE_CURRENT_SOURCE_DIR}/lists_bench.cpp)
target_include_directories(lists_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(lists_bench PRIVATE tolvane_lists benchmark::benchmark)
set_target_properties(lists_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
