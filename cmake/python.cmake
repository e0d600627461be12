# The Python package (python/kelvra4image, pure Python over the shared
# library through ctypes): installed into Debian's Python path as the
# component "python" (the package python3-kelvra4image), and tested with
# pytest against the build tree's library.
set(K4I_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING
    "Where the Python package is installed, relative to the prefix")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/kelvra4image DESTINATION ${K4I_PYTHON_DIR}
        COMPONENT python
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kelvra4image)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python package for Kelvra4Image image conversion, with Dask batches")

if(K4I_TESTS AND NOT WIN32)
  enable_testing()
  set(K4I_PYTEST_ENV
      "PYTHONPATH=${CMAKE_SOURCE_DIR}/python"
      "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}"
      "K4I_CLI=${CMAKE_BINARY_DIR}/kelvra4image"
      "K4I_SHARED_DIR=${CMAKE_SOURCE_DIR}/../shared"
      "PYTHONDONTWRITEBYTECODE=1"
      # Dask's workers and the loopback HTTP server reach 127.0.0.1 directly.
      "NO_PROXY=127.0.0.1,localhost" "no_proxy=127.0.0.1,localhost")
  if(K4I_SANITIZE)
    # Python is not built with the sanitizers: their runtime must be loaded
    # first, with the C++ runtime beside it (else the runtime finds no
    # __cxa_throw to intercept and stops at the library's first exception),
    # and Python's own allocations at exit are not ours to report.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE K4I_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                    OUTPUT_VARIABLE K4I_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND K4I_PYTEST_ENV "LD_PRELOAD=${K4I_LIBASAN} ${K4I_LIBSTDCXX}"
         "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1" "K4I_PYTEST_SANITIZED=1")
  endif()
  # The package and the cluster tests run as two CTest tests, so that
  # ctest -j runs them side by side.
  foreach(part package distributed)
    if(K4I_TSAN OR (K4I_SANITIZE AND part STREQUAL "distributed"))
      # Dask's processes under a preloaded sanitizer cost much and test
      # nothing native the package tests do not.
      continue()
    endif()
    add_test(NAME Python.${part}
             COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/python/tests/test_${part}.py)
    set_tests_properties(Python.${part} PROPERTIES ENVIRONMENT "${K4I_PYTEST_ENV}" LABELS python TIMEOUT 300)
  endforeach()
endif()
