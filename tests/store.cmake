tolvane_unit_test(store_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_test.cpp LIBS tolvane_store tolvane_kit
  tolvane_write_holder)
