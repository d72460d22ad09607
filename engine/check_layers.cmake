# The engine's layers, lowest first. A file may include headers of its own folder and of
# folders of a lower rank; anything else is an upward include and fails the build.
#   cmake -DLV_ENGINE_DIR=<engine folder> -P check_layers.cmake
# Folders of one rank include only themselves: media and platform know nothing of each
# other, nor do modules and maintenance. The catalog reads the scan contexts and the carving
# state; the scans reach the catalog only through operations it registers (found_fs_init). The FAT
# scans are a file system of both.
set(LV_LAYER_RANK_foundation 0)
set(LV_LAYER_RANK_media 1)
set(LV_LAYER_RANK_platform 1)
set(LV_LAYER_RANK_modules 2)
set(LV_LAYER_RANK_maintenance 2)
set(LV_LAYER_RANK_scan 3)
set(LV_LAYER_RANK_catalog 4)
set(LV_LAYER_RANK_fat 5)
set(LV_LAYER_RANK_front 6)

function(lv_check_layers engine_dir)
  file(GLOB_RECURSE files RELATIVE ${engine_dir} ${engine_dir}/*.h ${engine_dir}/*.cpp)
  set(upward "")
  foreach(f IN LISTS files)
    string(REGEX MATCH "^[a-z_]+" folder "${f}")
    if(NOT DEFINED LV_LAYER_RANK_${folder})
      continue()
    endif()
    set(rank ${LV_LAYER_RANK_${folder}})
    file(STRINGS ${engine_dir}/${f} lines REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      if(NOT DEFINED LV_LAYER_RANK_${target})
        continue()
      endif()
      if(${LV_LAYER_RANK_${target}} GREATER ${rank}
         OR (${LV_LAYER_RANK_${target}} EQUAL ${rank} AND NOT target STREQUAL folder))
        string(APPEND upward "\n  engine/${f}: ${line}")
      endif()
    endforeach()
  endforeach()
  if(upward)
    message(FATAL_ERROR "Upward includes across the engine's layers "
            "(foundation < media, platform < modules, maintenance < scan < catalog < fat < front):${upward}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  lv_check_layers(${LV_ENGINE_DIR})
endif()
