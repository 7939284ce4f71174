# Every outside package the tree builds against is found here, once, at the top, so that every
# directory sees it. A package found inside one folder is not seen by its siblings: its imported
# targets and module variables belong to that folder and the folders below it (CMake 4 stops at a
# pkg_check_modules where FindPkgConfig never ran). Folders use what is found here and find nothing
# of their own; a folder that needs a new package adds it here.
#
#   PkgConfig::TREVLO_SD_LOGIN, PkgConfig::TREVLO_ACL   libsystemd, libacl (trevlo-seat-access)
#   LIBEVDEV_INCLUDE_DIR, LIBEVDEV_LIBRARY             libevdev (the service's uinput device)
#   UDEV_INCLUDE_DIR, UDEV_LIBRARY                     libudev (device source, touchpad guard)
#   Boost::headers, Threads::Threads                   Signals2; the helper's threads
#   ASIO_INCLUDE_DIR                                   standalone asio (trevlo-activity)
#   Qt6::Core Gui Widgets Test DBus (GuiPrivate)       the application and its tests
#   PkgConfig::TREVLO_XCB                              xcb and xcb-keysyms (the X11 hot key)
#   PkgConfig::TREVLO_WAYLAND                          wayland-client (window activation)
#   TREVLO_WAYLAND_PROTOCOLS, TREVLO_WAYLAND_SCANNER   wayland-protocols' XML folder, wayland-scanner
#   PkgConfig::TREVLO_XKBCOMMON                        xkbcommon (the desktop tests' launcher)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(TREVLO_BUILD_HELPER OR TREVLO_BUILD_APP)
  find_path(UDEV_INCLUDE_DIR libudev.h REQUIRED)
  find_library(UDEV_LIBRARY udev REQUIRED)
endif()

if(TREVLO_BUILD_HELPER)
  find_package(Boost REQUIRED CONFIG)
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  find_path(LIBEVDEV_INCLUDE_DIR libevdev/libevdev.h PATH_SUFFIXES libevdev-1.0 REQUIRED)
  find_library(LIBEVDEV_LIBRARY evdev REQUIRED)
  pkg_check_modules(TREVLO_SD_LOGIN REQUIRED IMPORTED_TARGET libsystemd)
  pkg_check_modules(TREVLO_ACL REQUIRED IMPORTED_TARGET libacl)
endif()

if(TREVLO_BUILD_APP)
  find_package(Qt6 6.2 REQUIRED COMPONENTS Core Gui Widgets Test DBus)
  # Since Qt 6.9 a private module is a package of its own, found by name; before, Gui brought it.
  # Its warning that the program is tied to the Qt it was built with is known here: the Debian
  # package depends on exactly that Qt (debian/rules).
  if(Qt6_VERSION VERSION_GREATER_EQUAL 6.9)
    set(QT_NO_PRIVATE_MODULE_WARNING ON)
    find_package(Qt6 REQUIRED COMPONENTS GuiPrivate)
  endif()
  pkg_check_modules(TREVLO_XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms)
  pkg_check_modules(TREVLO_WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
  pkg_get_variable(TREVLO_WAYLAND_PROTOCOLS wayland-protocols pkgdatadir)
  pkg_get_variable(TREVLO_WAYLAND_SCANNER wayland-scanner wayland_scanner)
  if(NOT TREVLO_WAYLAND_PROTOCOLS OR NOT TREVLO_WAYLAND_SCANNER)
    message(FATAL_ERROR "wayland-protocols and wayland-scanner are needed (packages wayland-protocols, libwayland-dev)")
  endif()
  if(TREVLO_BUILD_TESTS)
    pkg_check_modules(TREVLO_XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
  endif()
endif()
