# tidemark_library(NAME DIRS dir... [DEPS target...] [INCLUDES dir...]
#                   [EXCLUDE file...])
# A static library made of every .cpp file in the listed folders. A layer
# whose folders hold no sources yet becomes an interface library, so the
# targets above it still link. The folders' headers are listed too, so that
# AUTOMOC (on in the application's folders) finds their Q_OBJECT classes.
# INCLUDES adds public include folders beside sdk/; EXCLUDE names source
# files (by file name) that belong to another target, e.g. a main.cpp.
function(tidemark_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;INCLUDES;EXCLUDE" ${ARGN})
  set(sources "")
  set(headers "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    file(GLOB found_headers CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.hpp)
    list(APPEND sources ${found})
    list(APPEND headers ${found_headers})
  endforeach()
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${excluded}$")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/sdk ${ARG_INCLUDES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/sdk ${ARG_INCLUDES})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tidemark_test_suite(NAME DIR dir [DEPS target...] [LABELS label...])
# One GoogleTest program of every .cpp file in a test folder; each test is
# registered with CTest on its own.
function(tidemark_test_suite name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
endfunction()
