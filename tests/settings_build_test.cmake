# Builds quillgate with a client id that holds every printable ASCII byte that is not a letter
# or digit, and two redirect URIs, then checks the printed line byte for byte; then checks
# that the configure step says once which values it took and refuses a bad client id and a bad
# redirect URI with their messages.
# Run as: cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DCXX=... -P tests/settings_build_test.cmake
# A cross build also passes -DTOOLCHAIN=<toolchain file> and -DEMULATOR=<command>, whose
# arguments are separated by "|", to build quillgate for the target and run it there.
cmake_minimum_required(VERSION 3.25)

set(client_id [=[Az09 !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~]=])
set(redirect_uri "https://app.example/cb?x=1;com.example.app:/oauth2/cb")
set(expected_line [=[Login with identity provider: https://login.example.com/oauth/authorize?client_id=Az09%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1,com.example.app%3A%2Foauth2%2Fcb&response_type=code&state=STATE&scope=email+profile+openid]=])

# An initial cache file carries the values untouched by any list or command-line parsing.
file(REMOVE_RECURSE ${BINARY_DIR})
file(WRITE ${BINARY_DIR}/settings.cmake
  "set(QUILLGATE_CLIENT_ID [==[${client_id}]==] CACHE STRING \"\")\n"
  "set(QUILLGATE_REDIRECT_URI [==[${redirect_uri}]==] CACHE STRING \"\")\n")

set(toolchain)
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR}/build -C ${BINARY_DIR}/settings.cmake
    -DCMAKE_CXX_COMPILER=${CXX} ${toolchain} -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()
if(NOT out MATCHES "QUILLGATE_REDIRECT_URI holds 2 entries")
  message(SEND_ERROR "configure did not warn about two redirect URIs:\n${out}")
endif()
set(said "-- quillgate: provider https://login.example.com, client id \"${client_id}\", redirect URI \"https://app.example/cb?x=1,com.example.app:/oauth2/cb\"\n")
string(FIND "${out}" "${said}" at)
string(FIND "${out}" "-- quillgate: provider" first)
string(FIND "${out}" "-- quillgate: provider" last REVERSE)
if(at EQUAL -1 OR NOT first EQUAL last)
  message(SEND_ERROR "configure did not say once which provider, client id and redirect URI it took:\n${out}")
endif()
run(${CMAKE_COMMAND} --build ${BINARY_DIR}/build --target quillgate --parallel 4)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()
execute_process(COMMAND ${emulator} ${BINARY_DIR}/build/quillgate RESULT_VARIABLE rc OUTPUT_VARIABLE line)
string(REGEX REPLACE "&state=[A-Za-z]+&" "&state=STATE&" line "${line}")
if(NOT rc EQUAL 0 OR NOT line STREQUAL "${expected_line}\n")
  message(SEND_ERROR "quillgate exited with ${rc} and printed\n${line}\ninstead of\n"
                     "${expected_line}")
endif()

string(ASCII 9 tab)
foreach(case "QUILLGATE_CLIENT_ID=quillgate${tab}cli|QUILLGATE_CLIENT_ID is \"quillgate"
             "QUILLGATE_REDIRECT_URI=https://app.example/cb#x|QUILLGATE_REDIRECT_URI holds \"")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 setting)
  list(GET case 1 message)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR}/build -DQUILLGATE_CLIENT_ID=quillgate-cli
      -DQUILLGATE_REDIRECT_URI= "-D${setting}")
  if(rc EQUAL 0 OR NOT out MATCHES "${message}")
    message(SEND_ERROR "configure with ${setting} exited with ${rc}:\n${out}")
  endif()
endforeach()
