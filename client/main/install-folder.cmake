# Lays out the install folder as the installer does (run with cmake -P):
# the programs side by side, the balloon icon beside them, the data folder
# with the default driver archive, and the stand-in machine registry naming
# the folder as the install path (written once: later runs keep what the
# programs changed there).
#   INSTALL_DIR   the folder
#   PROGRAMS      the programs, ';'-separated
#   ICON          the icon file that becomes desktop.ico
#   DRIVER_FILES  the folder whose files make the default driver archive
foreach(var INSTALL_DIR PROGRAMS ICON DRIVER_FILES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install-folder.cmake: ${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${INSTALL_DIR}/data/drivers ${INSTALL_DIR}/standin/registry)
foreach(program IN LISTS PROGRAMS)
  file(COPY ${program} DESTINATION ${INSTALL_DIR} FILE_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY_FILE ${ICON} ${INSTALL_DIR}/desktop.ico ONLY_IF_DIFFERENT)

# The archive holds the files with their paths below DRIVER_FILES.
file(GLOB_RECURSE driver_files RELATIVE ${DRIVER_FILES} ${DRIVER_FILES}/*)
list(SORT driver_files)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${INSTALL_DIR}/data/drivers/Zentrel-Global-PostScript-Win.zip --format=zip
          --mtime=2026-01-01 ${driver_files}
  WORKING_DIRECTORY ${DRIVER_FILES}
  RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "install-folder.cmake: the driver archive could not be made")
endif()

set(hive ${INSTALL_DIR}/standin/registry/HKEY_LOCAL_MACHINE.json)
if(NOT EXISTS ${hive})
  file(WRITE ${hive} "{\"SOFTWARE\\\\Zentrel Nimbra Print Client\": {\"InstallPath\": \"${INSTALL_DIR}\"}}\n")
endif()
