# What `cmake --install` puts on a system, and the Debian package made of it
# (`cpack -G DEB`): the program, its launcher (the handler of quillory://
# links), icons in the hicolor theme, the AppStream metainfo and a man page.
include(GNUInstallDirs)

set(QC_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
# The launcher runs the installed program by its full path, which is also how
# the program knows, at start, that this launcher is its own.
set(QC_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/quillory-companion)
configure_file(packaging/com.quillory.companion.desktop.in ${QC_PACKAGING_OUT}/com.quillory.companion.desktop @ONLY)
configure_file(packaging/com.quillory.companion.metainfo.xml.in ${QC_PACKAGING_OUT}/com.quillory.companion.metainfo.xml
  @ONLY)
configure_file(packaging/quillory-companion.1.in ${QC_PACKAGING_OUT}/quillory-companion.1 @ONLY)

# The launcher's and the tray's sizes, scaled from the 512-pixel icon.
set(QC_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(QC_ICON_FILES)
foreach(size ${QC_ICON_SIZES})
  list(APPEND QC_ICON_FILES ${QC_PACKAGING_OUT}/icons/${size}.png)
endforeach()
add_executable(icon-sizes tools/icon_sizes.cpp)
target_link_libraries(icon-sizes PRIVATE PkgConfig::DEPS)
add_custom_command(OUTPUT ${QC_ICON_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QC_PACKAGING_OUT}/icons
  COMMAND icon-sizes ${CMAKE_SOURCE_DIR}/icons/icon.png ${QC_PACKAGING_OUT}/icons ${QC_ICON_SIZES}
  DEPENDS icon-sizes ${CMAKE_SOURCE_DIR}/icons/icon.png
  COMMENT "Scaling the icon for the icon theme"
  VERBATIM)
# Manual pages are installed compressed; -n keeps the file free of a time stamp.
add_custom_command(OUTPUT ${QC_PACKAGING_OUT}/quillory-companion.1.gz
  COMMAND gzip -9nkf ${QC_PACKAGING_OUT}/quillory-companion.1
  DEPENDS ${QC_PACKAGING_OUT}/quillory-companion.1
  VERBATIM)
add_custom_target(qc_install_files ALL DEPENDS ${QC_ICON_FILES} ${QC_PACKAGING_OUT}/quillory-companion.1.gz)

install(TARGETS quillory-companion RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QC_PACKAGING_OUT}/com.quillory.companion.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QC_PACKAGING_OUT}/com.quillory.companion.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${QC_PACKAGING_OUT}/quillory-companion.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
foreach(size ${QC_ICON_SIZES})
  install(FILES ${QC_PACKAGING_OUT}/icons/${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME com.quillory.companion.png)
endforeach()

# --- The Debian package ------------------------------------------------------
set(CPACK_PACKAGE_NAME quillory-companion)
set(CPACK_PACKAGE_VENDOR "Quillory")
set(CPACK_PACKAGE_CONTACT "Quillory <support@${QC_PRODUCT_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion of the Quillory manuscript checker")
set(CPACK_PACKAGE_DESCRIPTION "Watches Scrivener projects and Final Draft screenplays, uploads what changed to\
 a Quillory account, runs Quillory's checks and shows the findings.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${QC_PRODUCT_DOMAIN}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
# Dependencies as dpkg-shlibdeps computes them from the program's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The keyring keeps the sign-in between runs; without one it lasts a run.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
# The program ships stripped; its symbols go to the -dbgsym package beside it
# (CPack strips while it splits them off, so CPACK_STRIP_FILES stays off: it
# would strip them before they can be split). The build needs -g for them.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The package manager updates a packaged program; one that replaces itself
# would fight it, so a package is made only from a build without the updater.
set(CPACK_PROJECT_CONFIG_FILE ${QC_PACKAGING_OUT}/cpack-options.cmake)
file(CONFIGURE OUTPUT ${QC_PACKAGING_OUT}/cpack-options.cmake CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB" AND @QC_SELF_UPDATE@)
  message(FATAL_ERROR "A package is made from a build configured with -DQC_SELF_UPDATE=OFF.")
endif()
]] @ONLY)
include(CPack)
