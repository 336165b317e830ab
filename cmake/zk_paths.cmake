# Where the configurations go, shared by the build (for the package) and by cmake --install,
# whose --prefix may differ from the configured one: /etc for the prefix /usr, else
# <prefix>/<sysconfdir>; an absolute sysconfdir as it stands.
function(zk_config_dir prefix sysconfdir out)
    if(IS_ABSOLUTE "${sysconfdir}")
        set(dir "${sysconfdir}")
    elseif(prefix MATCHES "^/usr/?$")
        set(dir "/${sysconfdir}")
    else()
        set(dir "${prefix}/${sysconfdir}")
    endif()
    set(${out} "${dir}/zk_velaron" PARENT_SCOPE)
endfunction()
