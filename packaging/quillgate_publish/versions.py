"""Debian's order of package versions, as dpkg and apt compare them (epochs, ~ before the
end, letters before other characters), so that publish calls newest what a machine takes."""

import functools

from .process import Refusal


@functools.cache
def _compare():
    try:
        import apt_pkg
    except ImportError:
        raise Refusal("publish orders versions as dpkg does, with Python's apt_pkg module: install the "
                      "Debian package python3-apt.") from None
    apt_pkg.init_system()
    return apt_pkg.version_compare


def version_key(version):
    """A sort key of a Debian version: older versions first, as dpkg orders them; versions that
    dpkg holds equal ("1.0" and "1.00") by their text."""
    return functools.cmp_to_key(_compare())(version), version
