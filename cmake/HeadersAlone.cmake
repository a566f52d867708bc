# velmora_headers_alone(<module> ROOT <include dir> [HEADERS <globs relative to ROOT>]
#                       INCLUDES <dirs...> DEFINES_FROM <targets...>)
#
# Every public header of a module compiles on its own, with g++ and with clang 16 as
# the fuzz build uses it, so no header leans on what an includer happened to include
# before it. One syntax-only compile per header and compiler, each a build step with
# its depfile: a run redoes only the headers whose includes changed, in parallel.
# HEADERS narrows the headers to those globs (all of ROOT's by default); INCLUDES are
# the header roots a header may reach besides ROOT, and the compiles take the
# definitions the module's clients compile with from DEFINES_FROM.
#
# The test `<module>.headers_alone.<compiler>` brings these steps up to date and
# fails with the first header that does not compile alone.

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

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_alone_gxx ${CMAKE_CXX_COMPILER})
else()
  find_program(_alone_gxx NAMES g++-12 g++)
endif()
find_program(VELMORA_CLANG16 NAMES clang++-16)

# _velmora_headers_alone_with(<module> <tag> <compiler> <flags...>), with the
# caller's headers, includes, defines and folder in scope.
function(_velmora_headers_alone_with module tag compiler)
  set(stamps)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${header} id)
    set(source ${dir}/${id}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
    set(stamp ${dir}/${id}.${tag}.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${compiler} ${ARGN} -Wall -Wextra -Wno-missing-field-initializers "${defines}"
              ${includes} -fsyntax-only -MD -MF ${stamp}.d -MT ${stamp} ${source}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source}
      DEPFILE ${stamp}.d
      COMMENT "Compiling ${header} alone (${tag})"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(${module}_headers_alone_${tag} DEPENDS ${stamps})
  add_test(NAME ${module}.headers_alone.${tag}
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target ${module}_headers_alone_${tag}
                   --parallel ${_alone_jobs})
  # Every module's tests drive the one build folder, so they run one at a time.
  set_tests_properties(${module}.headers_alone.${tag} PROPERTIES RESOURCE_LOCK velmora_headers_alone)
endfunction()

function(velmora_headers_alone module)
  cmake_parse_arguments(A "" "ROOT" "HEADERS;INCLUDES;DEFINES_FROM" ${ARGN})
  if(NOT A_HEADERS)
    set(A_HEADERS *.hpp)
  endif()
  set(globs)
  foreach(g IN LISTS A_HEADERS)
    list(APPEND globs ${A_ROOT}/${g})
  endforeach()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${A_ROOT} ${globs})
  list(SORT headers)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/headers_alone)
  # Only the module's own public folder and the ones named: a header that needs
  # anything of src/ does not compile alone.
  set(includes -I${A_ROOT})
  foreach(i IN LISTS A_INCLUDES)
    list(APPEND includes -I${i})
  endforeach()
  set(defines)
  foreach(t IN LISTS A_DEFINES_FROM)
    list(APPEND defines "$<TARGET_PROPERTY:${t},INTERFACE_COMPILE_DEFINITIONS>")
  endforeach()
  set(defines "-D$<JOIN:$<REMOVE_DUPLICATES:$<FILTER:${defines},EXCLUDE,^$>>,$<SEMICOLON>-D>")

  _velmora_headers_alone_with(${module} gcc ${_alone_gxx} -std=c++23)
  if(VELMORA_CLANG16)
    _velmora_headers_alone_with(${module} clang ${VELMORA_CLANG16} -std=c++2b -D__cpp_concepts=202002L
                                -Wno-macro-redefined)
  else()
    message(STATUS "clang++-16 not found: ${module}'s headers are compiled alone with g++ only")
    add_test(NAME ${module}.headers_alone.clang
             COMMAND sh -c "echo 'clang++-16 not found: the clang half of the header-alone test is skipped'; exit 77")
    set_tests_properties(${module}.headers_alone.clang PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()
