# High warnings for the project's own targets only (never for third-party code).
add_library(corvalent_warnings INTERFACE)
target_compile_options(corvalent_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Woverloaded-virtual -Wcast-qual -Wformat=2 -Wimplicit-fallthrough -Wundef
    -Wmissing-declarations -Wnull-dereference>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wduplicated-cond -Wlogical-op>
  $<$<BOOL:${CORVALENT_WERROR}>:-Werror>)
# GCC 12 reports std::string concatenation inlined at -O3 as an overlapping
# memcpy (GCC bug 105329): a false positive that would stop Release builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(corvalent_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
