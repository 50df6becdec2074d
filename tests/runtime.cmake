# The text search (both variants) and address verification.
tolvane_unit_test(runtime_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_test.cpp LIBS tolvane_runtime)
tolvane_unit_test(verify_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verify_test.cpp LIBS tolvane_lists tolvane_store)
