# Every dependency comes from Debian's packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(spdlog REQUIRED)
find_package(pugixml REQUIRED)
# libzip's CMake file names tools Debian ships separately; pkg-config does not.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_library(CCTZ_LIBRARY cctz REQUIRED)
find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
add_library(cctz::cctz UNKNOWN IMPORTED)
set_target_properties(cctz::cctz PROPERTIES
  IMPORTED_LOCATION ${CCTZ_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${CCTZ_INCLUDE_DIR})

# The desktop window, tray, notifications and file chooser. Built whenever their development files are
# installed (scripts/setup installs them); without them the program runs headless only.
pkg_check_modules(GUI IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 ayatana-appindicator3-0.1 libnotify)
if(GUI_FOUND)
  set(TARNWELL_HAVE_GUI ON)
else()
  set(TARNWELL_HAVE_GUI OFF)
  message(WARNING "WebKitGTK 4.1, GTK 3, Ayatana AppIndicator or libnotify development files are missing: "
                  "building without the desktop window (run scripts/setup)")
endif()

if(TARNWELL_TESTS)
  find_package(GTest REQUIRED)
endif()
