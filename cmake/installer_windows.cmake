# The Windows installer, Tarnwell-Setup-<version>.exe in the build folder: NSIS's makensis packs the program
# (stripped, as the .deb's is), its time-zone rules and its icon from assets/windows/installer.nsi. Part of
# the default build when makensis and icotool are installed (scripts/setup --windows); the target is
# "installer".
find_program(TARNWELL_MAKENSIS makensis)
find_program(TARNWELL_ICOTOOL icotool)
set(TARNWELL_INSTALLER ${PROJECT_BINARY_DIR}/Tarnwell-Setup-${PROJECT_VERSION}.exe)
set(nsi ${PROJECT_SOURCE_DIR}/assets/windows/installer.nsi)

if(NOT TARNWELL_MAKENSIS OR NOT TARNWELL_ICOTOOL)
  message(STATUS "No makensis or icotool: no Windows installer (scripts/setup --windows installs them)")
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E echo "the installer needs makensis and icotool: run scripts/setup --windows"
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

# The program and its icon under the names they are installed by; the time-zone rules come from the
# build's own copy (cmd/tarnwell).
set(stage ${PROJECT_BINARY_DIR}/installer)
set(icons ${PROJECT_SOURCE_DIR}/assets/icons)
add_custom_command(OUTPUT ${stage}/Tarnwell.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
  COMMAND ${CMAKE_STRIP} -o ${stage}/Tarnwell.exe $<TARGET_FILE:tarnwell>
  DEPENDS tarnwell $<TARGET_FILE:tarnwell> VERBATIM)
# The small size as an image, the large one as PNG inside the .ico, as Windows' own icons keep it.
add_custom_command(OUTPUT ${stage}/tarnwell.ico
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
  COMMAND ${TARNWELL_ICOTOOL} -c -o ${stage}/tarnwell.ico ${icons}/tarnwell-32.png -r ${icons}/tarnwell-256.png
  DEPENDS ${icons}/tarnwell-32.png ${icons}/tarnwell-256.png VERBATIM)
# Warnings are errors (-WX), as the compilers' are kept at zero; the script is UTF-8 (its texts are
# Portuguese).
add_custom_command(OUTPUT ${TARNWELL_INSTALLER}
  COMMAND ${TARNWELL_MAKENSIS} -V2 -WX -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage}
          -DZONEINFO=${TARNWELL_ZONEINFO_DIR} -DOUTFILE=${TARNWELL_INSTALLER} ${nsi}
  DEPENDS ${nsi} ${stage}/Tarnwell.exe ${stage}/tarnwell.ico tarnwell_zoneinfo
          ${TARNWELL_ZONEINFO_DIR}/.complete
  COMMENT "Windows installer Tarnwell-Setup-${PROJECT_VERSION}.exe" VERBATIM)
add_custom_target(installer ALL DEPENDS ${TARNWELL_INSTALLER})
