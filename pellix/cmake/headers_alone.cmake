# Every public header of pellix compiles on its own, with g++ and with clang 16 as
# the fuzz build uses it, so no header leans on what an includer happened to include
# before it. One syntax-only compile per header and compiler, each a build step with
# its depfile: a run redoes only the headers whose includes changed, in parallel.
#
# The test `pellix.headers_alone.<compiler>` brings these steps up to date and fails
# with the first header that does not compile alone.

file(GLOB_RECURSE pellix_public_headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/include
     ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp)
list(SORT pellix_public_headers)
set(_alone_dir ${CMAKE_CURRENT_BINARY_DIR}/headers_alone)
# Only pellix's own public folders and the base module's: a header that needs
# anything of src/ does not compile alone.
set(_alone_includes -I${CMAKE_CURRENT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/modules/velmora-base/include)
# The definitions pellix's clients compile with (velmora_flags' among them).
set(_alone_defines "-D$<JOIN:$<TARGET_PROPERTY:pellix,INTERFACE_COMPILE_DEFINITIONS>,$<SEMICOLON>-D>")

# A compile takes about half a GiB; the test runs beside others, so it takes a core
# per GiB of the machine's memory, at most one per core.
cmake_host_system_information(RESULT _alone_cores QUERY NUMBER_OF_LOGICAL_CORES)
cmake_host_system_information(RESULT _alone_mem_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _alone_jobs "${_alone_mem_mib} / 1024")
if(_alone_jobs GREATER _alone_cores)
  set(_alone_jobs ${_alone_cores})
endif()
if(_alone_jobs LESS 1)
  set(_alone_jobs 1)
endif()

# _pellix_headers_alone(<tag> <compiler> <flags...>)
function(_pellix_headers_alone tag compiler)
  set(stamps)
  foreach(header IN LISTS pellix_public_headers)
    string(MAKE_C_IDENTIFIER ${header} id)
    set(source ${_alone_dir}/${id}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
    set(stamp ${_alone_dir}/${id}.${tag}.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${compiler} ${ARGN} -Wall -Wextra -Wno-missing-field-initializers "${_alone_defines}"
              ${_alone_includes} -fsyntax-only -MD -MF ${stamp}.d -MT ${stamp} ${source}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source}
      DEPFILE ${stamp}.d
      COMMENT "Compiling ${header} alone (${tag})"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(pellix_headers_alone_${tag} DEPENDS ${stamps})
  add_test(NAME pellix.headers_alone.${tag}
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target pellix_headers_alone_${tag}
                   --parallel ${_alone_jobs})
endfunction()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_alone_gxx ${CMAKE_CXX_COMPILER})
else()
  find_program(_alone_gxx NAMES g++-12 g++)
endif()
_pellix_headers_alone(gcc ${_alone_gxx} -std=c++23)

find_program(VELMORA_CLANG16 NAMES clang++-16)
if(VELMORA_CLANG16)
  _pellix_headers_alone(clang ${VELMORA_CLANG16} -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined)
  # Both tests drive the one build folder, so they take turns.
  set_tests_properties(pellix.headers_alone.clang PROPERTIES DEPENDS pellix.headers_alone.gcc)
else()
  message(STATUS "clang++-16 not found: pellix's headers are compiled alone with g++ only")
  add_test(NAME pellix.headers_alone.clang
           COMMAND sh -c "echo 'clang++-16 not found: the clang half of the header-alone test is skipped'; exit 77")
  set_tests_properties(pellix.headers_alone.clang PROPERTIES SKIP_RETURN_CODE 77)
endif()
