# Third-party libraries: installed on the machine or built from Debian's sources
# into the cache by scripts/setup; nothing of them lives in this tree.
if(DEFINED ENV{CORVALENT_CACHE})
  set(CORVALENT_CACHE "$ENV{CORVALENT_CACHE}" CACHE PATH "Cache of built dependencies and Wine prefixes")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(CORVALENT_CACHE "$ENV{XDG_CACHE_HOME}/corvalent" CACHE PATH "Cache of built dependencies and Wine prefixes")
else()
  set(CORVALENT_CACHE "$ENV{HOME}/.cache/corvalent" CACHE PATH "Cache of built dependencies and Wine prefixes")
endif()

set(CORVALENT_CAPSTONE_ROOT "${CORVALENT_CACHE}/capstone/${CORVALENT_LANE}" CACHE PATH "Install prefix of a static Capstone for this target")
find_library(CAPSTONE_LIBRARY NAMES libcapstone.a capstone PATHS "${CORVALENT_CAPSTONE_ROOT}/lib" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(CAPSTONE_INCLUDE_DIR NAMES capstone/capstone.h PATHS "${CORVALENT_CAPSTONE_ROOT}/include" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT CAPSTONE_LIBRARY OR NOT CAPSTONE_INCLUDE_DIR)
  message(FATAL_ERROR "Capstone for ${CORVALENT_LANE} not found below ${CORVALENT_CAPSTONE_ROOT}: run scripts/setup")
endif()
add_library(capstone::capstone STATIC IMPORTED)
set_target_properties(capstone::capstone PROPERTIES
  IMPORTED_LOCATION "${CAPSTONE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${CAPSTONE_INCLUDE_DIR}")

if(CORVALENT_BUILD_TESTS)
  if(WIN32)
    set(GTest_DIR "${CORVALENT_CACHE}/googletest/${CORVALENT_LANE}/lib/cmake/GTest" CACHE PATH "" FORCE)
    find_package(GTest CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

if(CORVALENT_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# The console program's header-only libraries, from Debian's packages
# (libcli11-dev, nlohmann-json3-dev). A cross build must not search the host's
# /usr/include as a whole, so each library's own folder is linked into a
# folder of the build tree that holds nothing else.
function(corvalent_header_library target header folder)
  find_path(_root NAMES ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
  if(NOT _root)
    message(FATAL_ERROR "${header} not found in /usr/include: run scripts/setup")
  endif()
  string(REPLACE "::" "-" leaf "${target}")
  set(staged "${CMAKE_BINARY_DIR}/header-libraries/${leaf}")
  file(MAKE_DIRECTORY "${staged}")
  file(CREATE_LINK "${_root}/${folder}" "${staged}/${folder}" SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${staged}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${staged}")
endfunction()
corvalent_header_library(corvalent::cli11 CLI/CLI.hpp CLI)
corvalent_header_library(corvalent::json nlohmann/json.hpp nlohmann)
