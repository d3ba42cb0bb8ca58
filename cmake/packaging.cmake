# Debian packages, made by CPack from the install components, split as Debian
# splits such projects:
#
#   libvorn-package0      the shared library (component library)
#   libvorn-package-dev   headers, schemas, the CMake package, vorn_package.pc (dev)
#   vorn-package-tools    the command-line tool (tools)
#   python3-vorn-package  the Python module (python)
#
# Meant for a shared build installed to /usr: ./build.sh package configures
# one and writes the packages to dist/. Dependencies on other packages' shared
# libraries are computed by dpkg-shlibdeps; what the files do not say (our own
# library at this version, the Python interpreter and the Python packages the
# module imports) is stated here.

set(VORN_PACKAGE_MAINTAINER "vorn_package developers <vorn-package@vorn21.example>"
    CACHE STRING "Maintainer of the Debian packages")
set(VORN_PACKAGE_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")
set(VORN_PACKAGE_RELEASE_DATE "Thu, 17 Dec 2026 00:00:00 +0000" CACHE STRING "Date of this release, RFC 5322")
set(deb_version ${PROJECT_VERSION}-${VORN_PACKAGE_DEBIAN_REVISION})

# What every package carries under /usr/share/doc/<package>: the copyright
# and the Debian changelog (compressed, without a time stamp, as Debian wants).
set(doc_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${doc_dir})
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${doc_dir}/copyright COPYONLY)
file(WRITE ${doc_dir}/changelog.Debian
     "vorn-package (${deb_version}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${VORN_PACKAGE_MAINTAINER}  ${VORN_PACKAGE_RELEASE_DATE}\n")
execute_process(COMMAND gzip -9nf ${doc_dir}/changelog.Debian)
set(packages library:libvorn-package0 dev:libvorn-package-dev tools:vorn-package-tools python:python3-vorn-package)
foreach(entry ${packages})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME vorn-package)
set(CPACK_PACKAGE_VENDOR "vorn_package developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORN_PACKAGE_MAINTAINER})
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL library dev tools python)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VORN_PACKAGE_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own library is found in the build tree; the dependency on its package
# is stated below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(own_library "libvorn-package0 (= ${deb_version})")
# The library package tells dpkg-shlibdeps of other packages what to depend
# on (shlibs), and lets ldconfig run once after dpkg is done (a trigger, as
# Debian wants, rather than calls in maintainer scripts).
file(WRITE ${doc_dir}/control/shlibs "libvorn_package ${PROJECT_VERSION_MAJOR} libvorn-package0 (>= ${deb_version})\n")
file(WRITE ${doc_dir}/control/triggers "activate-noawait ldconfig\n")
# Its symbols file: the C interface's functions one by one (a new one must
# be added there, which the package build checks with dpkg-gensymbols), the
# C++ API's by pattern.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/libvorn-package0.symbols ${doc_dir}/control/symbols COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${doc_dir}/control/shlibs ${doc_dir}/control/symbols
                                               ${doc_dir}/control/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvorn-package0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "vorn21 application packages and profile reports - shared library
vorn_package defines the application package of the vorn21 tiled many-core
accelerator and the profile report derived from running it: a compiler back
end writes a package, a loader reads it back, rebuilds each tile's memory
image and runs it, and the cycle counters of the run become a profile report.

This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvorn-package-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The headers include Cap'n Proto's; nothing else of the library's
# dependencies shows in them.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${own_library}, libcapnp-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "vorn21 application packages and profile reports - development files
vorn_package defines the application package of the vorn21 tiled many-core
accelerator and the profile report derived from running it.

This package contains the C++23 headers, the Cap'n Proto schemas of both
file kinds with their generated readers and builders, the CMake package
(find_package(vorn_package)) and the pkg-config file (vorn_package).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vorn-package-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${own_library})
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "vorn21 application packages and profile reports - command-line tool
vorn-package inspects, validates and extracts vorn21 application packages,
makes the profile report of a run, summarises, compares and analyses
reports, and writes them as traces for Perfetto or any trace viewer and as
timelines.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vorn-package)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for one version of the interpreter.
if(VORN_PACKAGE_PYTHON_VERSION)
  string(REPLACE "." ";" python_version ${VORN_PACKAGE_PYTHON_VERSION})
  list(GET python_version 0 major)
  list(GET python_version 1 minor)
  math(EXPR next_minor "${minor} + 1")
  set(python_depends "python3 (>= ${major}.${minor}), python3 (<< ${major}.${next_minor}), ")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${own_library}, ${python_depends}python3-numpy, python3-pandas")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-dask, python3-distributed")
# Byte-compiled on installation and cleaned on removal, as Debian's Python
# packages are.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/python3-vorn-package.postinst ${doc_dir}/python/postinst COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/python3-vorn-package.prerm ${doc_dir}/python/prerm COPYONLY)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${doc_dir}/python/postinst ${doc_dir}/python/prerm)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "vorn21 application packages and profile reports - Python module
vorn_package defines the application package of the vorn21 tiled many-core
accelerator and the profile report derived from running it.

This package contains the Python module vorn_package: the records, files and
views of the library, reports as numpy arrays and pandas frames, fleets of
reports as Dask frames, and the analyses of runs.")

include(CPack)
