# cmake -P script behind the install test. Inputs (-D): BUILD_DIR, EXAMPLES_DIR, WORK_DIR,
# FIXTURE_WRITER, GENERATOR, CXX_COMPILER, BUILD_TYPE, SANITIZE_FLAGS, PKG_CONFIG,
# LIBDIR (the library directory under the prefix).

set(PREFIX ${WORK_DIR}/prefix)
set(FIXTURES ${WORK_DIR}/fixtures)
set(RESAVED ${WORK_DIR}/resaved)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${FIXTURES} ${RESAVED})

# Runs a command; leaves its exit code, stdout and stderr in <prefix>_RC, _OUT and _ERR.
function(run prefix)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${prefix}_RC "${rc}" PARENT_SCOPE)
  set(${prefix}_OUT "${out}" PARENT_SCOPE)
  set(${prefix}_ERR "${err}" PARENT_SCOPE)
endfunction()

function(fail what)
  message(FATAL_ERROR "${what}")
endfunction()

function(expect_rc prefix expected what)
  if(NOT "${${prefix}_RC}" STREQUAL "${expected}")
    fail("${what}: exit code ${${prefix}_RC}, expected ${expected}\n"
         "stdout:\n${${prefix}_OUT}\nstderr:\n${${prefix}_ERR}")
  endif()
endfunction()

# Every needle must occur in the text.
function(expect_contains text what)
  foreach(needle IN LISTS ARGN)
    string(FIND "${text}" "${needle}" at)
    if(at EQUAL -1)
      fail("${what}: \"${needle}\" missing in:\n${text}")
    endif()
  endforeach()
endfunction()

