# The approximate matcher under libFuzzer: any pattern, limit, text and flags.
tolvane_fuzz_target(quelp_fuzz SOURCES quelp_fuzz.cpp LIBS quelp quelp_add_ends)
