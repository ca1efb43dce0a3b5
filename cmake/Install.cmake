# What `cmake --install` puts in place for programs that embed the component: the headers,
# the two static libraries, the CMake package PngImage (targets PngImage::pngimage and
# PngImage::platform) and the pkg-config file pngimage.pc.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Must match the INSTALL_INTERFACE include directory of the targets.
set(PNGIMAGE_INSTALL_INCLUDEDIR include/pngimage)
set(PNGIMAGE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/PngImage)

# The headers use C++20; a program that includes them is compiled as C++20 at least.
target_compile_features(pngimage_platform INTERFACE cxx_std_20)
set_target_properties(pngimage_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(pngimage PROPERTIES EXPORT_NAME pngimage)

# Non-GUI stand-ins only: the window stand-ins in platform/widgets need Qt and stay private.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/
        DESTINATION ${PNGIMAGE_INSTALL_INCLUDEDIR}/platform
        COMPONENT Development
        FILES_MATCHING PATTERN "*.h"
        PATTERN "widgets" EXCLUDE)
# Of codec/ only the image object is public; the other headers there include <png.h> or are
# internal to the codec, its tests and benchmarks.
install(FILES ${PROJECT_SOURCE_DIR}/codec/PngImage.h
        DESTINATION ${PNGIMAGE_INSTALL_INCLUDEDIR}/codec
        COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/graphic/PngGraphic.h
        DESTINATION ${PNGIMAGE_INSTALL_INCLUDEDIR}/graphic
        COMPONENT Development)

install(TARGETS pngimage pngimage_platform
        EXPORT PngImageTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
# The exported pngimage carries its link options (the --undefined anchor that keeps the
# format registration in the program) and a link-only dependency on PNG::PNG.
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

# pkg-config: the same link options as the CMake target, spelled for the compiler driver.
set(PNGIMAGE_PC_LINK_FLAGS "")
get_target_property(_pngimage_link_options pngimage INTERFACE_LINK_OPTIONS)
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
