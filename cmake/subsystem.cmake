# The layers of cmake/layers.txt, one static library each, linked in their order.
#
# GW_LAYERS lists the layers lowest first; for each layer <l>: GW_LAYER_<l>_FOLDER,
# GW_LAYER_<l>_LIB and GW_LAYER_<l>_NEEDS (the layers below it that it may use).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/layers.txt _gw_layer_lines REGEX "^[a-z]")
set(GW_LAYERS "")
foreach(_line ${_gw_layer_lines})
  string(REGEX REPLACE "[ \t]+" ";" _fields "${_line}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _folder)
  list(GET _fields 2 _lib)
  list(SUBLIST _fields 3 -1 _needs)
  if(_needs STREQUAL "-")
    set(_needs "")
  elseif(_needs STREQUAL "*")
    set(_needs ${GW_LAYERS})
  endif()
  set(GW_LAYER_${_name}_FOLDER ${_folder})
  set(GW_LAYER_${_name}_LIB ${_lib})
  set(GW_LAYER_${_name}_NEEDS ${_needs})
  list(APPEND GW_LAYERS ${_name})
endforeach()

# The layer whose library is <lib>, or "" for a library outside the layers.
function(gw_layer_of_lib out lib)
  set(found "")
  foreach(l ${GW_LAYERS})
    if(GW_LAYER_${l}_LIB STREQUAL lib)
      set(found ${l})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# gw_subsystem(<layer> [DEPS targets...] [TEST_DEPS targets...] [TEST_PROCESSORS n]
#              [COMPUTING_TESTS regex])
# The layer's static library: every .c/.cpp below its folder except tests/, tools/, fuzz/, the
# folder's main.cpp and the folders of layers inside it. A stub file (*_stubs.cpp) is refused:
# every function is built, and nothing stands in for one in the gateway. DEPS may name only the
# layers it needs. Its unit tests (tests/*.cpp) form one GoogleTest binary, <library>_tests,
# registered test by test in CTest and labelled with the library's name. TEST_PROCESSORS is how
# many of CTest's parallel slots one of its tests takes (1 by default; more for tests that compute
# rather than wait). COMPUTING_TESTS names the tests (by a regular expression on "Suite.Test") that
# compute on one thread from start to end: each claims two slots, a core's worth where scripts/test
# runs two tests per core, so that CTest does not start more of them than the cores can carry.
function(gw_subsystem layer)
  cmake_parse_arguments(S "" "TEST_PROCESSORS;COMPUTING_TESTS" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT S_TEST_PROCESSORS)
    set(S_TEST_PROCESSORS 1)
  endif()
  set(target ${GW_LAYER_${layer}_LIB})
  set(folder ${CMAKE_SOURCE_DIR}/${GW_LAYER_${layer}_FOLDER})
  if(NOT target OR NOT folder STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "gw_subsystem(${layer}): not a layer of cmake/layers.txt for this folder")
  endif()
  foreach(dep ${S_DEPS})
    gw_layer_of_lib(dep_layer ${dep})
    if(dep_layer AND NOT dep_layer IN_LIST GW_LAYER_${layer}_NEEDS)
      message(FATAL_ERROR "${target} links ${dep}, which the layer order does not give ${layer}")
    endif()
  endforeach()

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c)
  list(FILTER srcs EXCLUDE REGEX "^${folder}/(.*/)?(tests|tools|fuzz)/")
  list(FILTER srcs EXCLUDE REGEX "^${folder}/main\\.cpp$")
  foreach(l ${GW_LAYERS})
    set(inner ${CMAKE_SOURCE_DIR}/${GW_LAYER_${l}_FOLDER})
    if(NOT l STREQUAL layer AND inner MATCHES "^${folder}/")
      list(FILTER srcs EXCLUDE REGEX "^${inner}/")
    endif()
  endforeach()
  set(stubs ${srcs})
  list(FILTER stubs INCLUDE REGEX "_stubs\\.cpp$")
  if(stubs)
    message(FATAL_ERROR "${target}: stub files ${stubs}: build the functions instead")
  endif()

  if(NOT srcs)
    # A layer without built sources yet is still a static library (of one empty unit).
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "// No built sources in this layer yet.\n")
    endif()
    set(srcs ${empty})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${S_DEPS} Threads::Threads)
  set_property(GLOBAL PROPERTY GW_DEPS_${target} ${S_DEPS})

  if(GW_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${folder}/tests/*.cpp ${folder}/tests/*.c)
    if(tsrcs)
      add_executable(${target}_tests ${tsrcs})
      gw_unity_tests(${target}_tests)
      target_include_directories(${target}_tests PRIVATE ${folder}/tests)
      gw_link_layered(${target}_tests ${target} ${S_TEST_DEPS})
      gw_link_test_doubles(${target}_tests)
      target_compile_definitions(${target}_tests PRIVATE
        GW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" GW_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS ${target} TIMEOUT 300 PROCESSORS ${S_TEST_PROCESSORS})
      if(S_COMPUTING_TESTS)
        # The tests are listed only when CTest runs (discovery before the tests), in the variable
        # <binary>_TESTS of the file included above; this file is included after it.
        set(claims ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests_computing.cmake)
        file(WRITE ${claims} "foreach(t IN LISTS ${target}_tests_TESTS)\n"
                             "  if(t MATCHES [==[${S_COMPUTING_TESTS}]==])\n"
                             "    set_tests_properties(\${t} PROPERTIES PROCESSORS 2)\n"
                             "  endif()\n"
                             "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${claims})
      endif()
    endif()
  endif()
endfunction()

# Links the given libraries and every layer library they stand on, highest layer first, so that
# each library comes before the ones it calls and a plain static link resolves (no link groups).
# Other targets among the arguments keep their place after the layers.
function(gw_link_layered target)
  set(todo ${ARGN})
  set(seen "")
  set(others "")
  while(todo)
    list(POP_FRONT todo lib)
    if(lib IN_LIST seen OR lib IN_LIST others)
      continue()
    endif()
    gw_layer_of_lib(l ${lib})
    if(NOT l)
      list(APPEND others ${lib})
      continue()
    endif()
    list(APPEND seen ${lib})
    get_property(deps GLOBAL PROPERTY GW_DEPS_${lib})
    list(APPEND todo ${deps})
  endwhile()
  set(ordered "")
  foreach(l ${GW_LAYERS})
    if(GW_LAYER_${l}_LIB IN_LIST seen)
      list(PREPEND ordered ${GW_LAYER_${l}_LIB})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${ordered} ${others})
endfunction()

# Test binaries compile their sources a few at a time in one unit: each test file pays for
# GoogleTest and the fixtures' headers and templates once per batch, not once per file, which
# more than halves the build of the tests. A file's own helpers therefore need names no other test
# file of its binary uses; a type of an anonymous namespace may be the base of a test class.
function(gw_unity_tests target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()

# Test binaries only: the recording test doubles of tests/fakes after every real library, and
# GoogleTest.
function(gw_link_test_doubles target)
  target_link_libraries(${target} PRIVATE gw_fakes GTest::gtest_main GTest::gmock)
endfunction()

# A program built like the gateway: the application's top with every layer it stands on (and
# any further layer libraries named).
function(gw_link_product target)
  gw_link_layered(${target} gw_app ${ARGN})
endfunction()

# The product carries no stand-in: the linker writes a map of what it linked, and a check of the
# map and of the program fails the build if a test double, a stub or a weak definition made to
# be overridden got in (cmake/check_stand_ins.py).
function(gw_refuse_stand_ins target)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  target_link_options(${target} PRIVATE LINKER:-Map=${map})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/check_stand_ins.py
            $<TARGET_FILE:${target}> ${map} ${CMAKE_BINARY_DIR}
    VERBATIM)
endfunction()
