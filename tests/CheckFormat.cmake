# Fails when a C or C++ source of the tree differs from what clang-format makes of it with the
# committed .clang-format. The build folder and anything untracked by the source folders are
# not looked at.
#   -DROOT=<source tree> -DCLANG_FORMAT=<clang-format executable>
set(folders bench framework fuzz hostlog log platform plugin registry script tests tools)
set(files "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE found LIST_DIRECTORIES false
       ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.c)
  list(APPEND files ${found})
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources found under ${ROOT}")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
                WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE failed ERROR_VARIABLE report)
if(failed)
  string(REGEX MATCHALL "[^\n]+: error: code should be clang-formatted" lines "${report}")
  list(REMOVE_DUPLICATES lines)
  list(JOIN lines "\n  " text)
  message(FATAL_ERROR "not as clang-format writes it (run clang-format -i on these):\n  ${text}")
endif()
message(STATUS "${count} files as clang-format writes them")
