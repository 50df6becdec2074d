# The wrapper run-time's pointer conversion on arbitrary text, in an embedded interpreter.
tolvane_fuzz_target(convert_ptr_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/convert_ptr_fuzz.cpp LIBS tolvane_modules)
