# gw_subsystem(<target> [DEPS targets...])
# One static library per top-level folder: every .c/.cpp below it except tests/, tools/
# and the folder's main.cpp. Its unit tests (tests/*.cpp) form one GoogleTest binary,
# <target>_tests, registered test by test in CTest.
function(gw_subsystem target)
  cmake_parse_arguments(S "" "" "DEPS;TEST_DEPS" ${ARGN})
  # Matched relative to the folder: the checkout itself may sit inside a folder named tests.
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "(^|/)(tests|tools|fuzz)/|^main\\.cpp$")
  list(TRANSFORM srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${S_DEPS} Threads::Threads)
  else()
    # A subsystem without sources yet is still a static library (of one empty unit), so that
    # every subsystem sits in gw_link_all's link group; an interface library there that links a
    # member of the group makes a dependency cycle.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "// No sources in this subsystem yet.\n")
    endif()
    add_library(${target} STATIC ${empty})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${S_DEPS} Threads::Threads)
  endif()

  if(GW_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.c)
    if(tsrcs)
      add_executable(${target}_tests ${tsrcs})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${target}_tests PRIVATE ${target} ${S_TEST_DEPS} gw_fakes GTest::gtest_main GTest::gmock)
      target_compile_definitions(${target}_tests PRIVATE
        GW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" GW_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS ${target} TIMEOUT 300)
    endif()
  endif()
endfunction()

# Links every subsystem library as one group, so calls up from the SDK into the
# application (hooks it declares and the application defines) resolve in any order.
function(gw_link_all target)
  set(static_libs "")
  foreach(lib gw_platform gw_base gw_cloud gw_media gw_camera gw_p2p gw_netcfg gw_app_lib)
    # Interface libraries (folders without sources yet) go into the group too, so a static
    # library that links one does not make the group depend on itself.
    list(APPEND static_libs ${lib})
  endforeach()
  list(JOIN static_libs "," group)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${group}>" gw_fakes)
endfunction()
