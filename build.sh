#!/bin/sh
# Entry points (each installs missing packages through scripts/setup first):
#   ./build.sh run [ARGS]  build and run the self-check (ARGS go to GoogleTest)
#   ./build.sh test        build and run every test
#   ./build.sh release     Release build of every target (-O3 warnings differ), every test
#   ./build.sh asan        AddressSanitizer + UndefinedBehaviorSanitizer build, every test
#   ./build.sh tsan        ThreadSanitizer build, the concurrency and threads' tests
#   ./build.sh package     Debian packages of the library, the tool and the Python module, in dist/
set -eu
cd "$(dirname "$0")"
scripts/setup
mode=${1:-run}
[ $# -gt 0 ] && shift

configure() {  # build directory, then extra CMake arguments
  dir=$1
  shift
  # Our own builds treat warnings as errors; a user's plain build does not.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DVORN_PACKAGE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
}

sanitized="-DVORN_PACKAGE_BUILD_BENCHMARKS=OFF -DVORN_PACKAGE_BUILD_TOOLS=OFF"
case "$mode" in
  run)
    configure "${BUILD_DIR:-build}"
    exec "${BUILD_DIR:-build}/selfcheck/vorn-package-selfcheck" "$@" ;;
  test)
    configure "${BUILD_DIR:-build}"
    exec ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" ;;
  release)
    BUILD_TYPE=Release configure build-release
    exec ctest --test-dir build-release --output-on-failure -j "$(nproc)" ;;
  asan)
    # shellcheck disable=SC2086
    configure build-asan -DVORN_PACKAGE_SANITIZE=address,undefined $sanitized
    # The consumer test builds an uninstrumented project against this tree.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      exec ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -E install_and_consume ;;
  package)
    # A shared build installed to /usr, compiled with Debian's own flags
    # (hardening included); only what the packages hold.
    scripts/setup package
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    export CFLAGS="$(dpkg-buildflags --get CFLAGS)" CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS)" \
      CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
    BUILD_TYPE=Release configure build-package -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
      -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" \
      -DVORN_PACKAGE_BUILD_TESTS=OFF -DVORN_PACKAGE_BUILD_SELFCHECK=OFF -DVORN_PACKAGE_BUILD_BENCHMARKS=OFF \
      -DVORN_PACKAGE_BUILD_FUZZ=OFF
    rm -rf dist
    (cd build-package && cpack -G DEB >/dev/null)
    # The library's symbols against its Debian symbols file, as a Debian
    # package build checks them (none missing, none new).
    symbols=$(mktemp -d)
    mkdir "$symbols/debian"
    printf 'Source: vorn-package\n\nPackage: libvorn-package0\nArchitecture: any\n' >"$symbols/debian/control"
    here=$PWD
    library=$(ls "$here"/build-package/src/libvorn_package.so.*.*.*)
    (cd "$symbols" && dpkg-gensymbols -plibvorn-package0 -v"${library##*.so.}" -e"$library" \
      -I"$here/cmake/debian/libvorn-package0.symbols" -O/dev/null -c4) || { rm -rf "$symbols"; exit 1; }
    rm -rf "$symbols"
    ls -l dist ;;
  tsan)
    # shellcheck disable=SC2086
    configure build-tsan -DVORN_PACKAGE_SANITIZE=thread -DVORN_PACKAGE_BUILD_PYTHON=OFF $sanitized
    TSAN_OPTIONS=halt_on_error=1 exec ctest --test-dir build-tsan --output-on-failure -R 'Concurrency|Jobs' ;;
  *)
    echo "usage: $0 run|test|release|asan|tsan|package" >&2
    exit 2 ;;
esac
