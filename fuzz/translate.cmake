# The pattern translator's entry points on arbitrary bytes.
tolvane_fuzz_target(translate_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/translate_fuzz.cpp LIBS tolvane_engine)
