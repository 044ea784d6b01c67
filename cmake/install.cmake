# Installing and packaging: the programs, zetd's systemd unit, its
# defaults file, the script of its queue rules and an example policy, the
# examples, the README and the guides under docs/; `cpack -G DEB` in a build
# folder turns the same into a Debian package (`make deb` does it with the
# prefix /usr that Debian expects).
#
# The unit names the installed paths, so it is made at configure time for
# this build's prefix, and the package is laid out under that same prefix.
include(GNUInstallDirs)

install(TARGETS zetsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET zetctl)
  install(TARGETS zetctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(TARGET zetd)
  install(TARGETS zetd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  # The defaults file sits in /etc for the prefix /usr (GNUInstallDirs'
  # rule), in PREFIX/etc otherwise.
  set(ZET_DEFAULTS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/zetd)
  set(ZET_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
  set(ZET_DOCDIR ${CMAKE_INSTALL_FULL_DOCDIR})
  set(ZET_LIBEXECDIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/zet)
  # The example policy the defaults file names: a configuration file too, so
  # an upgrade keeps the operator's rates.
  set(ZET_POLICY_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zet/policy.json)
  configure_file(packaging/zetd.service.in zetd.service @ONLY)
  configure_file(packaging/zetd.default zetd.default @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/zetd.service DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  install(FILES ${CMAKE_BINARY_DIR}/zetd.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME zetd)
  install(PROGRAMS packaging/zetd-rules DESTINATION ${ZET_LIBEXECDIR})
  install(FILES packaging/policy.json DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zet)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${ZET_DEFAULTS_FILE}\n${ZET_POLICY_FILE}\n")
endif()

file(STRINGS zet/control/sysfs.cpp ZET_VERSION_LINE REGEX "tbq_version\\[[0-9]+\\] = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" ZET_VERSION "${ZET_VERSION_LINE}")
if(NOT ZET_VERSION)
  message(FATAL_ERROR "cannot find the module's version in zet/control/sysfs.cpp")
endif()
# The package's version (the package's name and --version): the module's
# unless a packager gives -DZET_PACKAGE_VERSION=...; the module's own pages
# keep the module's version whatever this says.
if(NOT ZET_PACKAGE_VERSION)
  set(ZET_PACKAGE_VERSION ${ZET_VERSION})
endif()
foreach(tool zetd zetctl)
  if(TARGET ${tool})
    target_compile_definitions(${tool} PRIVATE ZET_PACKAGE_VERSION="${ZET_PACKAGE_VERSION}")
  endif()
endforeach()

set(CPACK_PACKAGE_NAME zet)
set(CPACK_PACKAGE_VERSION ${ZET_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "zet developers <zet@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "traffic shaper for small routers: zetd (NFQUEUE), zetctl and the zetsim simulator")
set(CPACK_PACKAGE_DESCRIPTION
    "zet shapes the traffic between a router's LAN users and its WAN links with group rules, per-user caps and single rules, and classifies connections so interactive traffic beats bulk. zetd runs the engine on the forwarded packets of this machine through netfilter's NFQUEUE; zetctl controls it; zetsim tries a policy on synthetic traffic or a capture first."
)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iptables")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox")
set(ZET_DEB_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
                    ${CMAKE_SOURCE_DIR}/packaging/postrm)
if(TARGET zetd)
  list(APPEND ZET_DEB_SCRIPTS ${CMAKE_BINARY_DIR}/debian/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${ZET_DEB_SCRIPTS}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)

# The installed layout, checked from a scratch root.
add_test(NAME install COMMAND ${CMAKE_SOURCE_DIR}/tests/install/run.sh ${CMAKE_BINARY_DIR} ${CMAKE_INSTALL_PREFIX})
