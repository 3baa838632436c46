# orvane_library(<name> [DEPS ...] [TEST_DEPS ...] [DISPLAY] [KEYRING])
#
# One folder, one library named after its path (static; shared in the ci configuration, see
# ORVANE_LIBRARY_KIND). Its sources are the folder's .cpp files (internal/ included); the
# *_test.cpp files build into one test binary, <name>_test, registered with CTest and labelled
# with the library name. DISABLED_ tests are the child-process entry
# points that other tests of the binary run (with --gtest_also_run_disabled_tests); they are
# left out of CTest's list, so a test run does not count them as not run.
# The folder root is the include root of the whole tree, so headers are included by their path
# ("engine/support/logger.h").
# DISPLAY: the tests open real windows. Each test process (and the discovery run) starts under
# its own X server and session bus, `cmake/with_display.sh dbus-run-session --` (Xvfb 1280x1024x24),
# and LeakSanitizer skips the toolkit libraries' process-lived allocations (cmake/display_lsan.supp).
# The library and its tests build without UBSan's vptr check: WebKit's JavaScript engine calls the
# executable's copy of the standard library's shared_ptr code with objects of its own, whose type
# information the check cannot see, and reports a false mismatch that ends the process.
# KEYRING: the tests reach the real Secret Service. Each test process (and the discovery run)
# starts under cmake/with_keyring.sh: its own session bus and an unlocked gnome-keyring in a
# temporary HOME. With DISPLAY as well, that runs inside the X server.
function(orvane_library name)
  cmake_parse_arguments(ARG "DISPLAY;KEYRING" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  set(ARG_TESTS ${ARG_SOURCES})
  list(FILTER ARG_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER ARG_TESTS INCLUDE REGEX "_test\\.cpp$")
  if(ARG_SOURCES)
    add_library(${name} ${ORVANE_LIBRARY_KIND} ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)  # a folder of headers only
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  if(ARG_SOURCES AND ORVANE_LIBRARY_KIND STREQUAL "SHARED")
    # A build of shared libraries installs them in <prefix>/lib/orvane, where the installed
    # program and its libraries find one another.
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${name} LIBRARY DESTINATION lib/orvane OPTIONAL)
  endif()
  if(ARG_DISPLAY AND ARG_SOURCES)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Ci>:-fno-sanitize=vptr>)
  endif()
  target_link_libraries(${name} ${scope} ${ARG_DEPS} Threads::Threads)
  if(ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} tests_support
                          GTest::gmock GTest::gtest_main)
    set(test_env "")
    if(ARG_DISPLAY)
      target_compile_options(${name}_test PRIVATE $<$<CONFIG:Ci>:-fno-sanitize=vptr>)
      # The toolkit's own data, cache and settings folders stay inside the build folder.
      set(xdg ${CMAKE_CURRENT_BINARY_DIR}/xdg)
      set_target_properties(${name}_test PROPERTIES CROSSCOMPILING_EMULATOR
        "env;XDG_DATA_HOME=${xdg}/data;XDG_CACHE_HOME=${xdg}/cache;XDG_CONFIG_HOME=${xdg}/config;${PROJECT_SOURCE_DIR}/cmake/with_display.sh;dbus-run-session;--")
      set(test_env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/display_lsan.supp")
    endif()
    if(ARG_KEYRING AND ARG_DISPLAY)
      # Both: the X server outside, the keyring's bus and private folders inside it.
      set_target_properties(${name}_test PROPERTIES CROSSCOMPILING_EMULATOR
        "${PROJECT_SOURCE_DIR}/cmake/with_display.sh;${PROJECT_SOURCE_DIR}/cmake/with_keyring.sh")
      set(test_env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/display_lsan.supp")
    elseif(ARG_KEYRING)
      set_target_properties(${name}_test PROPERTIES CROSSCOMPILING_EMULATOR
        "${PROJECT_SOURCE_DIR}/cmake/with_keyring.sh")
      set(test_env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/display_lsan.supp")
    endif()
    # A sanitized test program under a loaded machine can take more than the default 5 s to list
    # its tests, which would drop them all from the run.
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "-*DISABLED_*"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS ${name} TIMEOUT 300 ENVIRONMENT "${test_env}")
  endif()
endfunction()

# orvane_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark program, built, never run by CI.
function(orvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
