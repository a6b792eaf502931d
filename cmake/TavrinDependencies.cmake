# Third-party libraries: Debian's -dev packages natively; on win32 the static builds that
# scripts/setup.sh cross-compiles into the prefix named by TAVRIN_DEPS_PREFIX.

if(CMAKE_CROSSCOMPILING AND TAVRIN_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TAVRIN_DEPS_PREFIX})
  list(PREPEND CMAKE_PREFIX_PATH ${TAVRIN_DEPS_PREFIX})
endif()

find_package(Threads REQUIRED)

# JsonCpp: the static library when the build has one (the cross prefix), else the shared one.
find_package(jsoncpp CONFIG REQUIRED)
add_library(tavrin_jsoncpp INTERFACE)
if(TARGET jsoncpp_static)
  target_link_libraries(tavrin_jsoncpp INTERFACE jsoncpp_static)
else()
  target_link_libraries(tavrin_jsoncpp INTERFACE jsoncpp_lib)
endif()

# Lua 5.3.
if(CMAKE_CROSSCOMPILING)
  find_path(TAVRIN_LUA_INCLUDE lua.h PATHS ${TAVRIN_DEPS_PREFIX}/include NO_DEFAULT_PATH)
  find_library(TAVRIN_LUA_LIBRARY NAMES lua5.3 lua PATHS ${TAVRIN_DEPS_PREFIX}/lib NO_DEFAULT_PATH)
else()
  find_path(TAVRIN_LUA_INCLUDE lua.h PATH_SUFFIXES lua5.3)
  find_library(TAVRIN_LUA_LIBRARY NAMES lua5.3)
endif()
if(NOT TAVRIN_LUA_INCLUDE OR NOT TAVRIN_LUA_LIBRARY)
  message(FATAL_ERROR "Lua 5.3 not found; run scripts/setup.sh")
endif()
add_library(tavrin_lua INTERFACE)
target_include_directories(tavrin_lua SYSTEM INTERFACE ${TAVRIN_LUA_INCLUDE})
target_link_libraries(tavrin_lua INTERFACE ${TAVRIN_LUA_LIBRARY})

if(TAVRIN_BUILD_TESTS)
  find_package(GTest CONFIG)
  if(NOT GTest_FOUND)
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()
if(TAVRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
