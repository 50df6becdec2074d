# The engine's work stacks and the pattern translator.
tolvane_unit_test(stacks_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stacks_test.cpp LIBS tolvane_engine)
tolvane_unit_test(translate_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/translate_test.cpp LIBS tolvane_engine)
tolvane_unit_test(pattern_review_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pattern_review_test.cpp LIBS tolvane_engine)
