# The matcher against two peers on equivalent anchored patterns, in one run:
# PCRE2's interpreter (no JIT) and TRE. Run build/bench/match_bench.
pkg_check_modules(PCRE2 IMPORTED_TARGET libpcre2-8)
if(PCRE2_FOUND)
  add_executable(match_bench ${CMAKE_CURRENT_SOURCE_DIR}/match_bench.cpp)
  target_link_libraries(match_bench PRIVATE tolvane_engine PkgConfig::PCRE2 PkgConfig::TRE benchmark::benchmark)
  target_include_directories(match_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(match_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
else()
  message(STATUS "libpcre2-8 not found: match_bench is not built")
endif()
