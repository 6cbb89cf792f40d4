# Setup: the display-free logic (setupcore), the Qt window layer (setupgui),
# the Setup program, the stand-in remote-profile server and their tests.

set(SETUP_DIR ${CMAKE_CURRENT_LIST_DIR})

# ---------------------------------------------------------------- logic, no Qt
file(GLOB SETUP_CORE_SOURCES CONFIGURE_DEPENDS
  ${SETUP_DIR}/access/*.cpp ${SETUP_DIR}/frame/*.cpp ${SETUP_DIR}/pages/*.cpp ${SETUP_DIR}/users/*.cpp)
# The English texts are built in as well, so a label always has a text.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SETUP_DIR}/Setup.EN.lng)
file(READ ${SETUP_DIR}/Setup.EN.lng SETUP_EN_TEXT)
configure_file(${SETUP_DIR}/frame/BuiltInEnglish.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/BuiltInEnglish.cpp @ONLY)
add_library(setupcore STATIC ${SETUP_CORE_SOURCES} ${CMAKE_CURRENT_BINARY_DIR}/BuiltInEnglish.cpp)
target_include_directories(setupcore PUBLIC
  ${SETUP_DIR}/access ${SETUP_DIR}/frame ${SETUP_DIR}/pages ${SETUP_DIR}/users)
target_link_libraries(setupcore PUBLIC profile profstore support crypt server platform Threads::Threads)

# ---------------------------------------------------------------- stand-in server
file(GLOB SETUP_STANDIN_SOURCES CONFIGURE_DEPENDS ${SETUP_DIR}/standin/*.cpp)
if(SETUP_STANDIN_SOURCES)
  add_executable(profileserver ${SETUP_STANDIN_SOURCES})
  target_include_directories(profileserver PRIVATE ${SETUP_DIR}/standin)
  target_link_libraries(profileserver PRIVATE profile profstore support platform Threads::Threads)
  set_target_properties(profileserver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELVOR_BIN_DIR})
endif()

# ---------------------------------------------------------------- language and help files
file(GLOB SETUP_LNG_FILES CONFIGURE_DEPENDS ${SETUP_DIR}/Setup.*.lng ${SETUP_DIR}/Setup.*.hlp)
set(SETUP_LNG_OUTPUTS "")
foreach(f ${SETUP_LNG_FILES})
  get_filename_component(n ${f} NAME)
  add_custom_command(OUTPUT ${KELVOR_BIN_DIR}/${n}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVOR_BIN_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${KELVOR_BIN_DIR}/${n}
    DEPENDS ${f} COMMENT "Copying ${n}")
  list(APPEND SETUP_LNG_OUTPUTS ${KELVOR_BIN_DIR}/${n})
endforeach()
add_custom_target(SetupLanguageFiles ALL DEPENDS ${SETUP_LNG_OUTPUTS})

# ---------------------------------------------------------------- Qt layer
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
file(GLOB SETUP_GUI_SOURCES CONFIGURE_DEPENDS
  ${SETUP_DIR}/access/qt/*.cpp ${SETUP_DIR}/frame/qt/*.cpp ${SETUP_DIR}/pages/qt/*.cpp
  ${SETUP_DIR}/users/qt/*.cpp)
file(GLOB SETUP_GUI_HEADERS CONFIGURE_DEPENDS
  ${SETUP_DIR}/access/qt/*.h ${SETUP_DIR}/frame/qt/*.h ${SETUP_DIR}/pages/qt/*.h
  ${SETUP_DIR}/users/qt/*.h)
file(GLOB SETUP_GUI_FORMS CONFIGURE_DEPENDS
  ${SETUP_DIR}/access/qt/*.ui ${SETUP_DIR}/frame/qt/*.ui ${SETUP_DIR}/pages/qt/*.ui
  ${SETUP_DIR}/users/qt/*.ui)
if(SETUP_GUI_SOURCES)
  add_library(setupgui STATIC ${SETUP_GUI_SOURCES} ${SETUP_GUI_HEADERS} ${SETUP_GUI_FORMS})
  set_target_properties(setupgui PROPERTIES AUTOMOC ON AUTOUIC ON
    AUTOUIC_SEARCH_PATHS "${SETUP_DIR}/access/qt;${SETUP_DIR}/frame/qt;${SETUP_DIR}/pages/qt;${SETUP_DIR}/users/qt")
  target_include_directories(setupgui PUBLIC
    ${SETUP_DIR}/access/qt ${SETUP_DIR}/frame/qt ${SETUP_DIR}/pages/qt ${SETUP_DIR}/users/qt)
  target_link_libraries(setupgui PUBLIC setupcore Qt6::Widgets)

  add_executable(Setup ${SETUP_DIR}/main.cpp)
  target_link_libraries(Setup PRIVATE setupgui ${CMAKE_DL_LIBS})
  target_include_directories(Setup PRIVATE ${CMAKE_SOURCE_DIR}/programs/common)
  set_target_properties(Setup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELVOR_BIN_DIR})
  add_dependencies(Setup SetupLanguageFiles)
endif()

# ---------------------------------------------------------------- tests
if(KELVOR_TESTS)
  kelvor_tests(setup DIR ${SETUP_DIR}/tests LIBS setupcore)
  file(GLOB SETUP_TESTS CONFIGURE_DEPENDS ${SETUP_DIR}/tests/*_test.cpp)
  foreach(t ${SETUP_TESTS})
    get_filename_component(base ${t} NAME_WE)
    add_dependencies(setup_${base} SetupLanguageFiles)
    if(TARGET profileserver)
      add_dependencies(setup_${base} profileserver)
    endif()
  endforeach()
  # The stand-in's request reading is tested directly as well.
  if(TARGET setup_StandIn_test)
    target_sources(setup_StandIn_test PRIVATE ${SETUP_DIR}/standin/ProfileServer.cpp)
    target_include_directories(setup_StandIn_test PRIVATE ${SETUP_DIR}/standin)
  endif()

  # The kill sweep: a driver that runs one multi-step change in a child
  # process, and a preloaded shim that kills it (or the stand-in) at the Nth
  # rename. Neither is part of a shipped program.
  add_executable(changedriver ${SETUP_DIR}/tests/changedriver/main.cpp ${SETUP_DIR}/tests/SetupTest_helpers.cpp)
  target_include_directories(changedriver PRIVATE ${SETUP_DIR}/tests)
  target_link_libraries(changedriver PRIVATE setupcore GTest::gtest)
  set_target_properties(changedriver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELVOR_BIN_DIR})
  add_library(killshim SHARED ${SETUP_DIR}/tests/killshim/KillShim.cpp)
  target_link_libraries(killshim PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(killshim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KELVOR_BIN_DIR})
  if(TARGET setup_KillSweep_test)
    add_dependencies(setup_KillSweep_test changedriver killshim)
  endif()

  # statsblock publishes a statistics block the way the server does, for the demo and by hand.
  if(EXISTS ${SETUP_DIR}/tests/statsblock/main.cpp)
    add_executable(statsblock ${SETUP_DIR}/tests/statsblock/main.cpp ${SETUP_DIR}/tests/StatsPublisher_helpers.cpp)
    target_include_directories(statsblock PRIVATE ${SETUP_DIR}/tests)
    target_link_libraries(statsblock PRIVATE setupcore)
    set_target_properties(statsblock PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELVOR_BIN_DIR})
  endif()

  # setupscreens draws Setup's windows for review (scripts/setup-screens.sh).
  if(TARGET setupgui AND EXISTS ${SETUP_DIR}/tests/screens/main.cpp)
    add_executable(setupscreens ${SETUP_DIR}/tests/screens/main.cpp)
    target_link_libraries(setupscreens PRIVATE setupgui)
    set_target_properties(setupscreens PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELVOR_BIN_DIR})
    add_dependencies(setupscreens SetupLanguageFiles)
  endif()

  # Each tests/gui/<Name>_test.cpp is one Qt test program on the offscreen platform.
  file(GLOB SETUP_GUI_TESTS CONFIGURE_DEPENDS ${SETUP_DIR}/tests/gui/*_test.cpp)
  if(TARGET setupgui)
    foreach(t ${SETUP_GUI_TESTS})
      get_filename_component(base ${t} NAME_WE)
      string(TOLOWER "setup_gui_${base}" exe)
      add_executable(${exe} ${t})
      set_target_properties(${exe} PROPERTIES AUTOMOC ON)
      target_include_directories(${exe} PRIVATE ${SETUP_DIR}/tests/gui)
      target_link_libraries(${exe} PRIVATE setupgui Qt6::Test)
      add_dependencies(${exe} SetupLanguageFiles profileserver)
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELVOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};KELVOR_BIN_DIR=${KELVOR_BIN_DIR};KELVOR_BUILD_DIR=${CMAKE_BINARY_DIR}")
    endforeach()
  endif()
endif()
