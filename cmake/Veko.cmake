# veko_layer(name [DEPENDS lower...]): a static library of one layer. Modules add
# their sources with target_sources(<layer> PRIVATE ...).
function(veko_layer name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(anchor ${CMAKE_BINARY_DIR}/layers/${name}.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// layer anchor\n")
  endif()
  add_library(${name} STATIC ${anchor})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  if(ARG_DEPENDS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  endif()
endfunction()

# veko_add_test(name source...): one GoogleTest executable registered with CTest.
function(veko_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE veko_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # The host identity a test does not place itself stays inside the build folder.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
                       ENVIRONMENT "VEKO_ROVEVA_DATA_DIR=${CMAKE_BINARY_DIR}/test-identity")
endfunction()

# veko_module(layer): adds every .cpp of the calling directory to the layer library.
function(veko_module layer)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    target_sources(${layer} PRIVATE ${sources})
  endif()
endfunction()

# veko_test_dir(): one test executable for the calling directory, built from its
# *_test.cpp files and named after the directory (tests/db -> db_test).
function(veko_test_dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  veko_add_test(${name}_test ${sources})
endfunction()
