# Installation and the Debian package.
#
#   cmake --install BUILD --prefix PREFIX
#       PREFIX/bin/corvane, PREFIX/share/man/man1/corvane.1, and in
#       PREFIX/share/doc/corvane the README.md and the examples/ directory
#       (a response file per link, a weekly cron script, a binkd.conf part)
#   cpack -G DEB --config BUILD/CPackConfig.cmake
#       corvane_1.7_ARCH.deb: /usr/bin/corvane, the manual page gzipped,
#       /usr/share/doc/corvane/README.md.gz, examples/, copyright and
#       changelog.gz; its dependencies are what dpkg-shlibdeps finds the
#       binary linked against.
#
# On Windows (the mingw-w64 cross build):
#   cpack -G ZIP --config BUILD/CPackConfig.cmake
#       corvane-1.7-win64.zip: corvane.exe, README.md, LICENSE.txt and the
#       manual page as plain text, corvane.txt (formatted by groff), the
#       three text files with CR LF line ends.
include(GNUInstallDirs)

if(WIN32)
  find_program(CORVANE_GROFF groff REQUIRED)
  # The zip's text files have CR LF line ends, as a Windows editor expects.
  set(zip_text ${CMAKE_CURRENT_BINARY_DIR}/zip)
  set(manual_text ${zip_text}/corvane.txt)
  set(readme_text ${zip_text}/README.md)
  set(license_text ${zip_text}/LICENSE.txt)
  set(crlf ${CMAKE_CURRENT_SOURCE_DIR}/cmake/crlf.cmake)
  # Plain ASCII: no escape sequences and no overstriking for bold and
  # underline, so that any Windows editor shows it as it is.
  add_custom_command(OUTPUT ${manual_text}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_text}
                     COMMAND ${CORVANE_GROFF} -man -Tascii -P-c -P-b -P-u -P-o
                             ${CMAKE_CURRENT_SOURCE_DIR}/doc/corvane.1 > ${manual_text}.lf
                     COMMAND ${CMAKE_COMMAND} -DIN=${manual_text}.lf -DOUT=${manual_text}
                             -P ${crlf}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/corvane.1 ${crlf} VERBATIM)
  add_custom_command(OUTPUT ${readme_text} ${license_text}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_text}
                     COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/README.md
                             -DOUT=${readme_text} -P ${crlf}
                     COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
                             -DOUT=${license_text} -P ${crlf}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
                             ${crlf} VERBATIM)
  add_custom_target(corvane_zip_text ALL DEPENDS ${manual_text} ${readme_text} ${license_text})
  install(TARGETS corvane RUNTIME DESTINATION .)
  install(FILES ${readme_text} ${manual_text} ${license_text} DESTINATION .)
  set(CPACK_PACKAGE_FILE_NAME corvane-${PROJECT_VERSION}-win64)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/doc/corvane.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/examples/README
                ${CMAKE_CURRENT_SOURCE_DIR}/examples/2-450-100.rsp
                ${CMAKE_CURRENT_SOURCE_DIR}/examples/binkd.conf
                ${CMAKE_CURRENT_SOURCE_DIR}/examples/weekly-rules
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Corvane developers")
set(CPACK_PACKAGE_CONTACT "The Corvane developers <corvane@users.noreply.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FTN type 2+ packet maker for posting one message")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Corvane builds one FTN (FidoNet technology network) mail packet of type 2+\n"
    "holding exactly one message, netmail to a node or echomail to an area,\n"
    "from command-line options or a response file and a body read from\n"
    "standard input. The packet is written under a temporary name and\n"
    "published under its final name only when complete, so a tosser or\n"
    "mailer that polls the directory never sees half a packet. Suited to\n"
    "scripts and cron jobs that post reports and announcements.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Directories made by the install take these permissions, not the umask's.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The changelog's date: SOURCE_DATE_EPOCH, else the time of the last commit,
# else (a source tree without git) the time of the configure.
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(corvane_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(corvane_date_epoch STREQUAL "")
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE corvane_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE corvane_git_status ERROR_QUIET)
  if(NOT corvane_git_status EQUAL 0 OR NOT corvane_date_epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP corvane_date_epoch "%s" UTC)
  endif()
endif()
set(corvane_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${corvane_date_epoch}")
string(TIMESTAMP corvane_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${corvane_saved_epoch}")

# Runs on the staged tree before it is packed: gzips the manual page and the
# README (a documentation file beyond 4 kB) as Debian policy wants and adds
# the copyright file and a changelog. A plain install keeps them
# uncompressed.
set(corvane_deb_script ${CMAKE_CURRENT_BINARY_DIR}/cpack_deb_stage.cmake)
file(CONFIGURE OUTPUT ${corvane_deb_script} @ONLY CONTENT [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(stage "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  set(page "${stage}/@CMAKE_INSTALL_MANDIR@/man1/corvane.1")
  execute_process(COMMAND gzip -9 -n -f "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${page} failed")
  endif()
  # file(INSTALL) would put DESTDIR in front once more; a plain copy does not.
  set(doc "${stage}/share/doc/corvane")
  execute_process(COMMAND gzip -9 -n -f "${doc}/README.md" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${doc}/README.md failed")
  endif()
  file(READ "@CMAKE_CURRENT_SOURCE_DIR@/LICENSE" license)
  file(MAKE_DIRECTORY "${doc}")
  file(WRITE "${doc}/copyright" "${license}")
  file(CHMOD "${stage}/share/doc" "${doc}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(WRITE "${doc}/changelog"
       "corvane (@PROJECT_VERSION@) unstable; urgency=medium\n\n"
       "  * Release @PROJECT_VERSION@.\n\n"
       " -- @CPACK_PACKAGE_CONTACT@  @corvane_changelog_date@\n")
  execute_process(COMMAND gzip -9 -n -f "${doc}/changelog" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${doc}/changelog failed")
  endif()
  file(CHMOD "${doc}/copyright" "${doc}/changelog.gz"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${corvane_deb_script})

include(CPack)
