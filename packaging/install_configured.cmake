# Install-time step: writes the unit and tmpfiles files for the prefix actually installed
# to, which under cpack is the package's prefix rather than the one the build was
# configured with, and installs them. Expects fsrv_source_dir and fsrv_work_dir.
set(FSRV_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(FSRV_DATADIR "${CMAKE_INSTALL_PREFIX}/share/fsrv")
set(FSRV_DOCDIR "${CMAKE_INSTALL_PREFIX}/share/doc/fsrv")

foreach(unit fsrv-server.service fsrv-announcer.service)
  configure_file("${fsrv_source_dir}/${unit}.in" "${fsrv_work_dir}/${unit}" @ONLY)
endforeach()
configure_file("${fsrv_source_dir}/fsrv.tmpfiles.in" "${fsrv_work_dir}/tmpfiles/fsrv.conf" @ONLY)

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${fsrv_work_dir}/fsrv-server.service" "${fsrv_work_dir}/fsrv-announcer.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d" TYPE FILE
     FILES "${fsrv_work_dir}/tmpfiles/fsrv.conf")
