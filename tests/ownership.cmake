tolvane_unit_test(ownership_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ownership_test.cpp LIBS tolvane_store tolvane_kit)
