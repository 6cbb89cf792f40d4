# Installation and the Debian package (make package). Programs, the crash-report library and
# the language files live together in lib/kelvor, because the programs look for the library
# and the language files beside themselves (through /proc/self/exe, which sees through the
# bin/ links).

set(KELVOR_INSTALL_DIR lib/kelvor)
# make package builds first; installing then needs only the programs, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(KELVOR_PROGRAMS Forgent Formatpick Tidewell Setup kelvorconf)

install(TARGETS ${KELVOR_PROGRAMS} RUNTIME DESTINATION ${KELVOR_INSTALL_DIR})
install(TARGETS exceptq LIBRARY DESTINATION ${KELVOR_INSTALL_DIR})
file(GLOB KELVOR_LANGUAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/programs/setup/Setup.*.lng
     ${CMAKE_SOURCE_DIR}/programs/setup/Setup.*.hlp)
install(FILES ${KELVOR_LANGUAGE_FILES} DESTINATION ${KELVOR_INSTALL_DIR})
foreach(p ${KELVOR_PROGRAMS})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/man/${p}.1 DESTINATION share/man/man1)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${KELVOR_INSTALL_DIR}/${p} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${p}\" SYMBOLIC)")
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kelvor-setup.desktop DESTINATION share/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvor-companions)
set(CPACK_PACKAGE_VERSION 3.27.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvor mail server companion programs (Setup, kelvorconf, Forgent, Tidewell, Formatpick)")
set(CPACK_PACKAGE_CONTACT "Kelvor maintainers <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
