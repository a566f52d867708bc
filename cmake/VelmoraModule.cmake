# velmora_module(<target> [LIBS <targets...>] [TEST_LIBS <targets...>] [PCH <headers...>])
#
# One library per module folder: include/ is its public face, every src/**/*.cpp is
# compiled in, and tests/*.cpp make one GoogleTest binary named <target>_tests.
# A folder without sources yields an interface target, so later modules can link it.
#
# Test binaries compile their files in unity batches of at most VELMORA_BATCH files
# (below), split evenly; so do the libraries in the test and fuzz builds, and in
# an optimised build configured with VELMORA_UNITY (scripts/run's and scripts/test's
# release build: it takes less than half the processor time it takes file by file),
# while other optimised builds (the benchmarks') keep one library file per step. Most of a step's time goes to
# generating code for the templates that every file instantiates alike (Asio's
# coroutines, the device fixtures), and a batch does that once for all of its files:
# the fewer the batches, the less the whole build takes. Each test file therefore keeps
# its helpers in a namespace named after it, and a library's files share a helper
# instead of each defining its own.
include(${CMAKE_CURRENT_LIST_DIR}/GTestChunks.cmake)

option(VELMORA_UNITY "Compile the libraries in batches in an optimised build too" OFF)

# With many cores, batches of 24 let the largest targets compile in steps side by
# side. With four cores or fewer the processor time is the whole cost, and one batch
# per target takes about a fifth less of it than two (pellix's tests: 367 against
# 475 processor-seconds). The cores are those this process may use (nproc), so a
# build under taskset is sized for the cores it gets.
execute_process(COMMAND nproc OUTPUT_VARIABLE _velmora_cores OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _velmora_cores MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT _velmora_cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
if(_velmora_cores LESS_EQUAL 4)
  set(_velmora_batch_default 64)
else()
  set(_velmora_batch_default 24)
endif()
set(VELMORA_BATCH ${_velmora_batch_default} CACHE STRING "The most files one unity batch compiles")

# A batch step of the test build peaks at about 3.5 GiB with 24 files, 5.5 GiB with
# the 48 of pellix's tests. With one step a core, a machine with many cores and less
# memory than that per core would run out of it, so batch steps take a slot of a pool
# with one slot per 4 GiB of the machine's memory (6 GiB for the larger batches; some
# left for the small steps beside each): a machine with few cores never waits on it.
cmake_host_system_information(RESULT _velmora_mem_mib QUERY TOTAL_PHYSICAL_MEMORY)
if(VELMORA_BATCH GREATER 24)
  math(EXPR _velmora_batch_jobs "${_velmora_mem_mib} / 6144")
else()
  math(EXPR _velmora_batch_jobs "${_velmora_mem_mib} / 4096")
endif()
if(_velmora_batch_jobs LESS 1)
  set(_velmora_batch_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS velmora_batch=${_velmora_batch_jobs})

# Called once the target's folder is read, so the sources added after velmora_module
# count too: compiles <target>'s C++ files in the fewest batches of at most <max>
# files, of sizes as equal as may be.
function(_velmora_unity_batches target max)
  get_target_property(srcs ${target} SOURCES)
  list(FILTER srcs INCLUDE REGEX "\\.(cpp|cxx|cc)$")
  list(LENGTH srcs n)
  if(n LESS 2)
    return()
  endif()
  math(EXPR batches "(${n} + ${max} - 1) / ${max}")
  math(EXPR size "(${n} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size}
                                             JOB_POOL_COMPILE velmora_batch)
  # g++ takes a batched file for a header and warns of every coroutine frame that
  # holds one of the file's own types.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A deferred call reads its arguments when it runs, so they are written into it now.
function(_velmora_defer_batches target max)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _velmora_unity_batches [[${target}]] ${max})")
endfunction()

function(velmora_module target)
  cmake_parse_arguments(M "" "" "LIBS;TEST_LIBS;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC velmora_flags ${M_LIBS})
    if(VELMORA_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(M_PCH)
      target_precompile_headers(${target} PRIVATE ${M_PCH})
    endif()
    if(VELMORA_SANITIZE OR VELMORA_FUZZ OR VELMORA_UNITY)
      _velmora_defer_batches(${target} ${VELMORA_BATCH})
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
      _velmora_defer_batches(${target}_tests ${VELMORA_BATCH})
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
