# Warnings, sanitizers and the win32 runtime linkage, applied to every target of the tree.

set(TAVRIN_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2 -Wimplicit-fallthrough)
# clang checks the lock discipline that platform/Mutex.h's annotations state.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND TAVRIN_WARNINGS -Wthread-safety)
endif()
if(TAVRIN_WERROR)
  list(APPEND TAVRIN_WARNINGS -Werror)
endif()

# Our own targets call this; third-party code keeps its own flags.
function(tavrin_target_defaults target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TAVRIN_WARNINGS}>)
endfunction()

if(TAVRIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(TAVRIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TAVRIN_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "TAVRIN_SANITIZE must be none, address or thread, not '${TAVRIN_SANITIZE}'")
endif()

if(WIN32)
  # The module and LogLibrary.dll may depend on system DLLs only: libgcc, libstdc++ and
  # winpthread are linked in statically.
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Standard-conforming printf in the host library, so that format checking and output agree.
  add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
endif()

if(TAVRIN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVRIN_BUILD_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage feedback from the whole tree, not only from the fuzz targets' own files.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
