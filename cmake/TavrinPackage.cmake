# What an appliance team drops into its host: the module (on win32 stripped, with its debug
# information in a separate file that debuggers find through the module's debug link), the
# sample conf folder and the integrator's README. `cmake --install build/<preset>` installs it;
# the `package` target makes a zip of the same files. The host's LogLibrary is not part of it:
# the appliance brings its own (ours stays in the build's bin folder, with the tools).

install(FILES $<TARGET_FILE:PageGateBusiness> DESTINATION . COMPONENT module)
if(WIN32)
  install(FILES $<TARGET_FILE:PageGateBusiness>.debug DESTINATION . COMPONENT module)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/conf/Script_PageGate.lua DESTINATION conf
        COMPONENT module)
install(FILES ${PROJECT_SOURCE_DIR}/docs/integrator.md DESTINATION . RENAME README.md
        COMPONENT module)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME PageGateBusiness)
set(CPACK_PACKAGE_VENDOR "The PageGate business plugin developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_PACKAGE_FILE_NAME "PageGateBusiness-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL module)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
