# Installed paths. The install prefix is the one of the install itself
# (`cmake --install build --prefix /usr`, or the package's /usr), not the
# one configured: one build installs under any prefix.
include(GNUInstallDirs)

# skarn_install_configured(TEMPLATE DESTINATION NAME [SYSCONF] [COPY] [MODE 0644|0600|0755])
#   Installs TEMPLATE as DESTINATION/NAME, with @SKARN_BINDIR@,
#   @SKARN_LIBEXECDIR@, @SKARN_DATADIR@, @SKARN_DOCDIR@ and
#   @SKARN_SYSCONFDIR@ replaced by the install's own folders (COPY: taken
#   as it is). DESTINATION is under the prefix, or with SYSCONF under the
#   configuration folder: /etc for the prefix /usr, <prefix>/etc otherwise.
function(skarn_install_configured template destination name)
  cmake_parse_arguments(ARG "SYSCONF;COPY" "MODE" "" ${ARGN})
  set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(ARG_MODE STREQUAL "0600")
    set(permissions OWNER_READ OWNER_WRITE)
  elseif(ARG_MODE STREQUAL "0755")
    set(permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  if(ARG_SYSCONF)
    set(base "\${SKARN_SYSCONFDIR}")
  else()
    set(base "\${CMAKE_INSTALL_PREFIX}")
  endif()
  if(ARG_COPY)
    set(mode COPYONLY)
  else()
    set(mode @ONLY)
  endif()
  # The configured copy is kept per install root, so that two installs at
  # once (the install test beside the package's) never share a file.
  install(CODE "
    set(SKARN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(SKARN_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}\")
    set(SKARN_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
    set(SKARN_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/corvane\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(SKARN_SYSCONFDIR /etc)
    else()
      set(SKARN_SYSCONFDIR \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    string(MD5 prefix_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(configured \"${CMAKE_CURRENT_BINARY_DIR}/configured/\${prefix_key}/${name}\")
    configure_file(\"${template}\" \"\${configured}\" ${mode})
    file(INSTALL DESTINATION \"${base}/${destination}\" TYPE FILE PERMISSIONS ${permissions} FILES \"\${configured}\")
  ")
endfunction()
