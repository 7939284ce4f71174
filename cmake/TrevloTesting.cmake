find_package(GTest REQUIRED)
include(GoogleTest)

# trevlo_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <label>])
# Builds one GoogleTest executable and registers each of its tests with CTest.
function(trevlo_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(properties TIMEOUT 120)
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    # gtest_discover_tests passes properties on as a flat list, so a second label would be
    # taken for a property name.
    message(FATAL_ERROR "trevlo_add_gtest(${name}): one label at most")
  elseif(label_count EQUAL 1)
    list(APPEND properties LABELS ${T_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
endfunction()
