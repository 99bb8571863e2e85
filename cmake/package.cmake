# tarnwell_package(NAME DEPS ...): one static library per package, from every .cpp in its folder.
# Sources named *_gtk.cpp need the desktop libraries and go into a library of their own (see src/platform).
# Sources named *_linux.cpp or *_windows.cpp are built only for that system: the one place the OS is chosen.
function(tarnwell_package name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_gtk\\.cpp$")
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  add_library(tarnwell_${name} STATIC ${srcs})
  target_include_directories(tarnwell_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tarnwell_${name} PUBLIC ${P_DEPS})
  add_library(tarnwell::${name} ALIAS tarnwell_${name})
endfunction()

# tarnwell_test(NAME SOURCES... DEPS ...): one GoogleTest binary registered with CTest.
function(tarnwell_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TARNWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TARNWELL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Built for Windows, run under Wine: listed when ctest runs rather than at build time (a first Wine
    # start makes its prefix, which takes longer than a build step should), and given the time-zone rules
    # the program carries beside its executable.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS "windows;${T_LABELS}" ENVIRONMENT "TZDIR=Z:${TARNWELL_ZONEINFO_DIR};WINEDEBUG=-all")
    add_dependencies(${name} tarnwell_zoneinfo)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
