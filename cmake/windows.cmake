# Dependencies of the Windows build. Everything links statically, so reelbox.exe
# imports system DLLs only.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
add_link_options(-static -static-libgcc -static-libstdc++)

# Header-only libraries from the host's Debian packages, through a folder of
# symlinks: adding /usr/include itself would pull in glibc's headers.
set(HOST_HEADERS ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${HOST_HEADERS})
foreach(dir nlohmann fmt boost rapidjson)
  if(NOT EXISTS ${HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(host_headers INTERFACE)
target_include_directories(host_headers SYSTEM INTERFACE ${HOST_HEADERS})
add_library(fmt::fmt ALIAS host_headers)
add_library(fmt::fmt-header-only ALIAS host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS host_headers)
add_library(Boost::headers ALIAS host_headers)
target_compile_definitions(host_headers INTERFACE FMT_HEADER_ONLY)

# zlib for decompressing answers, from libz-mingw-w64-dev; the import library beside
# it would bring in zlib1.dll.
find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
add_library(zlib_static INTERFACE)
target_link_libraries(zlib_static INTERFACE ${ZLIB_STATIC})
add_library(ZLIB::ZLIB ALIAS zlib_static)

# Sockets serve the platform layer (socket pairs) and Asio in the http layer.
set(PLATFORM_LIBS bcrypt ws2_32 mswsock advapi32)
set(HTTP_LIBS zlib_static winhttp ws2_32 mswsock)

# Version information and the application manifest (asInvoker, long paths, the
# supported Windows versions), compiled into reelbox.exe by windres.
enable_language(RC)
set(REELBOX_VERSION_QUAD "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(REELBOX_VERSION_QUAD_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(REELBOX_MANIFEST ${CMAKE_BINARY_DIR}/reelbox.manifest)
configure_file(${CMAKE_SOURCE_DIR}/src/windows/reelbox.manifest.in ${REELBOX_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/src/windows/reelbox.rc.in ${CMAKE_BINARY_DIR}/reelbox.rc @ONLY)
set(REELBOX_RESOURCES ${CMAKE_BINARY_DIR}/reelbox.rc)
# windres reports no dependencies: a changed manifest must still rebuild the resources.
set_source_files_properties(${REELBOX_RESOURCES} PROPERTIES OBJECT_DEPENDS ${REELBOX_MANIFEST})
