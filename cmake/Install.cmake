# What `cmake --install` puts in place for programs that embed the component: the public
# headers, the three static libraries, the CMake package PngImage (PngImage::pngimage, and
# the layers under it: PngImage::graphic, PngImage::codec, PngImage::platform) and the
# pkg-config file pngimage.pc.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PNGIMAGE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/PngImage)
set(PNGIMAGE_INSTALLED_LIBRARIES pngimage_graphic pngimage_codec pngimage_platform)

# The headers use C++20; a program that includes them is compiled as C++20 at least.
target_compile_features(pngimage_platform INTERFACE cxx_std_20)
set_target_properties(pngimage_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(pngimage_codec PROPERTIES EXPORT_NAME codec)
set_target_properties(pngimage_graphic PROPERTIES EXPORT_NAME graphic)
set_target_properties(pngimage PROPERTIES EXPORT_NAME pngimage)

# The headers each layer offers (the window stand-ins need Qt and stay private; the codec's
# internal headers include <png.h> or belong to the codec alone).
foreach(library IN LISTS PNGIMAGE_INSTALLED_LIBRARIES)
  get_target_property(folder ${library} PNGIMAGE_HEADER_FOLDER)
  get_target_property(headers ${library} PNGIMAGE_PUBLIC_HEADERS)
  install(FILES ${headers}
          DESTINATION ${PNGIMAGE_INSTALL_INCLUDEDIR}/${folder}
          COMPONENT Development)
endforeach()

install(TARGETS pngimage ${PNGIMAGE_INSTALLED_LIBRARIES}
        EXPORT PngImageTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
# The exported format library carries its link options (the --undefined anchor that keeps
# the format registration in the program); the codec a link-only dependency on PNG::PNG.
install(EXPORT PngImageTargets
        NAMESPACE PngImage::
        DESTINATION ${PNGIMAGE_INSTALL_CMAKEDIR}
        COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PngImageConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/PngImageConfig.cmake
                              INSTALL_DESTINATION ${PNGIMAGE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/PngImageConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/PngImageConfig.cmake
              ${PROJECT_BINARY_DIR}/PngImageConfigVersion.cmake
        DESTINATION ${PNGIMAGE_INSTALL_CMAKEDIR}
        COMPONENT Development)

# pkg-config: the same libraries, in link order, and link options as the CMake target,
# spelled for the compiler driver.
list(TRANSFORM PNGIMAGE_INSTALLED_LIBRARIES PREPEND -l OUTPUT_VARIABLE _pngimage_libs)
list(JOIN _pngimage_libs " " PNGIMAGE_PC_LIBS)
set(PNGIMAGE_PC_LINK_FLAGS "")
get_target_property(_pngimage_link_options pngimage_graphic INTERFACE_LINK_OPTIONS)
if(_pngimage_link_options)
  foreach(_option IN LISTS _pngimage_link_options)
    if(_option MATCHES "^LINKER:(.*)$")
      string(APPEND PNGIMAGE_PC_LINK_FLAGS " -Wl,${CMAKE_MATCH_1}")
    elseif(NOT _option MATCHES "\\$<")
      string(APPEND PNGIMAGE_PC_LINK_FLAGS " ${_option}")
    endif()
  endforeach()
endif()
# Relative to the .pc file, so that an install under another prefix (cmake --install
# --prefix) still finds its own headers and libraries.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PNGIMAGE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
  set(PNGIMAGE_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/pngimage.pc.in ${PROJECT_BINARY_DIR}/pngimage.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pngimage.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)
