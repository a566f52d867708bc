# cmake -DFROM=<file> -DTO=<file> -P CopyIfPresent.cmake
# Copies FROM to TO when FROM exists (a file that only some machines have, such as the
# scrcpy server that scripts/setup installs); nothing otherwise.
if(EXISTS "${FROM}")
  get_filename_component(_dir "${TO}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(COPY_FILE "${FROM}" "${TO}" ONLY_IF_DIFFERENT)
endif()
