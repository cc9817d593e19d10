# Install rules (cmake --install BUILD --prefix ...) and the Debian package
# (make deb: cpack -G DEB in the build folder).
include(GNUInstallDirs)

set(SUNUP_VERSION 0.1.0)
# `make deb` needs only the executable, not the tests that `all` builds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS sunup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the binary by its installed path. cpack installs under a
# prefix of its own, so the path is written at install time, not now.
set(SUNUP_UNIT_SOURCE ${CMAKE_SOURCE_DIR}/contrib/systemd/sunup.service)
set(SUNUP_UNIT_BUILT ${CMAKE_BINARY_DIR}/install/sunup.service)
install(CODE "
  file(READ \"${SUNUP_UNIT_SOURCE}\" unit)
  string(REPLACE \"/usr/bin/sunup\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/sunup\" unit \"\${unit}\")
  file(WRITE \"${SUNUP_UNIT_BUILT}\" \"\${unit}\")
")
install(FILES ${SUNUP_UNIT_BUILT} DESTINATION lib/systemd/system)

install(FILES contrib/sunup.env.example contrib/nginx/sunup.conf contrib/nginx/sunup-replicas.conf
  contrib/caddy/Caddyfile DESTINATION ${CMAKE_INSTALL_DATADIR}/sunup)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sunup)
set(CPACK_PACKAGE_VERSION ${SUNUP_VERSION})
set(CPACK_PACKAGE_CONTACT "Sunup developers <sunup@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "daily weather summaries for thirteen cities, pushed to browsers")
set(CPACK_PACKAGE_DESCRIPTION
  "Sunup fetches each city's forecast at 07:00 local time, has the Gemini API write a short summary, serves it on a page per city and sends it as a Web Push notification to subscribed browsers.")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Libraries come from dpkg-shlibdeps; these are read as files at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx | caddy")
set(CPACK_STRIP_FILES ON)
include(CPack)
