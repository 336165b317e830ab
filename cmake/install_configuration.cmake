# Run by cmake --install, with ZK_SOURCE_DIR, ZK_BINARY_DIR, ZK_BINDIR_NAME and
# ZK_SYSCONFDIR_NAME from the build: the configurations, readable by their service's group only
# (the Debian package gives them that group), the systemd units naming where the programs and
# the configurations went under the prefix of this installation, and the service users.
include(${ZK_SOURCE_DIR}/cmake/zk_paths.cmake)
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
zk_config_dir("${prefix}" "${ZK_SYSCONFDIR_NAME}" ZK_CONFDIR)
set(ZK_BINDIR "${prefix}/${ZK_BINDIR_NAME}")
foreach(program zk_comm zk_mavlink)
    file(INSTALL DESTINATION "${ZK_CONFDIR}" TYPE FILE
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        FILES "${ZK_SOURCE_DIR}/config/${program}.config.module.json")
    configure_file("${ZK_SOURCE_DIR}/config/systemd/${program}.service.in"
        "${ZK_BINARY_DIR}/install/${program}.service" @ONLY)
    file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE
        FILES "${ZK_BINARY_DIR}/install/${program}.service")
endforeach()
file(INSTALL DESTINATION "${prefix}/lib/sysusers.d" TYPE FILE
    RENAME zk-velaron.conf FILES "${ZK_SOURCE_DIR}/config/systemd/zk-velaron.sysusers")
