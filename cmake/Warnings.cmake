# High warnings for the project's own targets only (never for third-party code).
add_library(corvalent_warnings INTERFACE)
target_compile_options(corvalent_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Woverloaded-virtual -Wcast-qual -Wformat=2 -Wimplicit-fallthrough -Wundef
    -Wmissing-declarations -Wnull-dereference>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wduplicated-cond -Wlogical-op>
  $<$<BOOL:${CORVALENT_WERROR}>:-Werror>)
# GCC 12's -O3 inlining of libstdc++ containers gives false positives: a
# std::string concatenation reported as an overlapping memcpy (GCC bug
# 105329), vector growth as out-of-bounds moves and null dereferences. The
# -O2 builds the lanes use keep these warnings; Release (-O3) builds, the
# benchmarks', drop the ones the inliner invents.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(corvalent_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-null-dereference>)
endif()
