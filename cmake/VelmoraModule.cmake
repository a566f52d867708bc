# velmora_module(<target> [BATCHED_TESTS] [LIBS <targets...>] [TEST_LIBS <targets...>] [PCH <headers...>])
#
# One library per module folder: include/ is its public face, every src/**/*.cpp is
# compiled in, and tests/*.cpp make one GoogleTest binary named <target>_tests.
# BATCHED_TESTS compiles the test files six at a time: they share most of what they
# instantiate (the async runtime, the device fixtures), and a batch takes about half
# the time of its files one by one. Each file then keeps its helpers in a namespace
# named after it.
# A folder without sources yields an interface target, so later modules can link it.
include(${CMAKE_CURRENT_LIST_DIR}/GTestChunks.cmake)

function(velmora_module target)
  cmake_parse_arguments(M "BATCHED_TESTS" "" "LIBS;TEST_LIBS;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC velmora_flags ${M_LIBS})
    if(M_PCH)
      target_precompile_headers(${target} PRIVATE ${M_PCH})
    endif()
    # The test and fuzz builds compile a library's files eight at a time, which takes
    # about half as long; release builds keep one file per step.
    if(VELMORA_SANITIZE OR VELMORA_FUZZ)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  else()
    add_library(${target} INTERFACE)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
      target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    target_link_libraries(${target} INTERFACE velmora_flags ${M_LIBS})
  endif()

  if(VELMORA_TESTS)
    file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_srcs)
      add_executable(${target}_tests ${test_srcs})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${target}_tests PRIVATE
        VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VELMORA_TESTING_DIR="${PROJECT_SOURCE_DIR}/testing"
        VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
      if(M_PCH)
        target_precompile_headers(${target}_tests PRIVATE ${M_PCH} <gtest/gtest.h>)
      endif()
      if(M_BATCHED_TESTS)
        set_target_properties(${target}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
        # g++ takes a batched file for a header and warns of every coroutine frame
        # that holds one of the file's own types.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
          target_compile_options(${target}_tests PRIVATE -Wno-subobject-linkage)
        endif()
      endif()
      velmora_gtest_chunks(${target}_tests ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
    endif()
  endif()
endfunction()

# The precompiled headers of every module that runs on the async toolkit: Asio is the
# heaviest thing we include, so it is parsed once per target instead of once per file.
set(VELMORA_ASIO_PCH
  <boost/asio.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <boost/asio/experimental/parallel_group.hpp>
  <expected> <string> <string_view> <vector> <memory> <optional> <span>
  CACHE INTERNAL "")
