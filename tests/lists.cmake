# The list index, with its differential test against the plain scan.
tolvane_unit_test(list_index_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/list_index_test.cpp LIBS tolvane_lists)
tolvane_unit_test(store_lists_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_lists_test.cpp
  LIBS tolvane_lists tolvane_write_holder)
tolvane_unit_test(background_lists_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/background_lists_test.cpp
  LIBS tolvane_lists tolvane_write_holder)
