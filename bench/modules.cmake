# The native modules: the raw generator against std::mt19937 (Google
# Benchmark), and, from a script in the launcher's own interpreter,
# _tolvanec.search against fnmatch and re and Dravik_Integer against
# random.getrandbits. Run with
#   build/bench/modules_mtrand
#   /usr/bin/python3 bench/modules_bench.py <build dir>
# or `cmake --build <build dir> --target bench_modules` for both.
add_executable(modules_mtrand ${CMAKE_CURRENT_SOURCE_DIR}/modules_mtrand.cpp)
target_link_libraries(modules_mtrand PRIVATE tolvane_mtrand benchmark::benchmark)
target_include_directories(modules_mtrand PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(modules_mtrand PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

if(TARGET tolvane)
  add_custom_target(bench_modules
    COMMAND $<TARGET_FILE:modules_mtrand>
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/modules_bench.py ${CMAKE_BINARY_DIR}
    DEPENDS tolvane modules_mtrand
    USES_TERMINAL
    COMMENT "Timing the native modules against their peers")
endif()
