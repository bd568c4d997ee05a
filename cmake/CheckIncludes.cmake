# Refuses the includes that would let one library reach another behind the build's back:
#   - a relative path ("../app/UpdateRun.h", or "stubs/src/x.h" found below the including
#     file's folder), which the compiler resolves from the file's own folder;
#   - a bare name ("uComIo.h") that names a header of another library's folder.
# Both compile whatever the libraries link, so the include folders cannot refuse them.
#
# cmake -DFOLDER=<library folder, from the source root> -DSOURCE_DIR=<source root>
#       -DFOLDERS_FILE=<every library folder, one a line> -DSTAMP=<file to touch> -P CheckIncludes.cmake
cmake_minimum_required(VERSION 3.25)

file(STRINGS ${FOLDERS_FILE} folders)
set(own ${SOURCE_DIR}/${FOLDER})

# Which library folder holds each header name.
foreach(folder IN LISTS folders)
  if(folder STREQUAL FOLDER)
    continue()
  endif()
  file(GLOB headers RELATIVE ${SOURCE_DIR}/${folder} ${SOURCE_DIR}/${folder}/*.h)
  foreach(header IN LISTS headers)
    set(owner_${header} ${folder})
  endforeach()
endforeach()

set(faults "")
file(GLOB sources ${own}/*.h ${own}/*.c ${own}/*.cpp)
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")
      continue()
    endif()
    set(quote ${CMAKE_MATCH_1})
    set(path ${CMAKE_MATCH_2})
    if(path MATCHES "(^|/)\\.\\.?/")
      string(APPEND faults "${shown}: relative include \"${path}\"\n")
    elseif(quote STREQUAL "\"" AND path MATCHES "/" AND EXISTS ${own}/${path})
      string(APPEND faults "${shown}: relative include \"${path}\" (found below ${FOLDER}/)\n")
    elseif(quote STREQUAL "\"" AND NOT path MATCHES "/" AND NOT EXISTS ${own}/${path}
           AND DEFINED owner_${path})
      string(APPEND faults "${shown}: bare-name include \"${path}\" of ${owner_${path}}/; "
                           "\"${owner_${path}}/${path}\" builds where this library links that one\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes that cross a library behind the build's back:\n${faults}")
endif()
file(TOUCH ${STAMP})
