# What an integrator receives, as `cmake --install` and the zip package give it.
#   -DBUILD=<build folder> -DWORK=<scratch folder> -DDUMPER=<objdump> -DVERSION=<x.y.z>
# Exactly the stripped module, its debug file, the sample conf and the README; no LogLibrary;
# the module carries a debug link to its debug file and no debug sections of its own, and a
# version resource with the project's version; the zip holds the same files.

set(expected
  PageGateBusiness.dll PageGateBusiness.dll.debug README.md conf/Script_PageGate.lua)

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/installed
                RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install ${BUILD} failed")
endif()
file(GLOB_RECURSE installed RELATIVE ${WORK}/installed ${WORK}/installed/*)
list(SORT installed)
if(NOT installed STREQUAL "${expected}")
  message(FATAL_ERROR "installed '${installed}', expected '${expected}'")
endif()

set(dll ${WORK}/installed/PageGateBusiness.dll)
execute_process(COMMAND ${DUMPER} -h ${dll} OUTPUT_VARIABLE sections RESULT_VARIABLE failed)
if(failed OR NOT sections MATCHES "\\.gnu_debuglink" OR sections MATCHES "\\.debug_")
  message(FATAL_ERROR "the module is not stripped with a debug link:\n${sections}")
endif()
execute_process(COMMAND ${DUMPER} -s -j .gnu_debuglink ${dll} OUTPUT_VARIABLE link)
if(NOT link MATCHES "PageGateB" OR NOT link MATCHES "\\.debug")
  message(FATAL_ERROR "the debug link does not name the debug file:\n${link}")
endif()
execute_process(COMMAND ${DUMPER} -h ${dll}.debug OUTPUT_VARIABLE debug_sections)
if(NOT debug_sections MATCHES "\\.debug_info")
  message(FATAL_ERROR "the debug file holds no debug information:\n${debug_sections}")
endif()
file(SIZE ${dll} size)
if(size GREATER 4000000)
  message(FATAL_ERROR "the installed module is ${size} bytes: not stripped")
endif()

# The version resource's texts are UTF-16: "FileVersion" and the version, NUL-padded.
function(utf16_hex text out)
  file(WRITE ${WORK}/text.bin "${text}")
  file(READ ${WORK}/text.bin hex HEX)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
file(READ ${dll} module_hex HEX)
foreach(text IN ITEMS "FileVersion" "ProductVersion" "LegalCopyright" "${VERSION}")
  utf16_hex("${text}" hex)
  string(FIND "${module_hex}" "${hex}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the version resource lacks '${text}'")
  endif()
endforeach()

# The zip: the same files under one top folder.
execute_process(COMMAND cpack --config ${BUILD}/CPackConfig.cmake -B ${WORK}/package
                RESULT_VARIABLE failed OUTPUT_QUIET)
file(GLOB zips ${WORK}/package/*.zip)
list(LENGTH zips count)
if(failed OR NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made no single zip: '${zips}'")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zips} OUTPUT_VARIABLE listing)
string(REPLACE "\n" ";" listing "${listing}")
set(files "")
foreach(entry IN LISTS listing)
  if(entry MATCHES "^[^/]+/(.+[^/])$")
    list(APPEND files "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT files)
if(NOT files STREQUAL "${expected}")
  message(FATAL_ERROR "the zip holds '${files}', expected '${expected}'")
endif()
message(STATUS "installed and packed: ${expected} (module ${size} bytes)")
