add_library(velmora_flags INTERFACE)
target_compile_options(velmora_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers)

# The release builds (scripts/run's and the benchmarks') have no warnings, and a new
# one fails them: our own libraries and the program are built with -Werror there.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT VELMORA_FUZZ)
  set(_velmora_werror_default ON)
else()
  set(_velmora_werror_default OFF)
endif()
option(VELMORA_WERROR "Fail the build of our own targets on a warning" ${_velmora_werror_default})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # Two defects of g++ 12's optimiser, false positives on code that is right:
  # - it pairs the class-specific operator delete of Boost.Asio's awaitable frames
  #   (thread_info_base's recycling allocator) with the global operator new when it
  #   inlines a coroutine's frame destruction, and reports -Wmismatched-new-delete
  #   (and, at -O3, -Wfree-nonheap-object on the frame pointer's offset);
  # - it gives lengths in inlined libstdc++ copies (std::string concatenation and
  #   assignment, std::vector::insert) ranges beyond what the containers allow, and
  #   reports -Wstringop-overflow, -Warray-bounds and -Wrestrict for bounds and
  #   overlaps no call can reach.
  # They come from inlining, so which lines they hit shifts with every change and
  # every optimisation level: only the optimised builds leave them out. The test
  # build keeps them, and its AddressSanitizer checks the real bounds at run time.
  target_compile_options(velmora_flags INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-mismatched-new-delete -Wno-free-nonheap-object -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict>)
endif()
target_compile_definitions(velmora_flags INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(VELMORA_SANITIZE)
  target_compile_options(velmora_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(velmora_flags INTERFACE -fsanitize=address,undefined)
  # Each test runs in a process of its own, so start-up counts once per test. A
  # position-independent sanitizer binary carries millions of relative relocations
  # (one per check site's data) that the loader applies on every start: more than
  # half of the start-up of the large test binaries. Linked at a fixed address they
  # are resolved once, by the linker. lld links these binaries about four times
  # faster than the default linker.
  target_link_options(velmora_flags INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  find_program(VELMORA_LLD ld.lld)
  if(VELMORA_LLD)
    target_link_options(velmora_flags INTERFACE -fuse-ld=lld)
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts
  # at this level; clang 16 implements them but announces an older value.
  target_compile_definitions(velmora_flags INTERFACE __cpp_concepts=202002L)
  target_compile_options(velmora_flags INTERFACE -Wno-macro-redefined)
endif()
if(VELMORA_FUZZ)
  # Every library the targets link is instrumented for coverage and checked by both
  # sanitizers; the fuzz targets themselves add the libFuzzer driver.
  target_compile_options(velmora_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -gline-tables-only)
  target_link_options(velmora_flags INTERFACE -fsanitize=address,undefined)
endif()
