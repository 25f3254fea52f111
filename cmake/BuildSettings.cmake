# The values built into quillgate: the identity provider's origin, the client id and the
# redirect URIs, and the packages' release, maintainer and homepage. Each is checked here by
# one function that returns the message naming the setting, the value and the rule it breaks
# (empty when the value is good); the first three reach the code through one generated
# header, settings.hpp, and the others go into the packages (cmake/Packaging.cmake).

# An HTTPS origin: a host of letters, digits, '-' and '.' that neither starts nor ends with
# '-' or '.', and an optional port. The provider is one; the homepage starts with one.
set(QUILLGATE_HTTPS_ORIGIN "https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?")

# quillgate_provider_host_error(<value> <out-var>): <value> must be a plain HTTPS origin.
function(quillgate_provider_host_error value out)
  if(value MATCHES "^${QUILLGATE_HTTPS_ORIGIN}$")
    set(${out} "" PARENT_SCOPE)
  else()
    string(CONCAT message
      "QUILLGATE_PROVIDER_HOST is \"${value}\", which is not an HTTPS origin: it must be "
      "https:// followed by a host of letters, digits, '-' and '.' that neither starts nor "
      "ends with '-' or '.', an optional :port of digits, and nothing after it (no path, "
      "trailing '/', query, fragment, user info or space).")
    set(${out} "${message}" PARENT_SCOPE)
  endif()
endfunction()