# --- install --------------------------------------------------------------------------
run(INSTALL ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
expect_rc(INSTALL 0 "cmake --install")

foreach(header codec/PngImage.h graphic/PngGraphic.h platform/Stream.h platform/Picture.h)
  if(NOT EXISTS ${PREFIX}/include/pngimage/${header})
    fail("header ${header} not installed")
  endif()
endforeach()
file(GLOB_RECURSE installed_headers ${PREFIX}/include/*.h)
foreach(header IN LISTS installed_headers)
  if(header MATCHES "/widgets/")
    fail("window stand-in installed: ${header}")
  endif()
  file(STRINGS ${header} png_includes REGEX "^#include[ \t]*[<\"]png\\.h[>\"]")
  if(png_includes)
    fail("installed header includes <png.h>: ${header}")
  endif()
endforeach()

# --- outside project through find_package ---------------------------------------------
set(EXAMPLES_BUILD ${WORK_DIR}/examples-build)
run(CONFIGURE ${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${EXAMPLES_BUILD} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} "-DCMAKE_CXX_FLAGS=${SANITIZE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
expect_rc(CONFIGURE 0 "configuring examples against the install")
file(STRINGS ${EXAMPLES_BUILD}/CMakeCache.txt found_dir REGEX "^PngImage_DIR:")
string(FIND "${found_dir}" "${PREFIX}/" at)
if(NOT at GREATER -1)
  fail("find_package took PngImage from elsewhere: ${found_dir}")
endif()
run(BUILD ${CMAKE_COMMAND} --build ${EXAMPLES_BUILD})
expect_rc(BUILD 0 "building examples against the install")
string(FIND "${BUILD_OUT}${BUILD_ERR}" "warning:" at)
if(at GREATER -1)
  fail("examples build with warnings:\n${BUILD_OUT}${BUILD_ERR}")
endif()
set(PNGINFO ${EXAMPLES_BUILD}/pnginfo)
set(RENDER ${EXAMPLES_BUILD}/render_with_progress)

run(FIXTURES ${FIXTURE_WRITER} ${FIXTURES})
expect_rc(FIXTURES 0 "writing the fixtures")

# --- pnginfo ----------------------------------------------------------------------------
set(rgb_report
    "${FIXTURES}/rgb.png\n" "  Width: 3\n" "  Height: 2\n" "  BitDepth: 8\n"
    "  ColorType: 2 (RGB)\n" "  InterlaceType: 0 (none)\n" "  Channels: 3\n" "  RowBytes: 9\n"
    "  BackgroundColor: RGB(10, 20, 30) (bKGD)\n" "  PaletteCount: 0\n"
    "  TimeStamp: 2007-12-24 13:45:30\n" "  Texts: 2\n" "    Title=Kit sample\n"
    "    Author=Install test\n")

# A bad file is reported under its name, once; the files after it are still read.
run(INFO ${PNGINFO} ${FIXTURES}/not-a-png.png ${FIXTURES}/rgb.png ${FIXTURES}/truncated.png
    ${FIXTURES}/missing.png)
expect_rc(INFO 1 "pnginfo with bad files")
expect_contains("${INFO_OUT}" "pnginfo report" ${rgb_report})
expect_contains("${INFO_ERR}" "pnginfo errors"
    "pnginfo: ${FIXTURES}/not-a-png.png: Is not a valid PNG !\n"
    "pnginfo: Cannot read file \"${FIXTURES}/truncated.png\": the file ends early"
    "pnginfo: Cannot open file \"${FIXTURES}/missing.png\": ")
# Named once, by the message or by pnginfo.
string(REGEX MATCHALL "truncated.png" truncated_names "${INFO_ERR}")
list(LENGTH truncated_names truncated_count)
if(NOT truncated_count EQUAL 1)
  fail("pnginfo named the truncated file ${truncated_count} times:\n${INFO_ERR}")
endif()
foreach(bad not-a-png truncated missing)
  string(FIND "${INFO_OUT}" "${FIXTURES}/${bad}.png" at)
  if(at GREATER -1)
    fail("pnginfo printed a report for ${bad}.png:\n${INFO_OUT}")
  endif()
endforeach()

run(PALETTE ${PNGINFO} --keep-palette ${FIXTURES}/palette.png)
expect_rc(PALETTE 0 "pnginfo --keep-palette")
expect_contains("${PALETTE_OUT}" "pnginfo --keep-palette"
    "  ColorType: 3 (palette)\n" "  Channels: 1\n" "  RowBytes: 2\n" "  PaletteCount: 3\n"
    "  BackgroundColor: RGB(255, 255, 255) (no bKGD)\n" "  TimeStamp: none\n" "  Texts: 0\n")

run(USAGE ${PNGINFO})
expect_rc(USAGE 2 "pnginfo without files")

# The registration is kept in a program linked from the installed static libraries.
run(FORMATS ${PNGINFO} --formats)
expect_rc(FORMATS 0 "pnginfo --formats")
expect_contains("${FORMATS_OUT}" "pnginfo --formats" "PNG  Portable Network Graphics\n")

# Re-saving through the image object gives a file that decodes to the same image.
run(RESAVE ${PNGINFO} --resave ${RESAVED} ${FIXTURES}/rgb.png)
expect_rc(RESAVE 0 "pnginfo --resave")
expect_contains("${RESAVE_OUT}" "pnginfo --resave" "  Resaved: ${RESAVED}/rgb.png\n")
run(REREAD ${PNGINFO} ${RESAVED}/rgb.png)
expect_rc(REREAD 0 "pnginfo on the re-saved file")
expect_contains("${REREAD_OUT}" "pnginfo on the re-saved file"
    "  Width: 3\n" "  Height: 2\n" "  ColorType: 2 (RGB)\n" "  RowBytes: 9\n"
    "    Author=Install test\n" "    Title=Kit sample\n")
string(FIND "${REREAD_OUT}" "TimeStamp: none" at)
if(at GREATER -1)
  fail("re-saved file has no time stamp:\n${REREAD_OUT}")
endif()

# --- render_with_progress ---------------------------------------------------------------
run(RENDER ${RENDER} ${FIXTURES}/rgb.png)
expect_rc(RENDER 0 "render_with_progress")
expect_contains("${RENDER_OUT}" "render_with_progress"
    "starting 0% Start PNG read\n" "ending 100% Ended PNG read\n"
    "bitmap 3 x 2 pf24bit transparent\n")
run(RENDER_BAD ${RENDER} ${FIXTURES}/not-a-png.png)
expect_rc(RENDER_BAD 1 "render_with_progress on a bad file")
expect_contains("${RENDER_BAD_ERR}" "render_with_progress on a bad file"
    "${FIXTURES}/not-a-png.png: Is not a valid PNG !")

# --- outside program through pkg-config -------------------------------------------------
if(PKG_CONFIG)
  run(PC ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig
      ${PKG_CONFIG} --static --cflags --libs pngimage)
  expect_rc(PC 0 "pkg-config pngimage")
  separate_arguments(pc_flags UNIX_COMMAND "${PC_OUT}")
  separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")
  run(PC_BUILD ${CXX_COMPILER} -std=c++20 ${sanitize} ${EXAMPLES_DIR}/pnginfo.cpp
      -o ${WORK_DIR}/pnginfo-pkgconfig ${pc_flags})
  expect_rc(PC_BUILD 0 "building pnginfo with pkg-config flags")
  run(PC_INFO ${WORK_DIR}/pnginfo-pkgconfig --formats)
  expect_rc(PC_INFO 0 "pnginfo built with pkg-config flags")
  expect_contains("${PC_INFO_OUT}" "pnginfo built with pkg-config flags"
      "PNG  Portable Network Graphics\n")
endif()
