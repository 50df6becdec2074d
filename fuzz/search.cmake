# The text search, both variants, all four kinds.
tolvane_fuzz_target(search_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/search_fuzz.cpp LIBS tolvane_runtime)
