# The list index and the row-at-a-time matcher, held to the same answers.
tolvane_fuzz_target(list_index_fuzz SOURCES list_index_fuzz.cpp LIBS tolvane_lists)
