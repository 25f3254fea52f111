# Checks which values of QUILLGATE_PROVIDER_HOST the configure step accepts.
# Run as: cmake -P tests/provider_host_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/ProviderHost.cmake)

set(accepted
  "https://login.example.com"
  "https://idp.corp.example:8443"
  "https://a"
  "https://10.0.0.1:443"
  "https://Login-1.Example.COM")
set(rejected
  "http://login.example.com"
  "login.example.com"
  "https://"
  "https://login.example.com/"
  "https://login.example.com/oauth"
  "https://login.example.com?x=1"
  "https://login.example.com#top"
  "https://user@login.example.com"
  "https://login.example.com:"
  "https://login.example.com:84a3"
  "https://-login.example.com"
  "https://login.example.com-"
  "https://.login.example.com"
  "https://login.example.com."
  "https://login example.com"
  "https://login.example.com "
  "https://login_example.com"
  "https://login.example.com\"); int x(\""
  "HTTPS://login.example.com"
  "https://login.example.com\n")

set(failures 0)
foreach(value IN LISTS accepted)
  quillgate_provider_host_error("${value}" error)
  if(error)
    message(SEND_ERROR "rejected a valid origin: ${value}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(value IN LISTS rejected)
  quillgate_provider_host_error("${value}" error)
  if(NOT error MATCHES "^QUILLGATE_PROVIDER_HOST is \"")
    message(SEND_ERROR "accepted a malformed origin: ${value}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} provider host cases failed")
endif()
