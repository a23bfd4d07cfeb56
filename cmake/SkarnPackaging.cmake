# The whole system as one Debian package, `corvane` (`make deb`): the app,
# its two providers and their install step, the headless model command,
# the engine's command `skarn` with its service, and the notices.

# The notices of the libraries the programs use, rendered from the report
# About shows, as the package's copyright file.
set(SKARN_NOTICES ${CMAKE_BINARY_DIR}/notices/copyright)
add_custom_command(OUTPUT ${SKARN_NOTICES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/notices
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/collect-notices.py --text
          ${CMAKE_SOURCE_DIR}/desktop/ui/settings/ThirdPartyLicenses.json ${SKARN_NOTICES}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/collect-notices.py ${CMAKE_SOURCE_DIR}/desktop/ui/settings/ThirdPartyLicenses.json
  VERBATIM)
add_custom_target(skarn_notices ALL DEPENDS ${SKARN_NOTICES})
install(FILES ${SKARN_NOTICES} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/provider-install.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane)

# Everything the install copies; `make deb` builds only these.
set(SKARN_INSTALLED_TARGETS skarn corvane corvane-model corvane-packet-tunnel corvane-transparent-proxy)
set(missing_targets "")
foreach(target ${SKARN_INSTALLED_TARGETS})
  if(NOT TARGET ${target})
    list(APPEND missing_targets ${target})
  endif()
endforeach()
if(missing_targets)
  message(STATUS "Not built here (Qt 6 missing?): ${missing_targets}; no install test, no package")
  return()
endif()
add_custom_target(skarn_install_payload DEPENDS ${SKARN_INSTALLED_TARGETS} skarn_notices)

# The package. It installs under /usr; the providers' capability is
# granted by its postinst, as the application's own install step grants
# it; its prerm stops running providers and, on removal, the service.
set(PACKAGE_LIBEXECDIR /usr/${CMAKE_INSTALL_LIBEXECDIR}/corvane)
# What each is granted is the install step's to say.
set(PROVIDER_INSTALL_HELPER ${CMAKE_SOURCE_DIR}/desktop/model/activation/corvane-install-provider)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROVIDER_INSTALL_HELPER})
foreach(provider PACKET_TUNNEL:corvane-packet-tunnel TRANSPARENT_PROXY:corvane-transparent-proxy)
  string(REPLACE ":" ";" provider ${provider})
  list(GET provider 0 variable)
  list(GET provider 1 program)
  execute_process(COMMAND sh ${PROVIDER_INSTALL_HELPER} --capabilities ${program}
                  OUTPUT_VARIABLE ${variable}_CAPABILITIES OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${CMAKE_BINARY_DIR}/packaging/debian/${script} @ONLY)
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/debian/conffiles "/etc/skarn/config.yaml\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane developers <packages@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rule-based proxy client: desktop app, its network providers and the engine")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Corvane is a tray and windowed application that routes this computer's
connections by rules, directly or through proxy servers described by a
profile, with one of two providers: a TUN device or an nftables transparent
proxy. The package also carries the engine's own command, skarn, with a
systemd service (installed, not enabled).")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the libraries do not show: the QML modules the views import, nft
# and ip for the transparent proxy, setcap for the postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qml6-module-qtqml-models, nftables, iproute2, libcap2-bin")
# What the app's update install needs to ask for an administrator's
# password: pkexec runs the package tool (the desktop brings the agent
# that shows the prompt).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/debian/postinst ${CMAKE_BINARY_DIR}/packaging/debian/prerm
    ${CMAKE_BINARY_DIR}/packaging/debian/postrm ${CMAKE_BINARY_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed with DESTDIR under the prefix /usr, so the files that name
# installed paths (desktop entry, service) name the package's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

# Installs into a scratch root and checks what lands where: the file
# list, the desktop entry, --version, the service, and that the installed
# model command finds its provider from the installed paths.
add_test(NAME install_tree_test
         COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/install_tree_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(install_tree_test PROPERTIES TIMEOUT 120)

# The package: its control fields, scripts and files. The test builds
# one into a scratch folder (the programs stripped, their libraries read
# by dpkg-shlibdeps, the whole packed: about 12 s on two cores in the
# sanitized tree); `make deb` checks the package it built with the same
# script.
add_test(NAME deb_package_test
         COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/deb_package_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(deb_package_test PROPERTIES TIMEOUT 300)
