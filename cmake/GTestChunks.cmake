# velmora_gtest_chunks(<target> [ENVIRONMENT <var=value>...] [CHUNK <cases>])
#
# Registers a GoogleTest binary's cases with CTest one test suite per process (a long
# suite split every CHUNK cases, 12 by default) instead of one process per case. A
# sanitizer build's test process takes most of a second to start; with a process per
# case, starting them cost about as much as the tests themselves. The cases are listed
# when CTest starts and the binary (or this registration) is newer than the last
# list, as gtest_discover_tests(DISCOVERY_MODE PRE_TEST) does.
set(VELMORA_GTEST_CHUNKS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestChunksList.cmake CACHE INTERNAL "")

function(velmora_gtest_chunks target)
  cmake_parse_arguments(A "" "CHUNK" "ENVIRONMENT" ${ARGN})
  if(NOT A_CHUNK)
    set(A_CHUNK 12)
  endif()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_chunks.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_chunks_include.cmake)
  string(REPLACE ";" "\\;" environment "${A_ENVIRONMENT}")
  file(GENERATE OUTPUT ${include_file} CONTENT "\
set(chunk_target \"${target}\")
set(chunk_exe \"$<TARGET_FILE:${target}>\")
set(chunk_dir \"$<TARGET_FILE_DIR:${target}>\")
set(chunk_list \"${list_file}\")
set(chunk_size ${A_CHUNK})
set(chunk_environment \"${environment}\")
if(EXISTS \"\${chunk_exe}\")
  if(NOT EXISTS \"\${chunk_list}\" OR \"\${chunk_exe}\" IS_NEWER_THAN \"\${chunk_list}\"
     OR \"${VELMORA_GTEST_CHUNKS_SCRIPT}\" IS_NEWER_THAN \"\${chunk_list}\"
     OR \"${include_file}\" IS_NEWER_THAN \"\${chunk_list}\")
    include(\"${VELMORA_GTEST_CHUNKS_SCRIPT}\")
  endif()
  include(\"\${chunk_list}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
