# cmake -DROOT=<source folder> -P LayeringCheck.cmake
#
# Fails when a module includes a header of a module that is not below it. Each
# module's include/, src/ and tests/ (and the shell's platform/) are scanned for
# include directives naming another module's header folder; what a module may reach
# is what lies below it, directly or through another module:
#   base <- core, base <- pellix <- ios (which also stands on core),
#   core, ios <- device <- mcp, ocr <- mcp, ocr <- copilot, and the shell on top.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "LayeringCheck.cmake needs -DROOT=<source folder>")
endif()

# module folder | its header root | the header roots it may include besides its own
set(layers
  "modules/velmora-base|velmora_base|"
  "modules/velmora-core|velmora_core|velmora_base"
  "pellix|pellix|velmora_base"
  "modules/velmora-ios|velmora_ios|velmora_base,pellix,velmora_core"
  "modules/velmora-ocr|velmora_ocr|velmora_base"
  "modules/velmora-device|velmora_device|velmora_base,pellix,velmora_core,velmora_ios"
  "modules/velmora-mcp|velmora_mcp|velmora_base,pellix,velmora_core,velmora_ios,velmora_device,velmora_ocr"
  "modules/velmora-copilot|velmora_copilot|velmora_base,velmora_ocr"
  "shell|app_lib|velmora_base,pellix,velmora_core,velmora_ios,velmora_device,velmora_ocr,velmora_mcp,velmora_copilot")

set(roots "")
foreach(layer IN LISTS layers)
  string(REPLACE "|" ";" parts "${layer}")
  list(GET parts 1 root)
  list(APPEND roots ${root})
endforeach()
list(JOIN roots "|" roots_alternation)

set(faults "")
set(scanned 0)
foreach(layer IN LISTS layers)
  string(REPLACE "|" ";" parts "${layer}")
  list(GET parts 0 folder)
  list(GET parts 1 own)
  list(LENGTH parts n)
  set(allowed ${own})
  if(n GREATER 2)
    list(GET parts 2 below)
    string(REPLACE "," ";" below "${below}")
    list(APPEND allowed ${below})
  endif()
  set(files "")
  foreach(part include src tests platform)
    if(IS_DIRECTORY "${ROOT}/${folder}/${part}")
      file(GLOB_RECURSE found "${ROOT}/${folder}/${part}/*.hpp" "${ROOT}/${folder}/${part}/*.h"
                              "${ROOT}/${folder}/${part}/*.cpp" "${ROOT}/${folder}/${part}/*.cc")
      list(APPEND files ${found})
    endif()
  endforeach()
  foreach(f IN LISTS files)
    math(EXPR scanned "${scanned} + 1")
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${roots_alternation})/")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "[<\"](${roots_alternation})/[^>\"]*" included "${line}")
      string(SUBSTRING "${included}" 1 -1 included)
      string(REGEX MATCH "^[a-z_]+" root "${included}")
      if(NOT root IN_LIST allowed)
        file(RELATIVE_PATH rel "${ROOT}" "${f}")
        list(APPEND faults "${rel} includes ${included}, a header of a module above ${folder}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "layering: a module includes a header above it:\n  ${text}")
endif()
message(STATUS "layering: ${scanned} files, every include points down")
