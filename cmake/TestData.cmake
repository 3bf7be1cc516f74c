# Real PE files for the native tests and benchmarks: Wine's builtin DLLs, as
# Debian's libwine packages install them.
find_path(CORVALENT_WINE_PE32_DIR NAMES kernel32.dll
  PATHS /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(CORVALENT_WINE_PE64_DIR NAMES kernel32.dll
  PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT CORVALENT_WINE_PE32_DIR OR NOT CORVALENT_WINE_PE64_DIR)
  message(FATAL_ERROR "Wine's PE DLLs were not found (packages libwine:i386 and libwine): run scripts/setup")
endif()

# Gives a target the two folders as compile definitions.
function(corvalent_use_wine_pe_files target)
  target_compile_definitions(${target} PRIVATE
    CORVALENT_WINE_PE32_DIR="${CORVALENT_WINE_PE32_DIR}"
    CORVALENT_WINE_PE64_DIR="${CORVALENT_WINE_PE64_DIR}")
endfunction()
