# tcd_add_test(NAME name SOURCES a.cc ... LIBS lib ... [LABELS l ...])
# One GoogleTest executable; its cases are registered with CTest one by one, each named after the
# executable first ("settings_test.SettingsTest.MinimalFileGetsEveryDefault"), so that
# `ctest -R settings` picks a module's tests.
function(tcd_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE TCD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               TCD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_NAME}."
                       PROPERTIES LABELS "${T_LABELS}")
endfunction()
