# Build helpers shared by every directory: one static library per lib/ folder,
# one test executable per tests/*_test.cpp, programs into bin/.

set(KELVOR_BIN_DIR ${CMAKE_BINARY_DIR}/bin)

# kelvor_library(<name> [DEPS libs...])
# Sources: every *.cpp of the current directory (tests live in tests/).
function(kelvor_library name)
  cmake_parse_arguments(K "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${K_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${K_DEPS} Threads::Threads)
  endif()
  if(KELVOR_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    kelvor_tests(${name} DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests LIBS ${name})
  endif()
endfunction()

# kelvor_tests(<prefix> DIR <dir> LIBS libs...)
# Every <dir>/*_test.cpp becomes its own executable and CTest entry, so one
# broken test file never blocks the others. Tests find the source tree and the
# programs through KELVOR_SOURCE_DIR and KELVOR_BIN_DIR.
function(kelvor_tests prefix)
  cmake_parse_arguments(K "" "DIR" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${K_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${K_DIR}/*_helpers.cpp)
  # The folder's helpers are compiled once and their objects linked into every test of it
  # (an object library: nothing in them is dropped, as a static library could).
  set(helperobjs "")
  if(helpers AND tests)
    set(helperobjs ${prefix}_test_helpers)
    add_library(${helperobjs} OBJECT ${helpers})
    target_include_directories(${helperobjs} PRIVATE ${K_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${helperobjs} PRIVATE ${K_LIBS} GTest::gtest GTest::gmock OpenSSL::Crypto OpenSSL::SSL
                          gmp Threads::Threads)
  endif()
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${t})
    target_include_directories(${exe} PRIVATE ${K_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${helperobjs} ${K_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                          OpenSSL::Crypto OpenSSL::SSL gmp Threads::Threads)
    add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${exe} PROPERTIES TIMEOUT 600
      ENVIRONMENT "KELVOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};KELVOR_BIN_DIR=${KELVOR_BIN_DIR};KELVOR_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

# kelvor_program(<Name> DEPS libs...) - sources: every *.cpp of the directory.
function(kelvor_program name)
  cmake_parse_arguments(K "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    message(FATAL_ERROR "${name}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/programs/common)
  target_link_libraries(${name} PRIVATE ${K_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELVOR_BIN_DIR})
  if(KELVOR_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    kelvor_tests(${name} DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests LIBS ${K_DEPS})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(t ${tests})
      get_filename_component(base ${t} NAME_WE)
      add_dependencies(${name}_${base} ${name})
    endforeach()
  endif()
endfunction()

# kelvor_hot_sources(files...)
# The arithmetic and cipher kernels are compiled at -O3 whatever the build type,
# so the programs users run and the benchmark build execute the same code (the
# IFMA and Montgomery loops lose severalfold at -O2). Debug builds keep -O0 so
# that they stay debuggable; sanitizer builds are Debug.
function(kelvor_hot_sources)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES COMPILE_OPTIONS "-O3")
  endif()
endfunction()
