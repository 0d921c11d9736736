# `cmake --install` gives one program folder that runs from anywhere for any user: the four
# programs at its top, the kit library in lib/, the web extension alone in webext/, the pages and
# dictionaries beside them. Every run path is relative to the file that carries it.
set(lumo_programs LumoStudy TmIndexerApp LumoStudyPrint TmUrlProtocolHandler)
foreach(program IN LISTS lumo_programs)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()
if(TARGET tm-cloudsim)
  set_target_properties(tm-cloudsim PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
  install(TARGETS tm-cloudsim RUNTIME DESTINATION .)
endif()
install(TARGETS lumo_kit LIBRARY DESTINATION lib)
if(TARGET LumoStudyWebExtension)
  set_target_properties(LumoStudyWebExtension PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS LumoStudyWebExtension LIBRARY DESTINATION webext)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/shell/HTML DESTINATION .)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/shell/Dictionaries DESTINATION . OPTIONAL)
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/printcapture/cups/lumostudy ${PROJECT_SOURCE_DIR}/printcapture/cups/install-queue
        DESTINATION cups)

if(LUMO_TESTS)
  add_test(NAME InstalledProgramFolderStandsOnItsOwn
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DOUT_DIR=${PROJECT_BINARY_DIR}/install-check
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstall.cmake)
  set_tests_properties(InstalledProgramFolderStandsOnItsOwn PROPERTIES LABELS e2e TIMEOUT 300)
endif()
