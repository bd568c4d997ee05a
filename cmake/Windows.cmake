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

# Every program and every DLL it needs in one folder, so that the programs run from there (under
# Wine too) and the zip is that folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Unicode Win32 calls by default; no min/max macros over std::min.
add_compile_definitions(UNICODE _UNICODE NOMINMAX)

# Copies the MinGW runtime, zlib and Qt's DLLs with the plugins the window needs into bin/.
function(brivan_windows_deploy)
  set(bin ${CMAKE_BINARY_DIR}/bin)
  set(dlls)
  foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll zlib1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      find_file(path_${dll} ${dll} PATHS /usr/x86_64-w64-mingw32/lib /usr/x86_64-w64-mingw32/bin NO_DEFAULT_PATH)
      set(path ${path_${dll}})
    endif()
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${dll} not found: install the MinGW-w64 compiler and libz-mingw-w64-dev.")
    endif()
    list(APPEND dlls ${path})
  endforeach()
  if(TARGET Qt6::Core)
    get_target_property(qtcore Qt6::Core IMPORTED_LOCATION_RELEASE)
    get_filename_component(qtbin ${qtcore} DIRECTORY)
    get_filename_component(qtroot ${qtbin} DIRECTORY)
    foreach(module IN ITEMS Core Gui Widgets Network)
      list(APPEND dlls ${qtbin}/Qt6${module}.dll)
    endforeach()
    file(COPY ${qtroot}/plugins/platforms/qwindows.dll DESTINATION ${bin}/platforms)
    file(COPY ${qtroot}/plugins/styles/qwindowsvistastyle.dll DESTINATION ${bin}/styles)
  endif()
  file(COPY ${dlls} DESTINATION ${bin})
endfunction()
