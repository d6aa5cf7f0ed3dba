# The Debian package (cpack -G DEB in a build tree; scripts/package.sh does it all): the driver in
# /usr/bin, the device simulator and the replay tool in /usr/lib/tcp-client-driver, and beside
# them V8 as Debian's libnode.so.108. That library is shipped rather than depended on because
# libnode108 conflicts with Debian's nodejs, which a site may need on the same box; the binaries
# find it through their run path.

set(tcd_private_dir "lib/tcp-client-driver")
set(tcd_doc_dir "share/doc/tcp-client-driver")

install(TARGETS tcp-client-driver RUNTIME DESTINATION bin)
install(TARGETS tcd-device-sim tcd-replay RUNTIME DESTINATION "${tcd_private_dir}")
set_target_properties(tcp-client-driver PROPERTIES INSTALL_RPATH "$ORIGIN/../${tcd_private_dir}")
set_target_properties(tcd-replay PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(tcd-device-sim PROPERTIES INSTALL_RPATH "")
install(FILES "${libnode_lib}" DESTINATION "${tcd_private_dir}")

# Debian's systemd reads /usr/lib/systemd/system as well as /lib/systemd/system.
install(FILES "${CMAKE_SOURCE_DIR}/packaging/tcp-client-driver@.service"
        DESTINATION lib/systemd/system)

set(tcd_deb_dir "${CMAKE_SOURCE_DIR}/packaging/deb")
# The package's version comes from the project; its changelog must have an entry for it.
file(STRINGS "${tcd_deb_dir}/changelog" tcd_changelog_head LIMIT_COUNT 1)
if(NOT tcd_changelog_head MATCHES "^tcp-client-driver \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog does not start with an entry for version "
                      "${PROJECT_VERSION}: add one")
endif()
# Debian wants both compressed, reproducibly (no name or time stamp in the gzip header).
set(tcd_changelog_gz "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
set(tcd_man_gz "${CMAKE_BINARY_DIR}/packaging/tcp-client-driver.1.gz")
add_custom_command(
  OUTPUT "${tcd_changelog_gz}" "${tcd_man_gz}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging"
  COMMAND gzip -9 -n -c "${tcd_deb_dir}/changelog" > "${tcd_changelog_gz}"
  COMMAND gzip -9 -n -c "${CMAKE_SOURCE_DIR}/packaging/tcp-client-driver.1" > "${tcd_man_gz}"
  DEPENDS "${tcd_deb_dir}/changelog" "${CMAKE_SOURCE_DIR}/packaging/tcp-client-driver.1"
  VERBATIM)
add_custom_target(tcd_deb_docs ALL DEPENDS "${tcd_changelog_gz}" "${tcd_man_gz}")

install(FILES "${tcd_man_gz}" DESTINATION share/man/man1)
install(FILES "${tcd_deb_dir}/copyright" "${tcd_changelog_gz}" DESTINATION "${tcd_doc_dir}")
install(FILES "${TCD_LIBNODE_ROOT}/usr/share/doc/libnode108/copyright"
        DESTINATION "${tcd_doc_dir}" RENAME copyright.libnode108)
install(FILES "${tcd_deb_dir}/lintian-overrides" DESTINATION share/lintian/overrides
        RENAME tcp-client-driver)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/config.yaml" DESTINATION "${tcd_doc_dir}/examples")
install(DIRECTORY "${CMAKE_BINARY_DIR}/jsruntime/licenses/" DESTINATION "${tcd_doc_dir}/licenses")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tcp-client-driver)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "tcp-client-driver maintainers <maintainers@users.noreply.c-seed-dc832120.example>")
# The first line is the summary; CPack indents the rest and turns the empty line into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "TCP client driver of an industrial IoT platform
Connects out to devices and gateways over TCP, frames and parses their data
with handler scripts in JavaScript, and publishes the points to MQTT,
RabbitMQ or Kafka. The platform's driver manager drives it over gRPC.

Runs one instance per service id as tcp-client-driver@<id>.service, with its
settings in /etc/tcp-client-driver/<id>/config.yaml. The device simulator
and the replay tool for script authors are in /usr/lib/tcp-client-driver.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Everything else comes from the libraries the binaries (libnode.so.108 among them) link;
# dpkg-shlibdeps finds libnode.so.108 in the package itself through the run paths, so it adds
# no dependency for it. CPack runs it with --ignore-missing-info, so a library without
# dependency information would be left out quietly: scripts/package_check.sh checks the result.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${tcd_deb_dir}/postinst;${tcd_deb_dir}/prerm;${tcd_deb_dir}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
