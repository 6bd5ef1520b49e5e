# Run by `cmake --install` (and by CPack): writes the user unit with
# ExecStart naming the program where this install puts it. The prefix is
# the install's own (`cmake --install build --prefix ~/.local`), which may
# differ from the one the build was configured with. systemd finds a bare
# program name in /usr/bin and /usr/local/bin by itself, so the same unit
# serves an install there and the package; elsewhere the unit names the
# program by its full path.
#
# Set before this runs: TAVLO_UNIT_TEMPLATE (dist/tavlo@.service.in),
# TAVLO_UNIT_WORK (a folder of the build) and TAVLO_UNIT_BINDIR (the
# install's bin folder, relative to the prefix or absolute).
set(bindir "${TAVLO_UNIT_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
cmake_path(NORMAL_PATH bindir)
string(REGEX REPLACE "(.)/$" "\\1" bindir "${bindir}")
if(bindir STREQUAL "/usr/bin" OR bindir STREQUAL "/usr/local/bin")
  set(TAVLO_UNIT_EXEC tavlo)
else()
  # systemd reads '%' as the start of a specifier and splits the command
  # line at blanks unless the word is quoted.
  string(REPLACE "%" "%%" exec "${bindir}/tavlo")
  if(exec MATCHES "[ \t\"'\\\\$;]")
    string(REPLACE "\\" "\\\\" exec "${exec}")
    string(REPLACE "\"" "\\\"" exec "${exec}")
    string(REPLACE "$" "$$" exec "${exec}")
    set(exec "\"${exec}\"")
  endif()
  set(TAVLO_UNIT_EXEC "${exec}")
endif()
# A folder of this install's own: CPack and a user's install may run at once.
string(RANDOM LENGTH 12 run)
set(work "${TAVLO_UNIT_WORK}/${run}")
configure_file("${TAVLO_UNIT_TEMPLATE}" "${work}/tavlo@.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE FILES "${work}/tavlo@.service")
file(REMOVE_RECURSE "${work}")
