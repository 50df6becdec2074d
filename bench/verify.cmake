# Address verification end to end against its two floors: the interpreter's
# start-up alone and a plain loop over the same rows (verify_floor). Run with
#   /usr/bin/python3 bench/verify_bench.py <build dir>
# or `cmake --build <build dir> --target bench_verify`.
add_executable(verify_floor ${CMAKE_CURRENT_SOURCE_DIR}/verify_floor.cpp)
target_link_libraries(verify_floor PRIVATE PkgConfig::SQLITE3 PkgConfig::TRE)
set_target_properties(verify_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

if(TARGET tolvane)
  add_custom_target(bench_verify
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/verify_bench.py ${CMAKE_BINARY_DIR}
    DEPENDS tolvane verify_floor
    USES_TERMINAL
    COMMENT "Timing tolvane -F -I against its floors")
endif()
