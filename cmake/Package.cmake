# Sets TARNU_PACKAGE_RESOURCE_LINE (the .rc line that embeds the install package),
# TARNU_PACKAGE_DEPENDS and TARNU_PACKAGE_TARGET. Filled in with the package builder.
set(TARNU_PACKAGE_RESOURCE_LINE "")
set(TARNU_PACKAGE_DEPENDS "")
set(TARNU_PACKAGE_TARGET "")
