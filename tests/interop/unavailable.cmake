# Stands in for a login test where Node.js or npm is missing: reports it skipped, with the
# reason, or fails where the tests are required to run (QUILLGATE_REQUIRE_INTEROP).
# Run as: cmake -DREASON=... -P tests/interop/unavailable.cmake
if(DEFINED ENV{QUILLGATE_REQUIRE_INTEROP})
  message(FATAL_ERROR "cannot run: ${REASON} (QUILLGATE_REQUIRE_INTEROP is set)")
endif()
message("skipped: ${REASON}")
