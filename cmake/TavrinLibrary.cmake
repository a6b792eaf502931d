# tavrin_library(NAME [LIBS ...]): a static library of every .cpp file in the calling folder
# (not its sub-folders), with the tree's warnings.
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${name} STATIC ${sources} ${headers})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  tavrin_target_defaults(${name})
endfunction()
