# zezido_test(<name> SOURCES <files>... LIBS <targets>...)
# One GoogleTest executable per folder. Its main runs codec workers when our own test binary is
# started as a worker child (see engine/worker), so tests exercise the real child-process path.
function(zezido_test name)
  if(NOT ZEZIDO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zezido::test_main GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600
                       ENVIRONMENT "ZEZIDO_SHARED_MEDIA=${ZEZIDO_SHARED_MEDIA};ZEZIDO_SHARED_REPRO=${ZEZIDO_SHARED_REPRO}")
endfunction()

# Where the free sample media live (the shared folder beside the checkout); tests that need them
# skip when the folder is absent.
if(NOT DEFINED ZEZIDO_SHARED_MEDIA)
  get_filename_component(ZEZIDO_SHARED_MEDIA "${CMAKE_SOURCE_DIR}/../shared/media" ABSOLUTE)
endif()
# Inputs that once showed a fault (same folder); the regression tests that read them skip when
# the folder is absent.
if(NOT DEFINED ZEZIDO_SHARED_REPRO)
  get_filename_component(ZEZIDO_SHARED_REPRO "${CMAKE_SOURCE_DIR}/../shared/repro" ABSOLUTE)
endif()
