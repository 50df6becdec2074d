# The list index and the row-at-a-time matcher, held to the same answers.
tolvane_fuzz_target(list_index_fuzz SOURCES list_index_fuzz.cpp LIBS tolvane_lists)
# The list index under the other search types and the plain scan through
# runtime_search, held to the same answers.
tolvane_fuzz_target(list_search_fuzz SOURCES list_search_fuzz.cpp LIBS tolvane_lists)
