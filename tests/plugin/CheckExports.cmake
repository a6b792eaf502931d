# Reads the module's export (and on win32 import) table with the tool chain's object dumper.
#   -DMODULE=<file> -DDUMPER=<objdump or nm> -DKIND=win32|elf
# win32: exactly StartPlugin and StopPlugin exported, undecorated; LogLibrary.dll imported; no
# libstdc++, libgcc or winpthread DLL imported. elf: the dynamic symbol table defines exactly
# StartPlugin and StopPlugin, nothing else (no symbol of the C++ library's templates either).

if(KIND STREQUAL "win32")
  execute_process(COMMAND ${DUMPER} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${DUMPER} -p ${MODULE} failed")
  endif()
  # The export name table: "[Ordinal/Name Pointer] Table" followed by "[   n] name" lines.
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)"
         table "${dump}")
  # Square brackets would nest in a CMake list: drop the "[   n]" columns first.
  string(REGEX REPLACE "\\[[ 0-9]+\\]" "" names "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "[^ \t\n]+" exports "${names}")
  list(SORT exports)
  if(NOT exports STREQUAL "StartPlugin;StopPlugin")
    message(FATAL_ERROR "exports are '${exports}', expected exactly StartPlugin;StopPlugin")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  string(TOLOWER "${imports}" imports)
  if(NOT imports MATCHES "dll name: loglibrary\\.dll")
    message(FATAL_ERROR "LogLibrary.dll is not imported: ${imports}")
  endif()
  if(imports MATCHES "libstdc|libgcc|winpthread")
    message(FATAL_ERROR "a tool-chain runtime DLL is imported: ${imports}")
  endif()
  message(STATUS "exports: ${exports}; imports: ${imports}")
else()
  execute_process(COMMAND ${DUMPER} -D --defined-only ${MODULE}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${DUMPER} -D ${MODULE} failed")
  endif()
  string(REPLACE "\n" ";" lines "${dump}")
  set(defined "")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>"
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
      list(APPEND defined "${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "unexpected line from ${DUMPER}: '${line}'")
    endif()
  endforeach()
  list(SORT defined)
  if(NOT defined STREQUAL "StartPlugin;StopPlugin")
    message(FATAL_ERROR "exported symbols are '${defined}', expected exactly StartPlugin;StopPlugin")
  endif()
  message(STATUS "exports: ${defined}")
endif()
