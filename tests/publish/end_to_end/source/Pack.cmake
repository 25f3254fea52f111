# Run by CPack's External generator: the packages, made by pack.py in the build folder.
execute_process(
  COMMAND python3 "${CPACK_QUILLGATE_SOURCE_DIR}/pack.py" "${CPACK_QUILLGATE_VERSION}"
          "${CPACK_QUILLGATE_PACKAGE_RELEASE}" "${CPACK_QUILLGATE_PROVIDER_HOST}"
          "${CPACK_QUILLGATE_CLIENT_ID}"
  WORKING_DIRECTORY "${CPACK_QUILLGATE_BINARY_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)
