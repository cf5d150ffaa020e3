# The install steps that need the prefix actually installed to, which under cpack is the
# package's prefix rather than the one the build was configured with: stripping the
# programs (install(PROGRAMS) is never stripped by itself), and writing the units and the
# tmpfiles file so that they name the installed files.
# Expects fsrv_source_dir, fsrv_work_dir, fsrv_strip and the install directories
# fsrv_bindir and fsrv_datadir (relative to the prefix or absolute).
cmake_path(ABSOLUTE_PATH fsrv_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE FSRV_BINDIR)
cmake_path(ABSOLUTE_PATH fsrv_datadir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE FSRV_DATADIR)

# As dh_strip does: also the compiler's notes, which no one needs at run time.
if(CMAKE_INSTALL_DO_STRIP)
  foreach(program fsrv-server fsrv-client fsrv-announcer)
    execute_process(COMMAND "${fsrv_strip}" --remove-section=.comment --remove-section=.note
                            "$ENV{DESTDIR}${FSRV_BINDIR}/${program}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()

# Installs to different places may run at once (a package and a staged install), so each
# destination gets its own working directory.
string(SHA1 destination_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(work_dir "${fsrv_work_dir}/${destination_key}")
foreach(unit fsrv-server.service fsrv-announcer.service)
  configure_file("${fsrv_source_dir}/${unit}.in" "${work_dir}/${unit}" @ONLY)
endforeach()
configure_file("${fsrv_source_dir}/fsrv.tmpfiles.in" "${work_dir}/tmpfiles/fsrv.conf" @ONLY)

# systemd looks in lib/ under /usr and /usr/local, never in a multiarch libdir.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${work_dir}/fsrv-server.service" "${work_dir}/fsrv-announcer.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d" TYPE FILE
     FILES "${work_dir}/tmpfiles/fsrv.conf")
