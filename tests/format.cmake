# The engine's private byte formats: fields, stack words, frames.
tolvane_unit_test(format_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/format_test.cpp LIBS tolvane_engine)
