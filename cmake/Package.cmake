# The Debian package: `cpack -G DEB` in the build tree gives
# qarn-lab4_<version>_<arch>.deb with what `cmake --install` puts in place,
# under /usr. dpkg-shlibdeps (dpkg-dev) finds the libraries the program
# links; what it loads only at run time is named here.
set(LAB4_MAINTAINER "qarn-lab4 maintainers <maintainers@users.noreply.c-seed-5ad744f5.example>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qarn-lab4)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LAB4_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's X11 platform plugin is loaded at start, not linked; the layout is
# measured in Liberation's metrics. On Wayland the program runs natively
# with Qt's Wayland plugin, and through Xwayland without it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
# The synopsis, then the long description; cpack indents its lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "dialog for learning processes and their synchronization
One small fixed-size window with two panels. In the upper one, pick a
running process and a time limit: the program waits for that process to
end and says whether it ended, the limit passed or the wait failed.
.
In the lower one, two copies of the program find each other and count in
turns, each holding one named mutex while it counts; a third copy is
refused.")

include(CPack)
