# High warnings for the project's own targets only (never for third-party code).
add_library(corvalent_warnings INTERFACE)
target_compile_options(corvalent_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Woverloaded-virtual -Wcast-qual -Wformat=2 -Wimplicit-fallthrough -Wundef
    -Wmissing-declarations -Wnull-dereference -Wduplicated-cond -Wlogical-op>
  $<$<BOOL:${CORVALENT_WERROR}>:-Werror>)
