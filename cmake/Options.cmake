# Build switches; the presets set them per lane.
option(CORVALENT_WERROR "Treat warnings in the project's own code as errors" OFF)
option(CORVALENT_SANITIZE "Build the native lane with AddressSanitizer and UBSan" OFF)
option(CORVALENT_BUILD_TESTS "Build the tests of this lane" ON)
option(CORVALENT_BUILD_BENCHMARKS "Build the benchmarks (native only)" OFF)
option(CORVALENT_BUILD_FUZZERS "Build the libFuzzer targets (native only, clang)" OFF)

if(WIN32)
  # Which Windows lane this build is: decides the Wine loader and prefix.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CORVALENT_LANE win64)
  else()
    set(CORVALENT_LANE win32)
  endif()
else()
  set(CORVALENT_LANE native)
endif()

if(CORVALENT_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CORVALENT_BUILD_FUZZERS)
  if(WIN32 OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzzers need clang on Linux: use the fuzz preset")
  endif()
  # Every library is instrumented for coverage; only the fuzzer programs link
  # libFuzzer's main (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

if(WIN32)
  # One self-contained program file: no libstdc++, libgcc or winpthread DLL beside it.
  add_link_options(-static)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 UNICODE _UNICODE)
endif()