# quillgate_client_id_error(<value> <out-var>): <value> may hold any printable ASCII byte
# (VSCHAR, RFC 6749 Appendix A), the empty string included.
function(quillgate_client_id_error value out)
  if(value MATCHES "[^ -~]")
    string(CONCAT message
      "QUILLGATE_CLIENT_ID is \"${value}\", which holds a byte outside printable ASCII: a "
      "client id is made of the bytes 0x20 to 0x7E (RFC 6749 Appendix A), so no tab, newline, "
      "other control byte or non-ASCII byte.")
    set(${out} "${message}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# quillgate_redirect_uri_error(<list> <out-var>): each entry of <list> must be an absolute URI
# without a fragment: https, http on a loopback address (RFC 8252 section 7.3), or a
# private-use scheme such as com.example.app:/oauth2/cb (RFC 8252 section 7.1). The empty
# list stands for no setting.
function(quillgate_redirect_uri_error uris out)
  set(${out} "" PARENT_SCOPE)
  if(uris STREQUAL "")
    return()
  endif()
  set(loopback "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])(:[0-9]+)?([/?]|$)")
  list(LENGTH uris count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET uris ${i} uri)
    string(TOLOWER "${uri}" lower)
    if(uri MATCHES "[^!-~]")
      string(CONCAT rule "holds a space, a control byte or a non-ASCII byte; "
                         "percent-encode them (RFC 3986 section 2.1).")
    elseif(NOT uri MATCHES "^[A-Za-z][A-Za-z0-9+.-]*:")
      string(CONCAT rule "is not an absolute URI: it must start with a scheme and \":\", "
                         "such as https://app.example/callback (RFC 3986 section 4.3).")
    elseif(uri MATCHES "#")
      string(CONCAT rule "has a fragment, and a redirect URI must not "
                         "(RFC 6749 section 3.1.2).")
    elseif(lower MATCHES "^https:" AND NOT lower MATCHES "^https://[^/?]")
      set(rule "names no host after https://.")
    elseif(lower MATCHES "^http:" AND NOT lower MATCHES "${loopback}")
      string(CONCAT rule "uses http on a host that is not a loopback address: http is "
                         "accepted only as http://127.0.0.1:PORT/... or http://[::1]:PORT/... "
                         "(RFC 8252 section 7.3), https everywhere else.")
    else()
      continue()
    endif()
    set(message "QUILLGATE_REDIRECT_URI holds \"${uri}\", which ${rule}")
    set(${out} "${message}" PARENT_SCOPE)
    return()
  endforeach()
endfunction()

# quillgate_package_release_error(<value> <out-var>): <value> must be a whole number from 1,
# written without leading zeros, so that a raised release sorts after the one before it in
# dpkg and rpm alike.
function(quillgate_package_release_error value out)
  if(value MATCHES "^[1-9][0-9]*$")
    set(${out} "" PARENT_SCOPE)
  else()
    string(CONCAT message
      "QUILLGATE_PACKAGE_RELEASE is \"${value}\", which is not a release number: it must be "
      "a whole number from 1 up, without leading zeros, raised for each rebuild of one "
      "version with other settings.")
    set(${out} "${message}" PARENT_SCOPE)
  endif()
endfunction()

# quillgate_package_maintainer_error(<value> <out-var>): <value> must be "Name <address>", as
# Debian's Maintainer field and rpm's Packager take it: a name without <, >, a comma, a quote
# or a control byte, one space, and an address of the form local@domain in angle brackets.
# Neither holds %: both reach rpmbuild, which reads % as the start of a macro, and %(...) or
# %{lua:...} as a command to run.
function(quillgate_package_maintainer_error value out)
  set(name "[^<>,\"%@ -]([^<>,\"%]*[^<>,\"% ])?")
  set(address "[A-Za-z0-9.!#$&'*+/=?^_`{|}~-]+@[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?")
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  string(ASCII 127 delete)
  if(value MATCHES "^${name} <${address}>$" AND NOT value MATCHES "  "
     AND NOT value MATCHES "[${first_control}-${last_control}${delete}]")
    set(${out} "" PARENT_SCOPE)
  else()
    string(CONCAT message
      "QUILLGATE_PACKAGE_MAINTAINER is \"${value}\", which is not a maintainer: it must be a "
      "name, one space and an email address in angle brackets, such as "
      "\"Corp IT <it@corp.example>\", with no <, >, comma, quote, %, control byte or "
      "double space in the name and no % in the address.")
    set(${out} "${message}" PARENT_SCOPE)
  endif()
endfunction()

# quillgate_package_homepage_error(<value> <out-var>): <value> must be an https:// URL: a host
# as in the provider origin, an optional :port and an optional path, query or fragment of the
# characters RFC 3986 allows in them, except ;.
function(quillgate_package_homepage_error value out)
  if(value MATCHES "^${QUILLGATE_HTTPS_ORIGIN}([/?#][A-Za-z0-9._~%!$&'()*+,=:@/?#-]*)?$")
    set(${out} "" PARENT_SCOPE)
  else()
    string(CONCAT message
      "QUILLGATE_PACKAGE_HOMEPAGE is \"${value}\", which is not an https:// URL: it must be "
      "https:// followed by a host of letters, digits, '-' and '.', an optional :port, and "
      "an optional path of the characters a URL allows (RFC 3986), with no space, quote, "
      "';' or control byte.")
    set(${out} "${message}" PARENT_SCOPE)
  endif()
endfunction()

# quillgate_cxx_string(<value> <out-var>) sets <out-var> to a C++ string literal of <value>.
function(quillgate_cxx_string value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "?" "\\?" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# quillgate_write_settings(<file>) checks QUILLGATE_PROVIDER_HOST, QUILLGATE_CLIENT_ID,
# QUILLGATE_REDIRECT_URI and the packages' QUILLGATE_PACKAGE_RELEASE,
# QUILLGATE_PACKAGE_MAINTAINER and QUILLGATE_PACKAGE_HOMEPAGE, stops the configure step on the
# first bad value, and writes <file>.
function(quillgate_write_settings file)
  quillgate_provider_host_error("${QUILLGATE_PROVIDER_HOST}" error)
  if(NOT error)
    quillgate_client_id_error("${QUILLGATE_CLIENT_ID}" error)
  endif()
  if(NOT error)
    quillgate_redirect_uri_error("${QUILLGATE_REDIRECT_URI}" error)
  endif()
  if(NOT error)
    quillgate_package_release_error("${QUILLGATE_PACKAGE_RELEASE}" error)
  endif()
  if(NOT error)
    quillgate_package_maintainer_error("${QUILLGATE_PACKAGE_MAINTAINER}" error)
  endif()
  if(NOT error)
    quillgate_package_homepage_error("${QUILLGATE_PACKAGE_HOMEPAGE}" error)
  endif()
  if(error)
    message(FATAL_ERROR "${error}")
  endif()

  quillgate_cxx_string("${QUILLGATE_PROVIDER_HOST}" provider_host)
  quillgate_cxx_string("${QUILLGATE_CLIENT_ID}" client_id)
  if(QUILLGATE_REDIRECT_URI STREQUAL "")
    set(redirect_uris "\"\"")  # unset: one empty entry
  else()
    list(LENGTH QUILLGATE_REDIRECT_URI count)
    if(count GREATER 1)
      message(WARNING
        "QUILLGATE_REDIRECT_URI holds ${count} entries. They are joined by \",\" into one "
        "redirect_uri parameter, and standard providers take a single redirect URI there.")
    endif()
    set(redirect_uris "")
    foreach(uri IN LISTS QUILLGATE_REDIRECT_URI)
      quillgate_cxx_string("${uri}" literal)
      string(APPEND redirect_uris "${separator}${literal}")
      set(separator ", ")
    endforeach()
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/settings.hpp.in ${file} @ONLY)
  # Which provider this build is for, said once by each configure.
  string(REPLACE ";" "," redirect_uri "${QUILLGATE_REDIRECT_URI}")
  message(STATUS "quillgate: provider ${QUILLGATE_PROVIDER_HOST}, client id \"${QUILLGATE_CLIENT_ID}\", "
                 "redirect URI \"${redirect_uri}\"")
endfunction()
