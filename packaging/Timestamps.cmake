# Run by cpack before each generator packs (CPACK_PRE_BUILD_SCRIPTS): dates every staged file
# and folder at SOURCE_DATE_EPOCH, the last commit, as rpmbuild keeps the times of files older
# than that, which depend on when the work tree was checked out.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
if(staged)
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
