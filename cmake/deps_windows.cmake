# Windows: what the system provides (CNG, WinHTTP, Credential Manager, the registry) stands in for OpenSSL,
# libcurl's HTTP and libsecret; libcurl stays for SMTP alone, over Schannel. The libraries are cross-built
# from Debian's source packages by scripts/windows-deps into build/windows-deps/prefix (the toolchain file
# searches there). The targets keep the names the Linux build gives them, so the packages' CMake files
# stay the same.
if(NOT EXISTS ${TARNWELL_WINDOWS_DEPS}/lib/libsqlite3.a)
  message(FATAL_ERROR "the libraries for Windows are not built: run scripts/windows-deps")
endif()
list(APPEND CMAKE_PREFIX_PATH ${TARNWELL_WINDOWS_DEPS})
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
# zlib linked in, as the C and C++ runtimes are: Windows has no zlib1.dll, so the program and the installer
# need none beside it. A build folder configured before this keeps the import library in its cache.
set(ZLIB_USE_STATIC_LIBS ON)
if(ZLIB_LIBRARY_RELEASE MATCHES "\\.dll\\.a$")
  unset(ZLIB_LIBRARY_RELEASE CACHE)
endif()
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(re2 REQUIRED)
find_package(libzip REQUIRED)
# libcurl's own CMake file: static (CURL_STATICLIB on its users), Winsock, crypt32/advapi32 for Schannel's
# certificates, bcrypt for its random numbers; secur32 it loads at run time.
find_package(CURL CONFIG)
if(NOT CURL_FOUND)
  message(FATAL_ERROR "libcurl for Windows is not built: run scripts/windows-deps")
endif()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TARNWELL_WINDOWS_DEPS}/include)

# The pages' loopback server; Winsock is the system's.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TARNWELL_WINDOWS_DEPS}/include INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

add_library(PkgConfig::RE2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)
# libzip's AES comes from CNG.
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES INTERFACE_LINK_LIBRARIES "libzip::zip;bcrypt")

find_library(CCTZ_LIBRARY cctz REQUIRED)
find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
add_library(cctz::cctz UNKNOWN IMPORTED)
set_target_properties(cctz::cctz PROPERTIES
  IMPORTED_LOCATION ${CCTZ_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${CCTZ_INCLUDE_DIR})

# No desktop window in this build yet: the pages open in the user's browser (--headless).
set(TARNWELL_HAVE_GUI OFF)

if(TARNWELL_TESTS)
  find_package(GTest REQUIRED)
endif()
