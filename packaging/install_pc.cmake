# Runs at install time (cmake --install, cpack): writes vessand.pc with the
# directories of this install's prefix, which is known only then (the
# package installs under /usr whatever prefix the build was configured
# with), and installs it beside the library.
# Set by the caller: vessand_pc_template, vessand_pc_staged (a scratch copy
# in the build tree), vessand_pc_version, and the library and header
# directories vessand_pc_libdir_rel and vessand_pc_includedir_rel (relative
# to the prefix, or absolute).
set(vessand_pc_prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind libdir includedir)
  if(IS_ABSOLUTE "${vessand_pc_${kind}_rel}")
    set(vessand_pc_${kind} "${vessand_pc_${kind}_rel}")
  else()
    set(vessand_pc_${kind} "\${prefix}/${vessand_pc_${kind}_rel}")
  endif()
endforeach()
configure_file("${vessand_pc_template}" "${vessand_pc_staged}" @ONLY)
if(IS_ABSOLUTE "${vessand_pc_libdir_rel}")
  set(vessand_pc_dir "${vessand_pc_libdir_rel}/pkgconfig")
else()
  set(vessand_pc_dir "${CMAKE_INSTALL_PREFIX}/${vessand_pc_libdir_rel}/pkgconfig")
endif()
file(INSTALL "${vessand_pc_staged}" DESTINATION "${vessand_pc_dir}")
