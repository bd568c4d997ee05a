# Windows build (MinGW-w64 cross build on Debian, cmake/mingw-w64.cmake). Debian ships zlib for
# MinGW; the header-only libraries exist only for the host, and GoogleTest as source. MD5 comes
# from the system's crypto API (app/Md5Win.cpp), so OpenSSL is not needed.

# The header-only libraries, from the host's include folder but without the rest of it: the
# host's C headers must never shadow MinGW's.
set(BRIVAN_HOST_INCLUDE /usr/include CACHE PATH "Where the host's header-only libraries are")
set(_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_headers})
foreach(item IN ITEMS nlohmann CLI SimpleIni.h ConvertUTF.h)
  if(EXISTS ${BRIVAN_HOST_INCLUDE}/${item} AND NOT EXISTS ${_headers}/${item})
    file(CREATE_LINK ${BRIVAN_HOST_INCLUDE}/${item} ${_headers}/${item} SYMBOLIC)
  endif()
endforeach()
foreach(need IN ITEMS "nlohmann/json.hpp:nlohmann-json3-dev" "CLI/CLI.hpp:libcli11-dev"
                      "SimpleIni.h:libsimpleini-dev")
  string(REPLACE ":" ";" need ${need})
  list(GET need 0 header)
  list(GET need 1 package)
  if(NOT EXISTS ${_headers}/${header})
    message(FATAL_ERROR "${header} not found in ${BRIVAN_HOST_INCLUDE}: install ${package} (scripts/setup does).")
  endif()
endforeach()
foreach(target IN ITEMS nlohmann_json::nlohmann_json CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_headers}
                                             INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_headers})
endforeach()
set(SIMPLEINI_INCLUDE_DIR ${_headers})

# GoogleTest from Debian's source package, without our warning flags.
set(BRIVAN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source (package googletest)")
if(NOT EXISTS ${BRIVAN_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's source not found in ${BRIVAN_GOOGLETEST_SOURCE}: install googletest.")
endif()
get_directory_property(_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${BRIVAN_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_options}")

# Every program in one folder, each one executable that needs nothing beside it: the MinGW
# runtime, zlib and Qt (built static by scripts/windows-qt, its platform and style plugins
# included) are linked in.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_link_options(-static)
# Unicode Win32 calls by default; no min/max macros over std::min.
add_compile_definitions(UNICODE _UNICODE NOMINMAX)

# The icon and the version resource of one of the programs (cmake/program.rc.in).
function(brivan_windows_identity target description)
  set(BRIVAN_NAME ${target})
  set(BRIVAN_DESCRIPTION ${description})
  set(BRIVAN_ICON ${CMAKE_SOURCE_DIR}/window/BrivanUploader.ico)
  set(rc ${CMAKE_BINARY_DIR}/identity/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${BRIVAN_ICON})
endfunction()
