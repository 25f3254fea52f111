# An organisation's settings for its release 2; the roll-out upgrades to it. No page shows these
# values, so that nothing the pages give as an example passes only because CI uses it too.
set(QUILLGATE_PROVIDER_HOST "https://sso.ravelworks.test:9443" CACHE STRING "" FORCE)
set(QUILLGATE_CLIENT_ID "ravelworks-quillgate" CACHE STRING "" FORCE)
set(QUILLGATE_REDIRECT_URI "https://intra.ravelworks.test/quillgate/done" CACHE STRING "" FORCE)
set(QUILLGATE_PACKAGE_RELEASE 2 CACHE STRING "" FORCE)
set(QUILLGATE_PACKAGE_MAINTAINER "Ravelworks Platform <platform@ravelworks.test>" CACHE STRING "" FORCE)
set(QUILLGATE_PACKAGE_HOMEPAGE "https://intra.ravelworks.test/tools/quillgate" CACHE STRING "" FORCE)
