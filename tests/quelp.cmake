# The approximate matcher: unit tests, and a plain C program that links libquelp.a
# with the C compiler alone (the archive is named by its file, so CMake does not add
# the C++ run-time it would add for a C++ target).
tolvane_unit_test(quelp_test SOURCES quelp_test.cpp LIBS quelp quelp_add_ends)

add_executable(quelp_c_link quelp_c_link.c ${CMAKE_SOURCE_DIR}/testing/quelp_add_ends.c)
target_include_directories(quelp_c_link PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(quelp_c_link PRIVATE $<TARGET_FILE:quelp>)
add_dependencies(quelp_c_link quelp)
set_target_properties(quelp_c_link PROPERTIES LINKER_LANGUAGE C
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME quelp_c_link COMMAND quelp_c_link)

# Nothing from the C++ run-time or the rest of the C library creeps into the archive.
add_test(NAME quelp_symbols COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/quelp_symbols.sh
         ${CMAKE_NM} $<TARGET_FILE:quelp>)
