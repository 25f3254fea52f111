# Checks which values of the build settings the configure step accepts and which it refuses
# with a message naming the setting. Run as: cmake -P tests/build_settings_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/BuildSettings.cmake)

string(ASCII 9 tab)
string(ASCII 10 newline)
string(ASCII 127 del)
string(ASCII 195 169 e_acute)

set(provider_host_accepted
  "https://login.example.com"
  "https://idp.corp.example:8443"
  "https://a"
  "https://10.0.0.1:443"
  "https://Login-1.Example.COM")
set(provider_host_refused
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

# Client ids are single values that may hold ";", so each sits in a list of its own.
set(client_id_accepted_1 "")
set(client_id_accepted_2 "quillgate-cli")
set(client_id_accepted_3 [=[ !"#$%&'()*+,-./09:;<=>?@AZ[\]^_`az{|}~]=])
set(client_id_refused_1 "quillgate${tab}cli")
set(client_id_refused_2 "quillgate${newline}")
set(client_id_refused_3 "caf${e_acute}")
set(client_id_refused_4 "quillgate${del}")

set(redirect_uri_accepted
  ""
  "https://app.example/callback"
  "https://app.example:8443/cb?tenant=4&x=%20"
  "HTTPS://APP.EXAMPLE/cb"
  "http://127.0.0.1:8080/cb"
  "http://127.0.0.1"
  "http://127.1.2.3/cb?x=1"
  "http://[::1]:8080/cb"
  "com.example.app:/oauth2/cb"
  "https://app.example/a\\;https://app.example/b")
set(redirect_uri_refused
  "app.example/callback"
  "/callback"
  "//app.example/callback"
  "1app:/cb"
  "https://app.example/cb#done"
  "com.example.app:/cb#x"
  "https://app.example/a b"
  "https://app.example/a${tab}"
  "https://app.example/caf${e_acute}"
  "https://"
  "https:///cb"
  "http://app.example/callback"
  "http://localhost:8080/cb"
  "http://127.0.0.1.app.example/cb"
  "http://[::1].app.example/cb"
  "http://127.0.0.1:80a/cb"
  "https://app.example/a\\;\\;https://app.example/b"
  "https://app.example/a\\;http://app.example/b")

set(package_release_accepted "1" "7" "10" "2026")
set(package_release_refused "" "0" "07" "-1" "1.1" "1a" "1-2" "1 " "one")

set(package_maintainer_accepted
  "quillgate maintainers <maintainers@quillgate.example>"
  "Corp IT <it@corp.example>"
  "J. Random Hacker <j.r+quillgate@mail.corp-1.example>"
  "Soci${e_acute}t${e_acute} IT <it@corp.example>"
  "IT <it@localhost>")
set(package_maintainer_refused
  ""
  "Corp IT"
  "it@corp.example"
  "<it@corp.example>"
  "Corp IT it@corp.example"
  "Corp IT <it@corp.example"
  "Corp IT <itcorp.example>"
  "Corp IT <it@corp.example> "
  " Corp IT <it@corp.example>"
  "Corp  IT <it@corp.example>"
  "Corp IT  <it@corp.example>"
  "Corp, IT <it@corp.example>"
  "\"Corp IT\" <it@corp.example>"
  "Corp <IT> <it@corp.example>"
  "Corp${tab}IT <it@corp.example>"
  "Corp IT${newline} <it@corp.example>"
  "Corp IT <it@corp.example>, Other <o@corp.example>"
  "Corp IT <it%x@corp.example>"
  "Corp %(touch /tmp/ran) IT <it@corp.example>"
  "%{lua:os.execute('id')} <it@corp.example>"
  "Corp IT% <it@corp.example>"
  "Corp %{packager} <it@corp.example>"
  "Corp IT <it@-corp.example>")
set(package_homepage_accepted
  "https://quillgate.example/"
  "https://it.corp.example/quillgate"
  "https://it.corp.example"
  "https://it.corp.example:8443/help/quillgate?tab=install#linux"
  "https://it.corp.example/a%20b/~x/(y)")
set(package_homepage_refused
  ""
  "http://it.corp.example/quillgate"
  "it.corp.example/quillgate"
  "https://"
  "https:///quillgate"
  "https://it.corp.example/a b"
  "https://it.corp.example/a\"b"
  "https://it.corp.example/a<b>"
  "https://it.corp.example/quillgate${newline}"
  "https://it.corp.example/caf${e_acute}"
  "https://it.corp.example:84a3/"
  "https://it corp.example/")

set(failures 0)
function(expect setting value verdict)
  cmake_language(CALL quillgate_${setting}_error "${value}" error)
  if(verdict STREQUAL "accepted" AND error)
    message(SEND_ERROR "${setting}: refused a good value \"${value}\": ${error}")
  elseif(verdict STREQUAL "refused" AND NOT error MATCHES "^QUILLGATE_[A-Z_]+ (is|holds) \"")
    message(SEND_ERROR "${setting}: accepted a bad value \"${value}\"")
  else()
    return()
  endif()
  math(EXPR failures "${failures} + 1")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

foreach(setting provider_host redirect_uri package_release package_maintainer package_homepage)
  foreach(verdict accepted refused)
    foreach(value IN LISTS ${setting}_${verdict})
      string(REPLACE "\\;" ";" value "${value}")  # an entry that is itself a list
      expect(${setting} "${value}" ${verdict})
    endforeach()
  endforeach()
endforeach()
foreach(verdict accepted refused)
  foreach(i 1 2 3 4)
    if(DEFINED client_id_${verdict}_${i})
      expect(client_id "${client_id_${verdict}_${i}}" ${verdict})
    endif()
  endforeach()
endforeach()

# The literal that carries a value into the generated header.
quillgate_cxx_string([=[a\b"c?d;e]=] literal)
if(NOT literal STREQUAL [=["a\\b\"c\?d;e"]=])
  message(SEND_ERROR "the C++ literal of a\\b\"c?d;e is ${literal}")
  math(EXPR failures "${failures} + 1")
endif()

if(failures)
  message(FATAL_ERROR "${failures} build setting cases failed")
endif()
