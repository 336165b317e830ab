# Run by cmake --install, with ZK_SOURCE_DIR, ZK_BINARY_DIR, ZK_BINDIR_NAME and
# ZK_SYSCONFDIR_NAME from the build: the configurations, readable by their service's group only
# (the Debian package gives them that group), the systemd units naming where the programs and
# the configurations went under the prefix of this installation, the service users, the manual
# pages and the package's documents.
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
# Compressed as Debian does (no name, no time).
function(zk_install_gzipped source destination)
    get_filename_component(name "${source}" NAME)
    set(compressed "${ZK_BINARY_DIR}/install/${name}.gz")
    execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${compressed}"
        COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${compressed}")
endfunction()
set(ZK_DOCDIR "${prefix}/share/doc/zk-velaron")
file(INSTALL DESTINATION "${ZK_DOCDIR}" TYPE FILE FILES "${ZK_SOURCE_DIR}/config/debian/copyright")
zk_install_gzipped("${ZK_SOURCE_DIR}/config/debian/changelog" "${ZK_DOCDIR}")
foreach(program zk_comm zk_mavlink)
    zk_install_gzipped("${ZK_SOURCE_DIR}/config/man/${program}.1" "${prefix}/share/man/man1")
endforeach()
file(INSTALL DESTINATION "${prefix}/share/lintian/overrides" TYPE FILE
    RENAME zk-velaron FILES "${ZK_SOURCE_DIR}/config/debian/lintian-overrides")
