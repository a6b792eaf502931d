# Fails when a source outside platform/posix and platform/win32 includes an operating-system
# header, or when a file outside those folders and platform/Export.h tests an OS macro; and
# when the module's code starts a std::thread (or a std::async, which starts one) instead of a
# plat::ModuleThread, whose function is destroyed before the thread's leave point.
cmake_policy(SET CMP0007 NEW)
file(GLOB_RECURSE sources RELATIVE ${ROOT}
  ${ROOT}/*.h ${ROOT}/*.cpp ${ROOT}/*.c ${ROOT}/*.hpp)
set(bad "")
foreach(file IN LISTS sources)
  if(file MATCHES "^(build|platform/posix|platform/win32)/")
    continue()
  endif()
  # Read whole and split at the line ends, with each ';' escaped: a list made by file(STRINGS)
  # would split a line at its semicolons, and the report would lose them.
  file(READ ${ROOT}/${file} text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    string(REPLACE ";" "\\;" entry "${file}: ${line}")  # one entry of the report
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<(windows|winsock2|ws2tcpip|mswsock|wincrypt|unistd|pthread|dlfcn|fcntl|poll|signal)\\.h>"
       OR line MATCHES "^[ \t]*#[ \t]*include[ \t]*<sys/"
       OR line MATCHES "^[ \t]*#[ \t]*include[ \t]*<(netinet|arpa)/")
      list(APPEND bad "${entry}")
    endif()
    if(NOT file STREQUAL "platform/Export.h" AND line MATCHES "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif).*(_WIN32|__linux__|__unix__|_MSC_VER|__MINGW32__)")
      list(APPEND bad "${entry}")
    endif()
    if(file MATCHES "^(framework|plugin|registry|script)/" AND line MATCHES "std::(thread|async)([^:_a-z]|$)")
      list(APPEND bad "${entry}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "Operating-system code outside platform/, or std::thread or std::async in the module:\n  ${text}")
endif()
