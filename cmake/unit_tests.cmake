# The unit tests: every folder's *_test.cc in one GoogleTest binary, deck_tests. Each test
# is a ctest entry of its own, "unit.Suite.Name", so ctest runs them side by side and a
# failure names its test.
set(deck_test_src)
foreach(d IN ITEMS src/base src/deckwire ${agent_dirs} src/show)
  deck_files(t ${d} tests)
  list(APPEND deck_test_src ${t})
endforeach()
add_executable(deck_tests ${deck_test_src})
target_link_libraries(deck_tests PRIVATE agentlib showlib GTest::gtest_main GTest::gmock)
# The D-Bus wrapper's readers are tested on messages of libdbus's own.
if(NOT WIN32)
  target_include_directories(deck_tests PRIVATE ${DBUS_INCLUDE_DIRS})
endif()
# The version the tests expect is the project's own, as the agent gets it.
target_compile_definitions(deck_tests PRIVATE DECK_TESTDATA="${CMAKE_SOURCE_DIR}/tests/data"
                           DECK_VERSION="${PROJECT_VERSION}")

include(GoogleTest)
# The list is asked of the binary when ctest first runs after a build, not by the build:
# under Wine that is one start of the emulator, and the build needs no Wine at all. The
# first start in a new Wine prefix makes the prefix, longer than the default 5 seconds.
# Each test under Wine costs a start of its own (about half a second), which ctest's jobs
# more than win back over the one binary run whole.
gtest_discover_tests(deck_tests TEST_PREFIX "unit." DISCOVERY_MODE PRE_TEST
                     DISCOVERY_TIMEOUT 180)
