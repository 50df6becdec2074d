# The configuration import: bytes as a configuration file, parsed and imported.
tolvane_fuzz_target(config_import_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_import_fuzz.cpp
                    LIBS tolvane_store tolvane_kit)
