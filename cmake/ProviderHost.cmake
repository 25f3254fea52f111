# The identity provider's origin is built into quillgate. It ends up inside a C++ string
# literal and in front of every login URL, so only a plain HTTPS origin is accepted.

# quillgate_provider_host_error(<value> <out-var>) sets <out-var> to a message naming the rule
# that <value> breaks, or to the empty string when <value> is an HTTPS origin.
function(quillgate_provider_host_error value out)
  set(label "[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?")
  if(value MATCHES "^https://${label}(:[0-9]+)?$")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out}
      "QUILLGATE_PROVIDER_HOST is \"${value}\", which is not an HTTPS origin: it must be "
      "https:// followed by a host of letters, digits, '-' and '.' that neither starts nor "
      "ends with '-' or '.', an optional :port of digits, and nothing after it (no path, "
      "trailing '/', query, fragment, user info or space)."
      PARENT_SCOPE)
  endif()
endfunction()
