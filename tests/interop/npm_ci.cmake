# Installs the pinned npm packages of the login tests in DIR. A failure (no network, say) is
# reported and leaves the tests to report themselves skipped; it does not stop the build.
# Run as: cmake -DNPM=... -DDIR=... -P tests/interop/npm_ci.cmake
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY ${DIR}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(WARNING "npm ci failed in ${DIR}; the login tests will be skipped")
endif()
