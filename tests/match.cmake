# The backtracking matcher, through the translator's output and hand-made
# compiled patterns.
tolvane_unit_test(match_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/match_test.cpp LIBS tolvane_engine)
