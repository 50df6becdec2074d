# The matcher on whatever the translator makes of the input's pattern text.
tolvane_fuzz_target(match_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/match_fuzz.cpp LIBS tolvane_engine)
