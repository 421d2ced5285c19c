# Installation in the XDG layout and the Debian package.
#
#   <prefix>/bin/velmora, <prefix>/bin/velmora-localcloud
#   <prefix>/share/velmora/{fonts,images,icons,certs}      found by config::resource_dir()
#   <prefix>/share/applications/velmora.desktop
#   <prefix>/share/icons/hicolor/<N>x<N>/apps/velmora.png
#
# `cmake --install BUILD --prefix P` copies what the build made, so build first; `cpack -G DEB`
# in the build tree makes velmora_<version>_<arch>.deb with the same files under /usr.
include_guard(GLOBAL)
include(GNUInstallDirs)

install(TARGETS velmora velmora-localcloud RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The resource folders as the build assembled them in <build>/resources (artwork, Inter from
# fonts-inter, the CA roots). The patterns keep out whatever else lands there: the build's
# resources folder is also the tests' working directory.
set(_velmora_resources ${PROJECT_BINARY_DIR}/resources)
set(_velmora_datadir ${CMAKE_INSTALL_DATADIR}/velmora)
install(DIRECTORY ${_velmora_resources}/fonts DESTINATION ${_velmora_datadir}
  FILES_MATCHING PATTERN "*.ttf")
install(DIRECTORY ${_velmora_resources}/images DESTINATION ${_velmora_datadir}
  FILES_MATCHING PATTERN "*.png")
install(DIRECTORY ${_velmora_resources}/icons DESTINATION ${_velmora_datadir}
  FILES_MATCHING PATTERN "*.svg")
install(FILES ${_velmora_resources}/certs/cacert.pem DESTINATION ${_velmora_datadir}/certs)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The desktop icon in the sizes menus and task bars ask for most, scaled from the 512-pixel logo
# at build time (ImageMagick, which the artwork script uses too); the logo itself serves as 512.
# Date chunks are left out so that the same logo always gives the same bytes.
find_program(VELMORA_CONVERT convert)
if(NOT VELMORA_CONVERT)
  message(FATAL_ERROR "ImageMagick's convert not found (install imagemagick): it scales the desktop icon")
endif()
set(_velmora_logo ${PROJECT_SOURCE_DIR}/resources/images/velmora_logo.png)
set(_velmora_icons)
foreach(_size 48 128 256)
  set(_icon ${PROJECT_BINARY_DIR}/packaging/hicolor/${_size}x${_size}/apps/velmora.png)
  add_custom_command(OUTPUT ${_icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/hicolor/${_size}x${_size}/apps
    COMMAND ${VELMORA_CONVERT} ${_velmora_logo} -resize ${_size}x${_size} -strip
            -define png:exclude-chunks=date,time ${_icon}
    DEPENDS ${_velmora_logo}
    COMMENT "Scaling the desktop icon to ${_size}x${_size}"
    VERBATIM)
  list(APPEND _velmora_icons ${_icon})
  install(FILES ${_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
endforeach()
install(FILES ${_velmora_logo} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
  RENAME velmora.png)
add_custom_target(velmora_desktop_icons ALL DEPENDS ${_velmora_icons})

# The Debian package. Its library dependencies come from dpkg-shlibdeps (dpkg-dev) reading the
# executables; what it cannot see is named here: the local cloud loads PocketSphinx's en-us model
# from /usr/share/pocketsphinx/model/en-us, and the style sheet's monospace face, DejaVu Sans
# Mono, is the system's (fonts-dejavu-core). Inter and the CA roots travel inside the package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora developers <developers@velmora.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop dictation assistant")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "You speak; the transcribed text is rewritten by a language model and typed into the\n"
  "application that has the keyboard focus. Includes velmora-localcloud, a local stand-in\n"
  "of the cloud side (backend, offline English transcription, sign-in page) for one person\n"
  "on this machine.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmora.app")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
