# Reads the module's export (and on win32 import) table with the tool chain's object dumper.
#   -DMODULE=<file> -DDUMPER=<objdump or nm> -DKIND=win32|elf
# win32: exactly StartPlugin and StopPlugin exported, undecorated; LogLibrary.dll imported; no
# libstdc++, libgcc or winpthread DLL imported. elf: of our own symbols only those two are in
# the dynamic symbol table (what the C++ library's inline templates put there is theirs).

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
  execute_process(COMMAND ${DUMPER} -D --defined-only -C ${MODULE}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${DUMPER} -D ${MODULE} failed")
  endif()
  string(REPLACE "\n" ";" lines "${dump}")
  set(ours "")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>"
    if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    # The standard library's own templates and their type information.
    if(name MATCHES "^((typeinfo|typeinfo name|vtable|guard variable) for )?(std|__gnu_cxx)::")
      continue()
    endif()
    if(name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$" OR name MATCHES "^__(start|stop)___sancov_")
      continue()
    endif()
    # The sanitizers' type information of plain and function types ("typeinfo for bool ()").
    if(name MATCHES "^typeinfo (name )?for (.*)$")
      string(REGEX REPLACE "(std|__gnu_cxx)::" "" type "${CMAKE_MATCH_2}")
      if(NOT type MATCHES "::|PageGate|Log4|ClosedCover|LogObserver|Plugin")
        continue()
      endif()
    endif()
    list(APPEND ours "${name}")
  endforeach()
  list(SORT ours)
  if(NOT ours STREQUAL "StartPlugin;StopPlugin")
    message(FATAL_ERROR "exported symbols are '${ours}', expected exactly StartPlugin;StopPlugin")
  endif()
  message(STATUS "exports: ${ours}")
endif()
