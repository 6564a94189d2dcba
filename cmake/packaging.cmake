# `cpack` in the build directory builds a .deb: /opt/agent/{bin/agent,etc/cfg.json} and the
# systemd unit. Paths are relative to the packaging root "/" so the package lays out exactly these.
set(AGENT_PKG_ROOT opt/agent)
# Whatever the build type, the agent and every module of ours are compiled with debug information:
# cpack strips it from the installed binary into the -dbgsym package, which then holds source
# lines and types for gdb, not just the symbol table.
# (Debug and RelWithDebInfo have -g already.)
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  foreach(target agent agent_proto ${AGENT_MODULES})
    target_compile_options(${target} PRIVATE -g)
  endforeach()
endif()
install(TARGETS agent RUNTIME DESTINATION ${AGENT_PKG_ROOT}/bin)
# cfg.json holds transfer.token: readable by root alone. As shipped its `zk` is empty, so that
# `agent -t` (the unit's check before every start) refuses it with the line saying what to set,
# and the service starts only once the site's servers are in.
install(FILES ${CMAKE_SOURCE_DIR}/etc/cfg.json DESTINATION ${AGENT_PKG_ROOT}/etc
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/agent.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "monitoring team <monitoring@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host monitoring agent")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# Runtime libraries from the binary's own links; the collectors also run these tools, and the CPU
# profile route loads libprofiler when a profile is asked for.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The installed binary is stripped; its debug information goes to a package of its own
# (agent-dbgsym_*.ddeb, /usr/lib/debug/.build-id/...), found by gdb through the build id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps, iproute2, coreutils, grep, gawk | mawk, libgoogle-perftools4")
# cfg.json is the operator's file: upgrades keep local edits.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
