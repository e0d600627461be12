# cpack -G DEB: one package per component, as Debian splits a library.
#   libkelvra4image1           the library; recommends every module package
#   libkelvra4image1-<module>  one module and the libraries only it loads, so
#                              a host that converts PNG files pulls none of them
#   libkelvra4image-dev        header, .pc, CMake package, the unversioned link
#   kelvra4image-tools         the command line and its man page
# Build them from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr (so that
# the library folder is lib/<triplet>): cpack -G DEB.
set(K4I_DEB_RELEASE 1)
set(K4I_DEB_VERSION ${PROJECT_VERSION}-${K4I_DEB_RELEASE})
# The modules, by component, with the summary of their package. A component
# named in K4I_DEB_EXTRA_COMPONENTS (python: python3-kelvra4image) is
# packaged too.
set(K4I_MODULE_PACKAGES avi http metafile)
set(K4I_MODULE_SUMMARY_avi "AVI frame reading for Kelvra4Image (FFmpeg)")
set(K4I_MODULE_SUMMARY_http "URL reading for Kelvra4Image (libcurl)")
set(K4I_MODULE_SUMMARY_metafile "Windows metafile drawing for Kelvra4Image (cairo)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvra4image)
set(CPACK_PACKAGE_VENDOR "Kelvra4Image developers")
set(CPACK_PACKAGE_CONTACT "Kelvra4Image developers <kelvra4image@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Image file conversion library and command line")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${K4I_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool's dependency on the library is found in the library's package
# being built beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/kelvra4image")

set(K4I_LIB_PACKAGE libkelvra4image${PROJECT_VERSION_MAJOR})
set(K4I_SAME_LIB "${K4I_LIB_PACKAGE} (= ${K4I_DEB_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${K4I_LIB_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Image file conversion in one call
 Kelvra4Image reads TIFF, GIF, JPEG, PNG, BMP, PCX, Targa, Netpbm, icons,
 WBMP and JPEG 2000 and writes them as well as PostScript and PDF, through
 one exported C function. AVI frames and URLs are read by modules in
 packages of their own.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader cache is updated by the ldconfig trigger; the scripts given
# here take the place of the ones cpack would write to call ldconfig.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/triggers
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)

set(K4I_RECOMMENDS "")
foreach(m ${K4I_MODULE_PACKAGES})
  string(TOUPPER ${m} M)
  set(CPACK_DEBIAN_${M}_PACKAGE_NAME ${K4I_LIB_PACKAGE}-${m})
  set(CPACK_DEBIAN_${M}_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_${M}_PACKAGE_DEPENDS "${K4I_SAME_LIB}")
  set(CPACK_COMPONENT_${M}_DESCRIPTION "${K4I_MODULE_SUMMARY_${m}}
 The module that Kelvra4Image loads on first use for this format or
 source; without it those conversions fail with a reason and no other
 conversion needs it.")
  list(APPEND K4I_RECOMMENDS "${K4I_LIB_PACKAGE}-${m} (= ${K4I_DEB_VERSION})")
endforeach()
list(JOIN K4I_RECOMMENDS ", " K4I_RECOMMENDS)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "${K4I_RECOMMENDS}")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkelvra4image-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${K4I_SAME_LIB}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Image file conversion in one call (development files)
 The C header, the pkg-config file and the CMake package of Kelvra4Image,
 for programs that link it.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kelvra4image-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${K4I_SAME_LIB}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Image file conversion on the command line
 kelvra4image converts image files between the formats Kelvra4Image reads
 and writes, one at a time, in batches or through standard input and
 output.")

# python3-kelvra4image (cmake/python.cmake names it): the package loads the
# library by its soname.
if(CPACK_DEBIAN_PYTHON_PACKAGE_NAME)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${K4I_SAME_LIB}, ${CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS}")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "${CPACK_COMPONENT_PYTHON_DESCRIPTION}
 The Python 3 package of Kelvra4Image: conversions through the library's C
 exports, and batches of them on a Dask cluster.")
  list(APPEND K4I_DEB_EXTRA_COMPONENTS python)
endif()

# Each package carries the copyright file and a changelog, as Debian wants.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog.Debian > ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian VERBATIM)
add_custom_target(k4i_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
set(K4I_DEB_COMPONENTS runtime dev tools ${K4I_MODULE_PACKAGES})
if(K4I_DEB_EXTRA_COMPONENTS)
  list(APPEND K4I_DEB_COMPONENTS ${K4I_DEB_EXTRA_COMPONENTS})
endif()
foreach(c ${K4I_DEB_COMPONENTS})
  string(TOUPPER ${c} C)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${C}_PACKAGE_NAME} COMPONENT ${c})
endforeach()
set(CPACK_COMPONENTS_ALL ${K4I_DEB_COMPONENTS})
include(CPack)
