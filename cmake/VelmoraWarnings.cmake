add_library(velmora_flags INTERFACE)
target_compile_options(velmora_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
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
