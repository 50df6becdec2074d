# tolvane-admin: `list load` of a million entries against a plain insert loop
# (admin_load_floor), and `explain` on a million rows beside `tolvane -F -I`
# and the plain scan, all in one run:
#   /usr/bin/python3 bench/admin_bench.py <build dir>
add_executable(admin_load_floor ${CMAKE_CURRENT_SOURCE_DIR}/admin_load_floor.cpp)
target_link_libraries(admin_load_floor PRIVATE PkgConfig::SQLITE3)
set_target_properties(admin_load_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
