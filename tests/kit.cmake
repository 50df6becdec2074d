tolvane_unit_test(kit_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kit_test.cpp LIBS tolvane_kit)
