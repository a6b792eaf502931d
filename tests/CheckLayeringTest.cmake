# Runs CheckLayering.cmake on small trees made here, each with its own table, and fails when
# the check passes a tree it must refuse, refuses one it must pass, or names the wrong fault.
# -DCHECK=<CheckLayering.cmake> -DWORK=<a scratch folder>.
cmake_policy(VERSION 3.25)

set(table "# Architecture\n\n## Allowed includes\n\n| folder | may include |\n|---|---|\n| `low` | none |\n| `mid` | `low` |\n| `top` | `mid`, `low` |\n| `tests` | every folder |\n\n## Next\n\n| `low` | `top` |\n")

# case(NAME EXPECT [FILE TEXT]...): a tree of the table and the given files; EXPECT is "pass"
# or a text the failure must contain.
function(case name expect)
  set(tree ${WORK}/${name})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/docs/architecture.md "${table}")
  file(WRITE ${tree}/low/Low.h "#pragma once\n")
  file(WRITE ${tree}/mid/Mid.h "#pragma once\n#include \"low/Low.h\"\n")
  file(WRITE ${tree}/mid/inner/Inner.h "#pragma once\n#include \"mid/Mid.h\"\n")
  file(WRITE ${tree}/top/Top.cpp "#include \"mid/Mid.h\"\n#include \"mid/inner/Inner.h\"\n#include <vector>\n")
  file(WRITE ${tree}/tests/TopTest.cpp "#include \"top/Top.h\"\n#include \"tests/Fixture.h\"\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args path text)
    file(WRITE ${tree}/${path} "${text}")
  endwhile()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${CHECK}
                  RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  if(expect STREQUAL "pass")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: refused a tree it must pass:\n${output}")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "${name}: passed a tree it must refuse (${expect})")
  else()
    string(FIND "${output}" "${expect}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: refused, but without \"${expect}\":\n${output}")
    endif()
  endif()
endfunction()

case(allowed_edges pass)
# Only the table of its own section counts: the later row "low -> top" allows nothing.
case(upward_edge "low/Bad.h: #include \"top/Top.h\"    (low -> top)"
     low/Bad.h "#include \"top/Top.h\"\n")
case(skipped_layer "mid/Bad.cpp: #include \"top/Top.h\"    (mid -> top)"
     mid/Bad.cpp "#include \"top/Top.h\"\n")
case(sub_folder_edge "low/Bad.h: #include \"mid/inner/Inner.h\"    (low -> mid)"
     low/Bad.h "#include \"mid/inner/Inner.h\"\n")
case(unknown_folder "other/New.h: its folder has no row in the table" other/New.h "#pragma once\n")
case(unknown_target "top/Bad.h: #include \"other/New.h\"    (top -> a folder without a row)"
     top/Bad.h "#include \"other/New.h\"\n")
case(os_header "low/Os.h: #include <unistd.h>" low/Os.h "#include <unistd.h>\n")
case(os_macro "mid/Os.h: #if defined(_WIN32)" mid/Os.h "#if defined(_WIN32)\n#endif\n")
