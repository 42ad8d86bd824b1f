# Third-party headers come from Debian packages. They are exposed through a
# folder of symlinks rather than -I/usr/include, so that a cross build for
# Windows never sees the host's glibc headers.
set(VELORA_DEPS_INCLUDE ${CMAKE_BINARY_DIR}/deps/include)
file(MAKE_DIRECTORY ${VELORA_DEPS_INCLUDE})
foreach(pair
    "boost=/usr/include/boost"
    "nlohmann=/usr/include/nlohmann"
    "fmt=/usr/include/fmt"
    "p11-kit=/usr/include/p11-kit-1/p11-kit")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 target)
  if(NOT EXISTS ${target})
    message(FATAL_ERROR "missing ${target}: run ./scripts/test or ./scripts/demo to install dependencies")
  endif()
  if(NOT EXISTS ${VELORA_DEPS_INCLUDE}/${name})
    file(CREATE_LINK ${target} ${VELORA_DEPS_INCLUDE}/${name} SYMBOLIC)
  endif()
endforeach()

add_library(velora_deps INTERFACE)
target_include_directories(velora_deps SYSTEM INTERFACE ${VELORA_DEPS_INCLUDE})
# fmt and Boost are used header-only in both lanes. Nothing here formats a
# floating-point number: without fmt's float, double and long double writers
# (a format string that would need one no longer compiles) the helper
# carries 18 KB less code, all of it resident once the program has run.
target_compile_definitions(velora_deps INTERFACE FMT_HEADER_ONLY BOOST_ALL_NO_LIB
  FMT_USE_FLOAT=0 FMT_USE_DOUBLE=0 FMT_USE_LONG_DOUBLE=0)
find_package(Threads REQUIRED)
target_link_libraries(velora_deps INTERFACE Threads::Threads)

if(WIN32)
  target_compile_definitions(velora_deps INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_link_libraries(velora_deps INTERFACE ws2_32 mswsock bcrypt)
else()
  find_package(OpenSSL 3 REQUIRED)
  target_link_libraries(velora_deps INTERFACE OpenSSL::Crypto ${CMAKE_DL_LIBS})
endif()

if(VELORA_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
      add_library(GTest::gmock ALIAS gmock)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

# velora_module(name SOURCES... [DEPS ...]): one static library per module.
function(velora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velora_${name} STATIC ${M_SOURCES})
  target_include_directories(velora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velora_${name} PUBLIC velora_deps ${M_DEPS})
endfunction()

# velora_test(name SOURCES... [DEPS ...] [PROPERTIES ...]): one GoogleTest
# executable; PROPERTIES are set on each of its tests.
function(velora_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  # Under Wine the test list is read when ctest runs, so a build needs no Wine.
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
  else()
    set(mode POST_BUILD)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE ${mode} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
endfunction()
