# Installs the build tree into a scratch prefix, then configures, builds and
# runs the consumer project against it.
# Runs each step (a command, as a list) in turn; the first that fails ends
# the test, saying `what` failed.
function(run_steps what)
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last})
    set(step "${ARGV${i}}")
    execute_process(COMMAND ${step} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${what} (${rc}): ${step}")
    endif()
  endforeach()
endfunction()

run_steps("failed"
    "${CMAKE_COMMAND};--install;${BUILD_DIR};--prefix;${WORK_DIR}/prefix"
    "${CMAKE_COMMAND};-S;${SOURCE_DIR};-B;${WORK_DIR}/build;-G;Ninja;-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
    "${CMAKE_COMMAND};--build;${WORK_DIR}/build"
    "${WORK_DIR}/build/consumer;${WORK_DIR}/report.bin"
    "${WORK_DIR}/build/schema_reader"
    "${WORK_DIR}/build/view_reader")
# pkg-config, for builds without CMake: the README example again (--static:
# this library is a static one unless the build was shared).
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${WORK_DIR}/prefix/lib/pkgconfig
                        pkg-config --static --cflags --libs vorn_package
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know vorn_package (${rc})")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CXX} -std=c++23 ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/pkg_config_consumer ${flags}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README example does not build with pkg-config's flags (${rc}): ${flags}")
endif()
execute_process(COMMAND ${WORK_DIR}/pkg_config_consumer RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the pkg-config build of the README example fails (${rc})")
endif()

# The C loader example as installed, built as C11 with pkg-config's flags
# alone (the static archive: --static says what C++ runtime it needs).
set(example ${WORK_DIR}/prefix/share/doc/libvorn-package-dev/examples/c/loader.c)
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -pedantic -Werror ${example} -o ${WORK_DIR}/c_loader ${flags}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed C example does not build with pkg-config's flags (${rc}): ${flags}")
endif()
# ... and with CMake, in a project of C alone.
get_filename_component(example_dir ${example} DIRECTORY)
run_steps("the installed C example does not build with CMake"
    "${CMAKE_COMMAND};-S;${example_dir};-B;${WORK_DIR}/c-build;-G;Ninja;-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
    "${CMAKE_COMMAND};--build;${WORK_DIR}/c-build")
foreach(loader ${WORK_DIR}/c_loader ${WORK_DIR}/c-build/loader)
  execute_process(COMMAND ${loader} RESULT_VARIABLE rc ERROR_VARIABLE usage)
  if(NOT rc EQUAL 2 OR NOT usage MATCHES "usage: ")
    message(FATAL_ERROR "the C example does not run (${rc}): ${usage}")
  endif()
endforeach()

if(NOT EXISTS "${WORK_DIR}/prefix/share/vorn_package/schema/application.capnp")
  message(FATAL_ERROR "schema files were not installed")
endif()

# The installed profile schema decodes a report the library wrote.
execute_process(COMMAND ${CAPNP} decode --short ${WORK_DIR}/prefix/share/vorn_package/schema/profile.capnp Profile
                INPUT_FILE ${WORK_DIR}/report.bin OUTPUT_VARIABLE decoded RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT decoded MATCHES "schemaVersion = 5, clockHz = 1500000000"
   OR NOT decoded MATCHES "startCycle = 4294967285")
  message(FATAL_ERROR "capnp decode of the report failed (${rc}): ${decoded}")
endif()

# The Python module, where Debian's python3 looks for this prefix's packages
# (<prefix>/lib/python3.X/dist-packages, as /usr/local/lib/python3.X/...).
if(PYTHON AND PYTHON_DIR)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${WORK_DIR}/prefix/${PYTHON_DIR}
                          ${PYTHON} -c "import vorn_package as vp; print(vp.Application().compiler_version)"
                  OUTPUT_VARIABLE version RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT version MATCHES "0.1.0")
    message(FATAL_ERROR "the installed Python module does not import (${rc}): ${version}")
  endif()
  # The README's examples run, and type-check against the installed stubs.
  if(NOT EXISTS "${WORK_DIR}/prefix/${PYTHON_DIR}/vorn_package/py.typed")
    message(FATAL_ERROR "the installed Python module is not marked typed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${WORK_DIR}/prefix/${PYTHON_DIR} VORN_PACKAGE_README=${README}
                          ${PYTHON} -m pytest -q -p no:cacheprovider ${PYTHON_TESTS}/test_readme.py
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the README's Python examples fail against the installed module (${rc})")
  endif()
endif()
