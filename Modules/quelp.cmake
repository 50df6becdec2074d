# libquelp.a: the approximate matcher alone, for programs that link it and supply
# add_ends. It must link into plain C programs without the C++ run-time, so the
# source is built without exceptions, run-time type data or guarded statics; and it
# asks the C library for nothing but malloc, realloc and free, so the compilers may
# not turn malloc and memset into calloc.
add_library(quelp STATIC ${CMAKE_CURRENT_SOURCE_DIR}/quelp.cpp)
target_include_directories(quelp PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(quelp PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-builtin-malloc)
# clang's check of indirect call types reads the C++ run-time's type data.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (TOLVANE_SANITIZE OR TOLVANE_FUZZ))
  target_compile_options(quelp PRIVATE -fno-sanitize=function)
endif()
set_target_properties(quelp PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
