# Runs at install time (cmake --install, cpack): writes the service unit with
# the paths of this install's prefix and installs it into the unit directory.
# Set by the caller: vessand_unit_source (the unit as the package has it,
# naming /usr/bin/vessand and /usr/share/doc/vessand/), vessand_unit_staged
# (a scratch copy in the build tree) and vessand_unit_dir (relative to the
# prefix).
file(READ "${vessand_unit_source}" unit)
string(REPLACE "/usr/bin/vessand" "${CMAKE_INSTALL_PREFIX}/bin/vessand" unit "${unit}")
string(REPLACE "/usr/share/doc/vessand/" "${CMAKE_INSTALL_PREFIX}/share/doc/vessand/" unit "${unit}")
file(WRITE "${vessand_unit_staged}" "${unit}")
file(INSTALL "${vessand_unit_staged}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${vessand_unit_dir}")
